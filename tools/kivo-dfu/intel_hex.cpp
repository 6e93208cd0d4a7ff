/*
 * Turns Intel HEX text into sorted, contiguous runs of bytes in two passes. The first walks the
 * text line by line, checks a record's form and checksum before using it, and appends its data to
 * one shared pool while a Chunk keeps the address and the place of those bytes. The second sorts
 * the chunks by address and joins neighbours, which is where a byte given twice shows. Runs are
 * returned only when both passes succeed, so a caller gets the complete data or a refusal.
 * looksLikeIntelHex is a separate test of the characters alone and checks no record.
 */
#include "intel_hex.h"

#include "messages.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace kivo::dfu {

namespace messages = dfutool::messages;

namespace {

enum RecordType : std::uint8_t {
    kData = 0,
    kEndOfFile = 1,
    kExtendedSegment = 2,
    kStartSegment = 3,
    kExtendedLinear = 4,
    kStartLinear = 5,
};

// Where one data record's bytes went: into the pool, in file order.
struct Chunk {
    std::uint32_t address = 0;
    std::size_t poolOffset = 0;
    std::size_t length = 0;
};

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string hex(std::uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(v));
    return text;
}

bool isBlank(std::string_view line)
{
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

} // namespace

std::optional<std::vector<DataBlock>> parseIntelHex(std::string_view text, std::string* why)
{
    std::size_t lineNumber = 0;
    // lineNumber is captured by reference, so the message names the line being read; for a missing
    // end record that is the last line, or 0 for empty text.
    auto refuse = [&](const std::string& reason) -> std::optional<std::vector<DataBlock>> {
        if (why)
            *why = messages::atLine(lineNumber, reason);
        return std::nullopt;
    };

    std::vector<std::uint8_t> pool;
    std::vector<Chunk> chunks;
    std::uint32_t base = 0; // from the last extended address record
    bool ended = false;
    std::vector<std::uint8_t> record;
    record.reserve(1 + 2 + 1 + 255 + 1);

    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        std::string_view line = text.substr(start, newline == std::string_view::npos ? text.npos : newline - start);
        start = newline == std::string_view::npos ? text.size() : newline + 1;
        ++lineNumber;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        // An empty line counts as blank too, so front() below has a character to look at.
        if (isBlank(line))
            continue;
        if (ended)
            return refuse(messages::kHexTextAfterEnd);
        if (line.front() != ':')
            return refuse(messages::kHexNoColon);

        // Bytes: count, address (2), type, data (count), checksum.
        const std::string_view digits = line.substr(1);
        // Ten digits are the five bytes of a record without data, so record[0] to record[3] exist
        // from here on.
        if (digits.size() % 2 != 0 || digits.size() < 10)
            return refuse(messages::kHexRecordShort);
        record.clear();
        for (std::size_t i = 0; i < digits.size(); i += 2) {
            const int high = hexDigit(digits[i]);
            const int low = hexDigit(digits[i + 1]);
            if (high < 0 || low < 0)
                return refuse(messages::kHexNotADigit);
            record.push_back(static_cast<std::uint8_t>(high << 4 | low));
            if (record.size() > 1 + 2 + 1 + 255 + 1)
                return refuse(messages::kHexRecordTooLong);
        }
        const std::size_t count = record[0];
        if (record.size() != count + 5)
            return refuse(messages::hexCountMismatch(count));
        // The last byte makes the record add up to 0 modulo 256: 01 00 00 00 41 BE sums to 0x100,
        // which is kept as 0.
        std::uint8_t sum = 0;
        for (std::uint8_t byte : record)
            sum = static_cast<std::uint8_t>(sum + byte);
        if (sum != 0)
            return refuse(messages::kHexBadChecksum);

        const std::uint32_t offset = static_cast<std::uint32_t>(record[1] << 8 | record[2]);
        const std::uint8_t type = record[3];
        const std::uint8_t* data = record.data() + 4;
        switch (type) {
        case kData: {
            // No chunk is stored for an empty record, so no run without bytes can arise from one.
            if (count == 0)
                break;
            // Past the end of the 64 KiB segment the format wraps; no
            // producer means that, so such a record is refused, not guessed.
            if (offset + count > 0x10000)
                return refuse(messages::kHexPastSegment);
            const std::uint64_t address = std::uint64_t{base} + offset;
            if (address + count > (std::uint64_t{1} << 32))
                return refuse(messages::kHexPastAddressSpace);
            chunks.push_back({static_cast<std::uint32_t>(address), pool.size(), count});
            pool.insert(pool.end(), data, data + count);
            break;
        }
        case kEndOfFile:
            if (count != 0)
                return refuse(messages::kHexEndWithData);
            // The loop goes on, so that text after this record is found and refused.
            ended = true;
            break;
        case kExtendedSegment:
            if (count != 2)
                return refuse(messages::kHexSegmentRecordSize);
            // The value counts 16-byte units: data 12 34 gives 0x12340.
            base = static_cast<std::uint32_t>(data[0] << 8 | data[1]) << 4;
            break;
        case kExtendedLinear:
            if (count != 2)
                return refuse(messages::kHexLinearRecordSize);
            // The value is the address's upper half: data 08 00 makes base 0x08000000, and offset
            // 0x0100 then lands at 0x08000100.
            base = static_cast<std::uint32_t>(data[0] << 8 | data[1]) << 16;
            break;
        case kStartSegment:
        case kStartLinear:
            if (count != 4)
                return refuse(messages::kHexStartRecordSize);
            break;
        default: return refuse(messages::hexUnknownRecordType(type));
        }
    }
    if (!ended)
        return refuse(messages::kHexNoEnd);

    // Records may come in any address order; sorting moves only the chunks, while their bytes stay
    // in the pool.
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const Chunk& a, const Chunk& b) { return a.address < b.address; });
    std::vector<DataBlock> runs;
    std::vector<std::uint8_t> runBytes; // of the last run, handed over when it ends
    // 64 bits wide, because a run that reaches the top of the address space ends at 0x100000000,
    // which 32 bits would wrap to 0.
    std::uint64_t runEnd = 0;
    for (const Chunk& chunk : chunks) {
        // After a chunk at 0x100 of 16 bytes, runEnd is 0x110: a chunk at 0x108 is refused, one at
        // 0x110 joins the run and one at 0x120 starts another.
        if (!runs.empty() && chunk.address < runEnd) {
            if (why)
                *why = messages::hexAddressTwice(hex(chunk.address));
            return std::nullopt;
        }
        if (runs.empty() || chunk.address != runEnd) {
            if (!runs.empty())
                runs.back().data = std::exchange(runBytes, {});
            runs.push_back({chunk.address, {}});
        }
        const auto from = pool.begin() + static_cast<std::ptrdiff_t>(chunk.poolOffset);
        runBytes.insert(runBytes.end(), from, from + static_cast<std::ptrdiff_t>(chunk.length));
        runEnd = std::uint64_t{chunk.address} + chunk.length;
    }
    // The loop hands a run's bytes over only when the next run starts, so the last one is still
    // waiting here; without data records the result is an empty vector, not a refusal.
    if (!runs.empty())
        runs.back().data = std::move(runBytes);
    return runs;
}

bool looksLikeIntelHex(std::string_view bytes)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    const auto start = std::find_if_not(bytes.begin(), bytes.end(), blank);
    if (start == bytes.end() || *start != ':')
        return false;
    // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (not below
    // 0x7F).
    return std::all_of(start, bytes.end(), [&](char c) { return blank(c) || (c >= 0x20 && c < 0x7F); });
}

} // namespace kivo::dfu
