// The production log as a production line leaves it: whole ASCII lines with
// the board's result and the record fields, from many threads at once,
// after what the file held before; and a log that cannot be opened is told
// before anything is written.
#include "production_log.h"
#include "sha256.h"

#include "os/files.h"
#include "os/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::dfutool {
namespace {

using LogJson = nlohmann::ordered_json;

// 2026-12-18T10:13:04.123Z
const std::chrono::system_clock::time_point kEnded{std::chrono::milliseconds(1797588784123)};
// Digest of three made-up bytes, not of a firmware file. The log gets it as finished text, so the
// tests only check that the same text comes out again.
const std::string kDigest = sha256Hex(std::vector<std::uint8_t>{1, 2, 3});

// Station, file name and digest are fixed when a log is opened; append is then given just the
// board's result and its end time.
LogContext lineContext()
{
    // A firmware name with a byte that is no UTF-8.
    return LogContext{"line-3", "fw\xFE.dfu", kDigest};
}

// Reads in binary, so no line-end conversion can hide what was written. A file that cannot be
// opened gives an empty string, which the callers' checks on size or count then catch.
std::string contentOf(const std::string& name)
{
    std::ifstream file(os::pathOf(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// getline drops the '\n' and also returns a last line that has none, so a missing final newline
// does not show here. The single-line test looks for it in the raw text.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// ASSERT_NE needs a function that returns void, so a failure is only recorded here and null is
// returned. Callers must check the pointer again before they use it.
std::unique_ptr<ProductionLog> openLog(const std::string& name)
{
    std::string why;
    auto log = ProductionLog::open(name, lineContext(), &why);
    EXPECT_NE(log, nullptr) << why;
    return log;
}

// The filler repeats one letter per board ('a' for board 0, 'd' for board 3), so bytes of another
// board inside a line can be recognised.
LogJson boardResult(int board, int line, std::size_t fillerLength)
{
    LogJson result;
    result["result"] = "ok";
    result["board"] = board;
    result["line"] = line;
    result["filler"] = std::string(fillerLength, static_cast<char>('a' + board));
    return result;
}

TEST(ProductionLog, ALineIsTheResultThenTimeStationFileAndDigest)
{
    const os::TemporaryFolder folder("kivo-dfu-log-test-");
    const std::string name = folder.path() + "/production.log";
    LogJson result;
    result["result"] = "ok";
    result["device"] = "usb-1-1";
    // One control character, one valid two-byte UTF-8 letter (C3 A9) and one byte that is no
    // UTF-8.
    result["serial"] = "S\x01\xC3\xA9\xFF";
    result["bytes"] = 4096;
    {
        const auto log = openLog(name);
        ASSERT_NE(log, nullptr);
        std::string why;
        ASSERT_TRUE(log->append(result, kEnded, &why)) << why;
    }

    const std::string text = contentOf(name);
    ASSERT_FALSE(text.empty());
    // The first newline being the last byte shows both that there is one line and that it is
    // ended.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line, ended";
    for (const unsigned char c : text.substr(0, text.size() - 1))
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << unsigned{c} << " in " << text;

    // Parsing undoes the JSON escapes, so the values below are compared as UTF-8 although the line
    // itself is pure ASCII.
    const LogJson line = LogJson::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : line.items())
        keys.push_back(item.key());
    // The order counts: ordered_json keeps keys as they stand in the text, so the record fields
    // must follow the result's own.
    EXPECT_EQ(keys, (std::vector<std::string>{"result", "device", "serial", "bytes", "time", "station", "file",
                                              "fileSha256"}));
    // The control character and the letter come back unchanged; the invalid FF has become U+FFFD,
    // which is EF BF BD in UTF-8.
    EXPECT_EQ(line["serial"], "S\x01\xC3\xA9\xEF\xBF\xBD");
    EXPECT_EQ(line["bytes"], 4096);
    EXPECT_EQ(line["time"], "2026-12-18T10:13:04.123Z");
    EXPECT_EQ(line["station"], "line-3");
    EXPECT_EQ(line["file"], "fw\xEF\xBF\xBD.dfu");
    EXPECT_EQ(line["fileSha256"], kDigest);
}

// Lines longer than a pipe's atomic write and of many lengths, so a write
// that is cut or mixed with another shows.
TEST(ProductionLog, BoardsEndingTogetherWriteWholeLinesAndLoseNone)
{
    constexpr int kBoards = 4;
    constexpr int kLinesEach = 50;
    const os::TemporaryFolder folder("kivo-dfu-log-test-");
    const std::string name = folder.path() + "/production.log";
    // All threads share this one log object, so append is called on it concurrently.
    const auto log = openLog(name);
    ASSERT_NE(log, nullptr);

    std::atomic<int> failures{0};
    {
        // jthread joins in its destructor, so leaving this block waits for every writer before the
        // counter and the file are read.
        std::vector<std::jthread> boards;
        for (int board = 0; board < kBoards; ++board)
            boards.emplace_back([&, board] {
                for (int line = 0; line < kLinesEach; ++line) {
                    std::string why;
                    const auto filler = static_cast<std::size_t>(100 + (board * 997 + line * 131) % 6000);
                    if (!log->append(boardResult(board, line, filler), kEnded, &why))
                        ++failures;
                }
            });
    }
    EXPECT_EQ(failures.load(), 0);

    std::set<std::pair<int, int>> seen;
    // The log is still open here, so lines must be in the file once append has returned, not only
    // after closing.
    for (const std::string& text : linesOf(contentOf(name))) {
        // With exceptions turned off, a broken line gives a discarded value, which the next check
        // can report with its text.
        const LogJson line = LogJson::parse(text, nullptr, false);
        ASSERT_FALSE(line.is_discarded()) << "a broken line: " << text.substr(0, 80);
        const int board = line["board"].get<int>();
        const std::string filler = line["filler"].get<std::string>();
        EXPECT_EQ(filler.find_first_not_of(static_cast<char>('a' + board)), std::string::npos);
        EXPECT_EQ(line["fileSha256"], kDigest);
        EXPECT_TRUE(seen.emplace(board, line["line"].get<int>()).second) << "twice: " << text.substr(0, 80);
    }
    // No pair was seen twice, so 4 * 50 = 200 different pairs mean that no line was lost.
    EXPECT_EQ(seen.size(), std::size_t{kBoards * kLinesEach});
}

TEST(ProductionLog, AnExistingLogKeepsItsLines)
{
    const os::TemporaryFolder folder("kivo-dfu-log-test-");
    const std::string name = folder.path() + "/production.log";
    // The temporary stream is closed at the end of this statement, so the earlier line is on file
    // before the log is opened.
    std::ofstream(os::pathOf(name), std::ios::binary) << "an earlier line\n";
    for (int board = 0; board < 2; ++board) {
        // Opened anew for each board: the second opening must keep the first board's line as well
        // as the earlier one.
        const auto log = openLog(name);
        ASSERT_NE(log, nullptr);
        std::string why;
        ASSERT_TRUE(log->append(boardResult(board, 0, 1), kEnded, &why)) << why;
    }

    const std::vector<std::string> lines = linesOf(contentOf(name));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "an earlier line");
    EXPECT_EQ(LogJson::parse(lines[1])["board"], 0);
    EXPECT_EQ(LogJson::parse(lines[2])["board"], 1);
}

#ifndef _WIN32
// A device that takes no byte: the write fails, and says so with the log's name.
TEST(ProductionLog, AFailedWriteIsTold)
{
    std::string why;
    // /dev/full can be opened; it is the write that fails, with ENOSPC, so the error has to come
    // from append.
    const auto log = ProductionLog::open("/dev/full", lineContext(), &why);
    ASSERT_NE(log, nullptr) << why;
    EXPECT_FALSE(log->append(boardResult(0, 0, 1), kEnded, &why));
    // rfind with position 0 matches only at the start, so this asks whether the message begins
    // with the name.
    EXPECT_EQ(why.rfind("/dev/full: ", 0), 0u) << why;
    EXPECT_NE(why.find(std::strerror(ENOSPC)), std::string::npos) << why;
}
#endif

struct UnopenableLog {
    const char* what;
    const char* name;    // in a new temporary folder that holds the folder "taken"
    const char* printed; // how the message writes the name, after the folder's
    // The errno value whose strerror text the message must contain.
    int error;
};

void PrintTo(const UnopenableLog& c, std::ostream* os)
{
    *os << c.what;
}

class UnopenableLogs : public testing::TestWithParam<UnopenableLog> {};

TEST_P(UnopenableLogs, AreToldWithTheNameAndTheReason)
{
    const os::TemporaryFolder folder("kivo-dfu-log-test-");
    // Serves as the name that cannot be opened in the "Folder" case, and must still be empty at
    // the end in all cases.
    std::filesystem::create_directory(os::pathOf(folder.path() + "/taken"));
    std::string why;
    EXPECT_EQ(ProductionLog::open(folder.path() + "/" + GetParam().name, lineContext(), &why), nullptr);
    EXPECT_EQ(why.rfind(folder.path() + "/" + GetParam().printed + ": ", 0), 0u) << why;
    EXPECT_NE(why.find(std::strerror(GetParam().error)), std::string::npos) << why;
    // No raw control character may reach the message, so a 0x01 in a name has to be written out as
    // an escape.
    for (const unsigned char c : why)
        EXPECT_GE(c, 0x20) << why;
    EXPECT_TRUE(std::filesystem::is_empty(os::pathOf(folder.path() + "/taken")));
}

// In the last case no folder of that name exists, hence ENOENT. The expected text holds a
// backslash, 'x', '0' and '1' as four characters in place of the single byte.
INSTANTIATE_TEST_SUITE_P(
    Names, UnopenableLogs,
    testing::Values(UnopenableLog{"Folder", "taken", "taken", EISDIR},
                    UnopenableLog{"InMissingFolder", "missing/production.log", "missing/production.log", ENOENT},
                    UnopenableLog{"UnprintableName", "line\x01/production.log", "line\\x01/production.log", ENOENT}),
    [](const auto& info) { return std::string(info.param.what); });

} // namespace
} // namespace kivo::dfutool
