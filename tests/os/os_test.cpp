// The operating system's layer as the program uses it: files by UTF-8 names
// and as bytes, the replacing rename, records appended to, temporary folders
// and the stop flag.
#include "os/append_file.h"
#include "os/file_replace.h"
#include "os/files.h"
#include "os/stop_signals.h"
#include "os/temp_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace kivo::os {
namespace {

using namespace std::chrono_literals;

// Bytes a text mode would change: CR LF, a lone LF, Ctrl+Z, NUL.
const std::vector<std::uint8_t> kBytes = {'a', '\r', '\n', 'b', '\n', 0x1A, 'c', 0x00, '\r', 0xFF, '\n'};
// A name outside every ANSI code page but UTF-8: German, Greek, Cyrillic, CJK.
const std::string kUtf8Name = "Pr\xC3\xBC"
                              "fung_\xC2\xB5_\xCE\xA9_\xD0\x96_\xE6\xB8\xAC.bin";

bool writeWhole(const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    const int descriptor = createNewFile(name);
    if (descriptor < 0)
        return false;
    const bool written = writeSome(descriptor, bytes.data(), bytes.size()) == static_cast<std::ptrdiff_t>(bytes.size());
    const bool synced = syncFile(descriptor);
    return closeFile(descriptor) && written && synced;
}

std::optional<std::vector<std::uint8_t>> readWhole(const std::string& name)
{
    const int descriptor = openForReading(name);
    if (descriptor < 0)
        return std::nullopt;
    FileKind kind;
    std::vector<std::uint8_t> bytes;
    if (fileKind(descriptor, &kind) && kind.regular) {
        bytes.resize(kind.size + 1);
        const std::ptrdiff_t got = readSome(descriptor, bytes.data(), bytes.size());
        bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    }
    closeFile(descriptor);
    return bytes;
}

std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(pathOf(folder)))
        names.push_back(nameOf(entry.path().filename()));
    return names;
}

TEST(Files, AreWrittenAndReadAsTheBytesThemselves)
{
    const TemporaryFolder folder("kivo-os-test-");
    const std::string name = folder.path() + "/bytes.bin";
    ASSERT_TRUE(writeWhole(name, kBytes)) << std::strerror(errno);
    const int descriptor = openForReading(name);
    ASSERT_GE(descriptor, 0);
    FileKind kind;
    ASSERT_TRUE(fileKind(descriptor, &kind));
    EXPECT_TRUE(kind.regular);
    EXPECT_EQ(kind.size, kBytes.size());
    closeFile(descriptor);
    EXPECT_EQ(readWhole(name), kBytes);
}

TEST(Files, NamesAreUtf8)
{
    const TemporaryFolder folder("kivo-os-test-");
    const std::string name = folder.path() + "/" + kUtf8Name;
    ASSERT_TRUE(writeWhole(name, kBytes)) << std::strerror(errno);
    // The system holds the name as it was given, letter for letter.
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{kUtf8Name});
    EXPECT_TRUE(std::filesystem::is_regular_file(pathOf(name)));
    EXPECT_EQ(readWhole(name), kBytes);
    EXPECT_TRUE(removeFile(name)) << std::strerror(errno);
    EXPECT_TRUE(namesIn(folder.path()).empty());
}

TEST(Files, ANewFileNeverTakesAnExistingName)
{
    const TemporaryFolder folder("kivo-os-test-");
    const std::string name = folder.path() + "/taken.bin";
    ASSERT_TRUE(writeWhole(name, kBytes));
    errno = 0;
    EXPECT_EQ(createNewFile(name), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readWhole(name), kBytes);
}

TEST(Files, TheRenameReplacesAFileThatIsThere)
{
    const TemporaryFolder folder("kivo-os-test-");
    const std::string target = folder.path() + "/" + kUtf8Name;
    const std::string next = folder.path() + "/next.tmp";
    ASSERT_TRUE(writeWhole(target, {1, 2, 3}));
    ASSERT_TRUE(writeWhole(next, kBytes));
    ASSERT_TRUE(replaceFile(next, target)) << std::strerror(errno);
    EXPECT_TRUE(syncFolder(folder.path()) || errno == EINVAL) << std::strerror(errno);
    EXPECT_EQ(readWhole(target), kBytes);
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{kUtf8Name});
}

