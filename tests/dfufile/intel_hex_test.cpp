// The Intel HEX reader of kivo-dfu.
#include "intel_hex.h"

#include <gtest/gtest.h>

namespace kivo::dfu::test {
namespace {

// Expected form of a DataBlock, with a plain vector for the bytes so that tables can be written as
// literals and compared by value.
struct HexRun {
    std::uint32_t address;
    std::vector<std::uint8_t> data;
    bool operator==(const HexRun&) const = default;
};

// The refusal decides which half of the row counts: when it is set, the runs stay empty and are
// not looked at.
struct HexCase {
    const char* label;
    const char* text;
    std::vector<HexRun> runs; // expected, when `refusal` is null
    const char* refusal;
};

class IntelHex : public ::testing::TestWithParam<HexCase> {};

// Successful texts are compared run by run, including the order of the runs, so sorting and
// merging are checked along with the bytes.
TEST_P(IntelHex, ReadsRunsOrRefuses)
{
    std::string why;
    const std::optional<std::vector<DataBlock>> runs = parseIntelHex(GetParam().text, &why);
    if (GetParam().refusal) {
        EXPECT_FALSE(runs);
        // The row gives only a part of the reason, often with the line number, which counts from
        // 1.
        EXPECT_NE(why.find(GetParam().refusal), std::string::npos) << why;
        return;
    }
    // Has to stop the test on failure, as the optional is dereferenced next.
    ASSERT_TRUE(runs) << why;
    std::vector<HexRun> got;
    for (const DataBlock& block : *runs)
        got.push_back({block.address, block.data.toVector()});
    EXPECT_EQ(got, GetParam().runs);
}

// A record's checksum makes all its bytes sum to zero modulo 256: 03+00+00+00+01+02+03 is 09, so
// F7 closes it. Bad rows keep a correct sum where another fault is meant, as type 6 does with FA,
// or the checksum would be refused instead. A linear base of 0800 plus offset 0010 gives
// 0x08000010; a segment base of 1000 is multiplied by 16, giving 0x00010004 for offset 4. Two
// bytes at offset FFFF would leave the 64 KiB segment, while two at FFFE under base FFFF just
// reach the last address.
INSTANTIATE_TEST_SUITE_P(
    Texts, IntelHex,
    ::testing::Values(
        HexCase{"contiguous_records_make_one_run",
                ":03000000010203F7\n:020003000405F2\n:00000001FF\n",
                {{0x0000, {1, 2, 3, 4, 5}}},
                nullptr},
        HexCase{"out_of_order_records_are_sorted",
                ":020003000405F2\r\n:03000000010203F7\r\n:00000001FF\r\n",
                {{0x0000, {1, 2, 3, 4, 5}}},
                nullptr},
        HexCase{"gap_starts_a_new_run",
                ":0100000011EE\n:0100100022CD\n:00000001FF\n",
                {{0x0000, {0x11}}, {0x0010, {0x22}}},
                nullptr},
        HexCase{"extended_linear_address",
                ":020000040800F2\n:0200100000AA44\n:00000001FF\n",
                {{0x08000010, {0x00, 0xAA}}},
                nullptr},
        HexCase{"extended_segment_address",
                ":020000021000EC\n:01000400BB40\n:00000001FF\n",
                {{0x00010004, {0xBB}}},
                nullptr},
        HexCase{"start_address_records_ignored",
                ":0400000300001000E9\n:04000005080001D11D\n:01000000CC33\n:00000001FF\n",
                {{0, {0xCC}}},
                nullptr},
        HexCase{"blank_lines_and_lower_case", "\n:01000000cc33\n\n:00000001ff\n\n", {{0, {0xCC}}}, nullptr},
        HexCase{"bad_checksum", ":0100000011EF\n:00000001FF\n", {}, "line 1: bad checksum"},
        HexCase{"no_end_of_file_record", ":0100000011EE\n", {}, "no end-of-file record"},
        HexCase{"text_after_end", ":00000001FF\n:0100000011EE\n", {}, "line 2: text after the end-of-file"},
        HexCase{"missing_colon", "0100000011EE\n:00000001FF\n", {}, "line 1: a record must start with ':'"},
        HexCase{"count_larger_than_record", ":0500000011EA\n:00000001FF\n", {}, "does not match"},
        HexCase{"odd_digit_count", ":0100000011E\n:00000001FF\n", {}, "odd number"},
        HexCase{"not_hex", ":01000000G1EE\n:00000001FF\n", {}, "not a hex digit"},
        HexCase{"unknown_type", ":00000006FA\n:00000001FF\n", {}, "unknown record type 6"},
        HexCase{"linear_address_with_one_byte", ":0100000408F3\n:00000001FF\n", {}, "needs 2 data bytes"},
        HexCase{"byte_given_twice", ":020000001122CB\n:0100010033CB\n:00000001FF\n", {}, "0x00000001 is given more"},
        HexCase{"record_wraps_its_segment", ":02FFFF001122CD\n:00000001FF\n", {}, "runs past its 64 KiB segment"},
        HexCase{"data_up_to_the_last_address",
                ":02000004FFFFFC\n:02FFFE001122CE\n:00000001FF\n",
                {{0xFFFFFFFE, {0x11, 0x22}}},
                nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace kivo::dfu::test
