// SharedBytes: an immutable run of bytes whose storage may be shared with
// other SharedBytes. The elements of a file read from disk all refer into the
// one buffer the file was read into, and the download blocks of a plan into
// their element, so opening, copying an image and planning copy no data.
//
// Contract: the bytes a SharedBytes shows never change while any copy of it
// exists (there is no way to write through one), and the storage lives as
// long as the last SharedBytes that refers into it. Copies are cheap. Built
// from a std::vector it takes (or copies) the vector's bytes into storage of
// its own. Reads from any number of threads are safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace kivo::dfu {

class SharedBytes {
public:
    using value_type = std::uint8_t;
    using const_iterator = const std::uint8_t*;
    using iterator = const_iterator; // read only: both name the same iterator

    SharedBytes() = default;

    SharedBytes(std::vector<std::uint8_t> bytes)
        : SharedBytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)))
    {}

    SharedBytes(std::initializer_list<std::uint8_t> bytes) : SharedBytes(std::vector<std::uint8_t>(bytes)) {}

    // All of `storage`.
    explicit SharedBytes(std::shared_ptr<const std::vector<std::uint8_t>> storage)
        : m_bytes(storage->data(), storage->size()), m_owner(std::move(storage))
    {}

    // `bytes`, kept alive by `owner` (which holds the storage they lie in).
    SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
        : m_bytes(bytes), m_owner(std::move(owner))
    {}

    // `length` bytes from `offset`, sharing this storage. The range must lie
    // within this run (callers have checked it against size()).
    SharedBytes slice(std::size_t offset, std::size_t length) const
    {
        return SharedBytes(m_owner, m_bytes.subspan(offset, length));
    }

    const std::uint8_t* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    const_iterator begin() const { return m_bytes.data(); }
    const_iterator end() const { return m_bytes.data() + m_bytes.size(); }
    std::uint8_t operator[](std::size_t index) const { return m_bytes[index]; }
    std::span<const std::uint8_t> span() const { return m_bytes; }
    operator std::span<const std::uint8_t>() const { return m_bytes; }
    std::vector<std::uint8_t> toVector() const { return {begin(), end()}; }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b)
    {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const SharedBytes& a, const std::vector<std::uint8_t>& b)
    {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::span<const std::uint8_t> m_bytes;
    std::shared_ptr<const void> m_owner; // keeps the storage of m_bytes alive
};

} // namespace kivo::dfu
