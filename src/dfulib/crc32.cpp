#include "dfulib/crc32.h"

#include <zlib.h>

#include <algorithm>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KIVO_CRC32_FOLDING 1
#endif

namespace kivo::dfu {

namespace {

// zlib takes 32-bit lengths: it is fed in bounded pieces.
std::uint32_t zlibCrc(std::uint32_t crc, const std::uint8_t* data, std::size_t length)
{
    constexpr std::size_t kPiece = 1u << 30;
    uLong value = crc;
    for (std::size_t done = 0; done < length;) {
        const std::size_t piece = std::min(kPiece, length - done);
        value = crc32(value, data + done, static_cast<uInt>(piece));
        done += piece;
    }
    return static_cast<std::uint32_t>(value);
}

#ifdef KIVO_CRC32_FOLDING

// Folding: the data, as a polynomial over GF(2) in the reflected bit order
// of the CRC, is reduced 128 bits at a time. A 128-bit lane that lies d bits
// before the lane it is folded into is replaced by its two 64-bit halves
// multiplied by x^(d+32) and x^(d-32) modulo the CRC's polynomial (the
// offsets of 32 come from the reflected order and the 33-bit constants),
// which leaves the CRC of the whole unchanged. Four lanes are folded 512
// bits forward at once, then into one lane, which zlib finishes with the
// bytes after it.
constexpr long long kFold512Low = 0x154442bd4;  // x^(4*128+32) mod P, reflected
constexpr long long kFold512High = 0x1c6e41596; // x^(4*128-32) mod P, reflected
constexpr long long kFold128Low = 0x1751997d0;  // x^(128+32) mod P, reflected
constexpr long long kFold128High = 0x0ccaa009e; // x^(128-32) mod P, reflected

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i lane, __m128i constants, __m128i into)
{
    const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
    const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), into);
}

__attribute__((target("pclmul,sse2"))) inline __m128i load(const std::uint8_t* data)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
}

// The same as zlibCrc for at least 64 bytes.
__attribute__((target("pclmul,sse2"))) std::uint32_t foldingCrc(std::uint32_t crc, const std::uint8_t* data,
                                                                std::size_t length)
{
    const __m128i by512 = _mm_set_epi64x(kFold512High, kFold512Low);
    const __m128i by128 = _mm_set_epi64x(kFold128High, kFold128Low);
    // zlib's running value is the inverted register; the register goes into
    // the first four bytes, and the rest is reduced from a register of 0.
    __m128i x0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(~crc)));
    __m128i x1 = load(data + 16);
    __m128i x2 = load(data + 32);
    __m128i x3 = load(data + 48);
    data += 64;
    length -= 64;
    for (; length >= 64; data += 64, length -= 64) {
        x0 = fold(x0, by512, load(data));
        x1 = fold(x1, by512, load(data + 16));
        x2 = fold(x2, by512, load(data + 32));
        x3 = fold(x3, by512, load(data + 48));
    }
    __m128i x = fold(fold(fold(x0, by128, x1), by128, x2), by128, x3);
    for (; length >= 16; data += 16, length -= 16)
        x = fold(x, by128, load(data));
    alignas(16) std::uint8_t lane[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), x);
    // zlib's value for a register of 0 is all ones.
    return zlibCrc(zlibCrc(0xFFFFFFFFu, lane, sizeof lane), data, length);
}

bool canFold()
{
    static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return can;
}

#endif

} // namespace

std::uint32_t crc32Update(std::uint32_t crc, std::span<const std::uint8_t> data)
{
#ifdef KIVO_CRC32_FOLDING
    if (data.size() >= 64 && canFold())
        return foldingCrc(crc, data.data(), data.size());
#endif
    return zlibCrc(crc, data.data(), data.size());
}

} // namespace kivo::dfu
