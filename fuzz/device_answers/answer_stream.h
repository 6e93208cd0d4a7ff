// The byte format of a fuzzed device: every call the libraries make on the
// connection takes the next answer from the input, in call order.
//
//   answer = kind (1 byte) | length (2 bytes, little-endian) | length bytes
//
// kind % 5 is the transfer status (Ok, Stall, Timeout, NoDevice, Error) of a
// control transfer or a USB reset; for descriptors, strings, claims and
// alternate settings any status but Ok is a refusal. The bytes are the descriptor, the string
// (as the transport would decode it, possibly broken UTF-8) or the data
// stage of an IN transfer. A cut answer takes the bytes that are left; an
// input that has run out answers NoDevice from then on. The kind numbers are
// the format's own (the saved corpora use them), not usb::UsbStatus values;
// a status outside these five is written as Error.
#pragma once

#include "usb/transport.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

namespace kivo::fuzz {

inline constexpr usb::UsbStatus kAnswerKinds[] = {usb::UsbStatus::Ok, usb::UsbStatus::Stall, usb::UsbStatus::Timeout,
                                                  usb::UsbStatus::NoDevice, usb::UsbStatus::Error};

struct Answer {
    usb::UsbStatus status = usb::UsbStatus::NoDevice;
    std::vector<std::uint8_t> bytes;
};

class AnswerReader {
public:
    explicit AnswerReader(std::span<const std::uint8_t> input) : m_input(input) {}

    Answer next()
    {
        Answer answer;
        if (m_position >= m_input.size())
            return answer; // gone
        answer.status = kAnswerKinds[m_input[m_position++] % std::size(kAnswerKinds)];
        std::size_t length = 0;
        for (int shift = 0; shift < 16 && m_position < m_input.size(); shift += 8)
            length |= std::size_t{m_input[m_position++]} << shift;
        length = std::min(length, m_input.size() - m_position);
        answer.bytes.assign(m_input.begin() + static_cast<std::ptrdiff_t>(m_position),
                            m_input.begin() + static_cast<std::ptrdiff_t>(m_position + length));
        m_position += length;
        return answer;
    }

private:
    std::span<const std::uint8_t> m_input;
    std::size_t m_position = 0;
};

inline void appendAnswer(std::vector<std::uint8_t>& out, usb::UsbStatus status,
                         std::span<const std::uint8_t> bytes = {})
{
    const std::size_t length = std::min<std::size_t>(bytes.size(), 0xFFFF);
    const auto* kind = std::find(std::begin(kAnswerKinds), std::end(kAnswerKinds), status);
    if (kind == std::end(kAnswerKinds))
        kind = std::end(kAnswerKinds) - 1; // Error
    out.push_back(static_cast<std::uint8_t>(kind - std::begin(kAnswerKinds)));
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

} // namespace kivo::fuzz