TEST(Files, TheRenameOntoAFolderSaysAFolderIsInTheWay)
{
    const TemporaryFolder folder("kivo-os-test-");
    const std::string next = folder.path() + "/next.tmp";
    std::filesystem::create_directory(pathOf(folder.path() + "/taken"));
    ASSERT_TRUE(writeWhole(next, kBytes));
    errno = 0;
    EXPECT_FALSE(replaceFile(next, folder.path() + "/taken"));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(readWhole(next), kBytes);
}

// What the messages say comes from errno: the same words on every system.
TEST(Files, AMissingFileIsReportedAsMissing)
{
    const TemporaryFolder folder("kivo-os-test-");
    errno = 0;
    EXPECT_EQ(openForReading(folder.path() + "/missing.dfu"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(std::strerror(errno), "No such file or directory");
    errno = 0;
    EXPECT_FALSE(removeFile(folder.path() + "/missing.dfu"));
    EXPECT_EQ(errno, ENOENT);
}

TEST(Files, AFolderOpensAndIsNoRegularFile)
{
    const TemporaryFolder folder("kivo-os-test-");
    const int descriptor = openForReading(folder.path());
    ASSERT_GE(descriptor, 0) << std::strerror(errno);
    FileKind kind;
    kind.regular = true;
    ASSERT_TRUE(fileKind(descriptor, &kind));
    EXPECT_FALSE(kind.regular);
    closeFile(descriptor);
}

TEST(Files, RandomBytesDiffer)
{
    std::vector<unsigned char> first(32), second(32);
    ASSERT_TRUE(randomBytes(first));
    ASSERT_TRUE(randomBytes(second));
    EXPECT_NE(first, second);
}

std::string textOf(const std::optional<std::vector<std::uint8_t>>& bytes)
{
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(unreadable)");
}

bool appendLine(const std::string& name, const std::string& line)
{
    const int descriptor = openForAppending(name);
    if (descriptor < 0)
        return false;
    const bool appended = appendAll(descriptor, line.data(), line.size()) && syncToDisk(descriptor);
    return closeFile(descriptor) && appended;
}

TEST(AppendedFiles, KeepWhatIsThereAndGainWholeLines)
{
    const TemporaryFolder folder("kivo-os-test-");
    const std::string name = folder.path() + "/" + kUtf8Name;
    ASSERT_TRUE(appendLine(name, "first\n")) << std::strerror(errno);
    ASSERT_TRUE(appendLine(name, std::string("second \r\n\x1A\0\n", 12))) << std::strerror(errno);
    EXPECT_EQ(textOf(readWhole(name)), std::string("first\nsecond \r\n\x1A\0\n", 18));
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{kUtf8Name});
}

// Each write goes to the end as it is then, not to where the descriptor was:
// two writers at once lose nothing of each other's.
TEST(AppendedFiles, TwoWritersBothAppend)
{
    const TemporaryFolder folder("kivo-os-test-");
    const std::string name = folder.path() + "/record.log";
    ASSERT_TRUE(writeWhole(name, {'0', '\n'}));
    const int one = openForAppending(name);
    const int two = openForAppending(name);
    ASSERT_GE(one, 0) << std::strerror(errno);
    ASSERT_GE(two, 0) << std::strerror(errno);
    EXPECT_TRUE(appendAll(one, "one\n", 4));
    EXPECT_TRUE(appendAll(two, "two\n", 4));
    EXPECT_TRUE(appendAll(one, "three\n", 6));
    EXPECT_TRUE(syncToDisk(one) && syncToDisk(two)) << std::strerror(errno);
    EXPECT_TRUE(closeFile(one));
    EXPECT_TRUE(closeFile(two));
    EXPECT_EQ(textOf(readWhole(name)), "0\none\ntwo\nthree\n");
}

struct UnopenableCase {
    const char* what;
    const char* name; // inside a new temporary folder that holds the folder "taken"
    int error;
};

void PrintTo(const UnopenableCase& c, std::ostream* os)
{
    *os << c.what;
}

class UnopenableForAppending : public testing::TestWithParam<UnopenableCase> {};

TEST_P(UnopenableForAppending, FailsWithTheReasonAndMakesNothing)
{
    const TemporaryFolder folder("kivo-os-test-");
    std::filesystem::create_directory(pathOf(folder.path() + "/taken"));
    errno = 0;
    EXPECT_EQ(openForAppending(folder.path() + "/" + GetParam().name), -1);
    EXPECT_EQ(errno, GetParam().error) << std::strerror(errno);
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"taken"});
    EXPECT_TRUE(namesIn(folder.path() + "/taken").empty());
}

