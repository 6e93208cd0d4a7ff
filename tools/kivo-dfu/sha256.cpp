/*
 * Computes a SHA-256 digest over bytes held in memory and returns it as hexadecimal text. Whole
 * 64-byte blocks are compressed straight from the caller's bytes; only the rest is copied, into a
 * stack buffer that also takes the padding. Blocks must go through in message order, because each
 * one starts from the state the one before it left. Nothing outlives a call, so concurrent calls
 * do not affect each other.
 */
#include "sha256.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

namespace kivo::dfutool {

namespace {

using State = std::array<std::uint32_t, 8>;

// The first 32 bits of the fractional parts of the square roots of the
// first 8 primes.
constexpr State kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The first 32 bits of the fractional parts of the cube roots of the first
// 64 primes.
constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Built by shifts, so the result does not depend on the host's byte order or on alignment: 12 34
// 56 78 gives 0x12345678.
std::uint32_t bigEndianWord(const std::uint8_t* bytes)
{
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// One 512-bit block into the state (FIPS 180-4, 6.2.2).
void compress(State& state, const std::uint8_t* block)
{
    std::array<std::uint32_t, 64> schedule;
    for (std::size_t t = 0; t < 16; ++t)
        schedule[t] = bigEndianWord(block + 4 * t);
    // Each later word needs the one 16 places back, hence the start at 16. The unsigned sums wrap
    // modulo 2^32, as the algorithm requires.
    for (std::size_t t = 16; t < 64; ++t) {
        const std::uint32_t w15 = schedule[t - 15];
        const std::uint32_t w2 = schedule[t - 2];
        const std::uint32_t sigma0 = std::rotr(w15, 7) ^ std::rotr(w15, 18) ^ (w15 >> 3);
        const std::uint32_t sigma1 = std::rotr(w2, 17) ^ std::rotr(w2, 19) ^ (w2 >> 10);
        schedule[t] = sigma1 + schedule[t - 7] + sigma0 + schedule[t - 16];
    }

    // A copy, not references: `state` must keep the values from before the block for the addition
    // at the end.
    auto [a, b, c, d, e, f, g, h] = state;
    for (std::size_t t = 0; t < 64; ++t) {
        const std::uint32_t bigSigma1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
        const std::uint32_t choose = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + bigSigma1 + choose + kRoundConstants[t] + schedule[t];
        const std::uint32_t bigSigma0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = bigSigma0 + majority;
        // From h down to a, so that each variable takes its neighbour's old value; e needs d
        // before d is overwritten.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    const State worked = {a, b, c, d, e, f, g, h};
    for (std::size_t i = 0; i < state.size(); ++i)
        state[i] += worked[i];
}

} // namespace

std::string sha256Hex(std::span<const std::uint8_t> bytes)
{
    State state = kInitialState;
    const std::size_t wholeBlocks = bytes.size() / 64;
    for (std::size_t i = 0; i < wholeBlocks; ++i)
        compress(state, bytes.data() + 64 * i);

    // The rest, the 1 bit, zeros and the length in bits (big-endian, 64
    // bits): one more block, or two when the length does not fit after
    // the rest (55 bytes of rest or more).
    std::array<std::uint8_t, 128> tail{};
    const std::span<const std::uint8_t> rest = bytes.subspan(64 * wholeBlocks);
    std::copy(rest.begin(), rest.end(), tail.begin());
    tail[rest.size()] = 0x80;
    // The rest is at most 63 bytes, so the 0x80 byte fits in the first block. 55 bytes make 55 + 1
    // + 8 = 64, one block; 56 make 65, so two.
    const std::size_t tailSize = rest.size() + 1 + 8 <= 64 ? 64 : 128;
    const std::uint64_t bitLength = static_cast<std::uint64_t>(bytes.size()) * 8;
    // Filled from the last byte backwards: for "abc" the length is 24 bits, so tail[63] is 0x18
    // and the seven bytes before it are 0.
    for (std::size_t i = 0; i < 8; ++i)
        tail[tailSize - 1 - i] = static_cast<std::uint8_t>(bitLength >> (8 * i));
    for (std::size_t offset = 0; offset < tailSize; offset += 64)
        compress(state, tail.data() + offset);

    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    // Highest four bits first and leading zeros kept, so each word gives exactly 8 digits.
    for (const std::uint32_t word : state)
        for (int shift = 28; shift >= 0; shift -= 4)
            text += kDigits[(word >> shift) & 0xF];
    return text;
}

} // namespace kivo::dfutool