INSTANTIATE_TEST_SUITE_P(Names, UnopenableForAppending,
                         testing::Values(UnopenableCase{"Folder", "taken", EISDIR},
                                         UnopenableCase{"FolderWithSlash", "taken/", EISDIR},
                                         UnopenableCase{"InMissingFolder", "missing/record.log", ENOENT}),
                         [](const auto& info) { return std::string(info.param.what); });

#ifndef _WIN32
// A FIFO nobody reads would hold a writer's open for good.
TEST(AppendedFiles, AFifoWithoutReaderFailsAtOnce)
{
    const TemporaryFolder folder("kivo-os-test-");
    const std::string name = folder.path() + "/fifo";
    ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0) << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(openForAppending(name), -1);
    EXPECT_EQ(errno, ENXIO);
}
#endif

struct TimestampCase {
    std::int64_t milliseconds; // since 1970-01-01T00:00:00Z
    std::int64_t extraMicroseconds;
    const char* text;
};

void PrintTo(const TimestampCase& c, std::ostream* os)
{
    *os << c.text;
}

class Timestamps : public testing::TestWithParam<TimestampCase> {};

TEST_P(Timestamps, AreUtcToTheMillisecond)
{
    const std::chrono::system_clock::time_point when{std::chrono::milliseconds(GetParam().milliseconds) +
                                                     std::chrono::microseconds(GetParam().extraMicroseconds)};
    EXPECT_EQ(utcTimestamp(when), GetParam().text);
}

// Seconds checked with `date -u -d @SECONDS`.
INSTANTIATE_TEST_SUITE_P(KnownTimes, Timestamps,
                         testing::Values(TimestampCase{0, 0, "1970-01-01T00:00:00.000Z"},
                                         TimestampCase{1797588784123, 0, "2026-12-18T10:13:04.123Z"},
                                         TimestampCase{1797588784123, 999, "2026-12-18T10:13:04.123Z"},
                                         TimestampCase{1709251199999, 999, "2024-02-29T23:59:59.999Z"},
                                         TimestampCase{951782400000, 0, "2000-02-29T00:00:00.000Z"},
                                         TimestampCase{1234567890007, 0, "2009-02-13T23:31:30.007Z"},
                                         TimestampCase{4102444799050, 0, "2099-12-31T23:59:59.050Z"}));

TEST(HostName, IsKnownAndOneName)
{
    const std::string name = hostName();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find('\0'), std::string::npos);
}

TEST(TemporaryFolders, AreNewEmptyAndRemovedWithWhatTheyHold)
{
    std::string kept;
    {
        const TemporaryFolder one("kivo-os-test-");
        const TemporaryFolder two("kivo-os-test-");
        EXPECT_NE(one.path(), two.path());
        EXPECT_TRUE(std::filesystem::is_directory(pathOf(one.path())));
        EXPECT_TRUE(namesIn(one.path()).empty());
        EXPECT_EQ(nameOf(pathOf(one.path()).filename()).rfind("kivo-os-test-", 0), 0u);
        ASSERT_TRUE(writeWhole(one.path() + "/" + kUtf8Name, kBytes));
        std::filesystem::create_directory(pathOf(one.path() + "/inner"));
        ASSERT_TRUE(writeWhole(one.path() + "/inner/file.bin", kBytes));
        kept = one.path();
    }
    EXPECT_FALSE(std::filesystem::exists(pathOf(kept)));
}

// The stop a user asks with Ctrl+C reaches the flag, and its number is
// SIGINT's on every system (so the exit status is 130 everywhere).
TEST(StopSignals, AnInterruptSetsTheFlagWithItsNumber)
{
#ifdef _WIN32
    // Ctrl+C as a console sends it to every program attached to it, through
    // the control handler (in a thread the system starts). The test takes
    // a console of its own first, so the Ctrl+C reaches no other program
    // (such as the one running the tests); under Wine it also gives a
    // program started without a console one that can send the event.
    // (Wine cannot send Ctrl+Break that way.)
    ::FreeConsole();
    ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
    catchStopSignals();
    ASSERT_FALSE(stopRequested().load());
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
#else
    catchStopSignals();
    ASSERT_FALSE(stopRequested().load());
    std::raise(SIGINT);
#endif
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (!stopRequested().load() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(stopRequested().load());
    EXPECT_EQ(stopSignalNumber(), kInterruptSignal);
}

} // namespace
} // namespace kivo::os
