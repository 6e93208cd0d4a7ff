// kivo-dfu as users run it: make a .dfu from build outputs, read it back
// with info, and the exit statuses and streams of its failures.
#include "fixtures.h"

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

namespace kivo::dfu::test {
namespace {

// exitCode stays -1 for a run that gave no exit status, a value that no test expects.
struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

#ifdef _WIN32
// std::system runs the line with cmd.exe /c, which takes away the first and
// the last quote of the line: so the whole line is quoted once more. No
// argument here holds a double quote.
std::string quoted(const std::string& arg)
{
    return "\"" + arg + "\"";
}

std::string commandLine(const std::string& line)
{
    return "\"" + line + "\"";
}

int exitStatusOf(int status)
{
    // On Windows std::system returns the command's exit code itself, so there is nothing to
    // unpack.
    return status;
}
#else
// For a POSIX shell: nothing is special within single quotes except the single quote itself.
std::string quoted(const std::string& arg)
{
    std::string out = "'";
    // A single quote closes the string, adds an escaped quote and opens the string again: it's
    // becomes 'it'\''s'.
    for (char c : arg)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string commandLine(const std::string& line)
{
    // The POSIX shell gets the line as one argument and strips no outer quotes, so nothing is
    // added.
    return line;
}

int exitStatusOf(int status)
{
    // std::system returns a wait status here, in which exit status 2 is not the number 2 but has
    // to be extracted. A shell ended by a signal, or not started at all, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

std::string readText(const std::string& path)
{
    // Binary mode keeps Windows from translating line ends, which matters where make writes a .dfu
    // to standard output. A file that does not exist reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the program through the shell with both streams sent to files, waits for it and reads them
// back. The two files have fixed names, so each run replaces the output of the one before and two
// runs must not overlap.
Result runTool(const std::vector<std::string>& args)
{
    // The marker file is written only to learn the folder that writeTempFile uses.
    const std::string dir = std::filesystem::path(writeTempFile("tool_marker", {})).parent_path().string();
    const std::string out = dir + "/tool_stdout", err = dir + "/tool_stderr";
    std::string command = quoted(KIVO_DFU_TOOL);
    for (const std::string& arg : args)
        command += " " + quoted(arg);
    command += " >" + quoted(out) + " 2>" + quoted(err);
    // A shell that could not be started at all (-1: Wine's command
    // processor now and then, on a loaded machine) ran nothing: it is started
    // again, so no earlier run's output is read for this one.
    int status = -1;
    // Only -1 leads to another attempt, at most three in all; a program that ran and failed is not
    // run again.
    for (int attempt = 0; attempt < 3 && status == -1; ++attempt) {
        // With the old files gone, a run that never started yields empty texts and not those of
        // the run before.
        std::filesystem::remove(out);
        std::filesystem::remove(err);
        status = std::system(commandLine(command).c_str());
    }
    Result result;
    result.exitCode = exitStatusOf(status);
    result.out = readText(out);
    result.err = readText(err);
    return result;
}

// A file name as the messages print it: a backslash (the separator of
// Windows paths) escaped as \x5C, as every byte that could be misread.
std::string inMessage(const std::string& name)
{
    // Paths with / as their separator come out unchanged, so the same expectations hold on Linux.
    std::string shown;
    for (char c : name)
        shown += c == '\\' ? std::string("\\x5C") : std::string(1, c);
    return shown;
}

// Builds one Intel HEX line: data length, 16-bit offset with its high byte first, type, data,
// checksum. The length is a single byte, so data may hold at most 255 bytes. The types used here
// are 0 for data, 1 for the end of the file, 4 for the upper 16 address bits and 5 for a start
// address.
std::string hexRecord(std::uint8_t type, std::uint16_t offset, const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(offset >> 8),
                                       static_cast<std::uint8_t>(offset), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes)
        sum = static_cast<std::uint8_t>(sum + b);
    // The checksum brings the sum of all bytes to 0 modulo 256. The end record has the bytes 00 00
    // 00 01, so its checksum is FF and the line is :00000001FF.
    bytes.push_back(static_cast<std::uint8_t>(-sum));
    std::string line = ":";
    // Two digits and the terminating null.
    char digits[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
    }
    return line + "\n";
}

TEST(KivoDfuTool, MakeThenInfoRoundTrip)
{
    // The binary goes into alternate 0 and the HEX file into alternate 1, so one run of make
    // covers both kinds of input and a group with more than one element.
    const std::vector<std::uint8_t> firmware = pattern(3000);
    const std::string bin = writeTempFile("firmware.bin", firmware);
    // Two runs: 40 bytes at 0x0800FFF0 (across a linear address change) and
    // 16 bytes at 0x08020000.
    std::string hex = hexRecord(4, 0, {0x08, 0x00}) + hexRecord(0, 0xFFF0, pattern(16, 1)) +
                      hexRecord(4, 0, {0x08, 0x01}) + hexRecord(0, 0x0000, pattern(16, 17)) +
                      hexRecord(0, 0x0010, pattern(8, 33)) + hexRecord(5, 0, {0x08, 0, 0, 0}) +
                      hexRecord(4, 0, {0x08, 0x02}) + hexRecord(0, 0x0000, pattern(16, 49)) + hexRecord(1, 0, {});
    // The first 16 bytes end at 0x0800FFFF and the next record continues at 0x08010000, so three
    // data records (16 + 16 + 8) must join into one element of 40 bytes. The start address record
    // in between holds no data and must not appear as an element.
    const std::string hexPath = writeTempFile("options.hex", std::vector<std::uint8_t>(hex.begin(), hex.end()));
    const std::string out = (std::filesystem::path(bin).parent_path() / "made.dfu").string();

    // The product is given without 0x and is still read as hexadecimal. No --device is given, nor
    // a --name for alternate 1; the expected 0xFFFF and empty name below are what make fills in.
    const Result made = runTool({"make", out, "--vid", "0x1209", "--pid", "beef", "--alt", "0", "--name", "Internal",
                                 bin + "@0x08000000", "--alt", "1", hexPath});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    const Result shown = runTool({"info", out, "--json"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    // In nlohmann's brace syntax a list made up only of pairs that start with a string becomes an
    // object, any other list an array. The extra braces around targets and elements are what makes
    // them arrays, even with a single entry.
    const nlohmann::json expected = {
        {"vendor", 0x1209},
        {"product", 0xBEEF},
        {"device", 0xFFFF},
        {"targets",
         {{{"alternate", 0}, {"name", "Internal"}, {"elements", {{{"address", 0x08000000}, {"size", 3000}}}}},
          {{"alternate", 1},
           {"name", ""},
           {"elements", {{{"address", 0x0800FFF0}, {"size", 40}}, {{"address", 0x08020000}, {"size", 16}}}}}}},
        {"format", "1.1a"}};
    EXPECT_EQ(nlohmann::json::parse(shown.out), expected);
    // The comparison above ignores the order of fields, so the raw text is searched: position 0 is
    // the opening brace and the first field's name follows it.
    EXPECT_EQ(shown.out.find("\"vendor\""), 1u); // fields in the documented order

    // The data itself went in unchanged.
    std::string why;
    // info reports only the sizes, so the contents are checked by parsing the file here.
    const std::optional<SharedBytes> bytes = readWholeFile(out, &why);
    ASSERT_TRUE(bytes) << why;
    const std::optional<DfuFileModel> model = parseDfu(*bytes, &why);
    ASSERT_TRUE(model) << why;
    EXPECT_EQ(model->targets[0].elements[0].data, firmware);
    // The data of the three joined records, in address order.
    std::vector<std::uint8_t> run = pattern(16, 1);
    for (const auto& part : {pattern(16, 17), pattern(8, 33)})
        run.insert(run.end(), part.begin(), part.end());
    EXPECT_EQ(model->targets[1].elements[0].data, run);

    // The same file without --json. Elements are counted from 0, so element 1 is the second run of
    // the HEX file.
    const Result text = runTool({"info", out});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_NE(text.out.find("vendor 0x1209, product 0xBEEF, device 0xFFFF"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(": ok"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("element 1: address 0x08020000, size 16"), std::string::npos) << text.out;
}

TEST(KivoDfuTool, NonUtf8NamesStillGiveValidJson)
{
    DfuFileModel model;
    // The name mixes bytes that are not valid UTF-8 (E9 before a space, and FF), a control
    // character, a quote and a backslash; the last three must be escaped in JSON.
    model.targets.push_back({0, "caf\xE9 \xFF\x01\"\\", {{0, pattern(4)}}});
    const std::string path = writeTempFile("latin.dfu", writeDfu(model));
    const Result shown = runTool({"info", path, "--json"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    const nlohmann::json parsed = nlohmann::json::parse(shown.out); // throws on invalid JSON
    // Only the ASCII start is compared, so how the invalid bytes are shown is left open.
    EXPECT_EQ(parsed["targets"][0]["name"].get<std::string>().substr(0, 3), "caf");
}

TEST(KivoDfuTool, InvalidFileGivesOneLineOnStandardError)
{
    std::vector<std::uint8_t> broken = writeDfu(twoTargetModel());
    // The file is not resealed, so one flipped bit is enough to make it invalid.
    broken[20] ^= 1;
    const std::string path = writeTempFile("broken.dfu", broken);
    // A damaged file in both output forms, then a path that does not exist. With --json too, a
    // failure leaves standard output empty, so a script reading it never gets half a document.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", path}, std::vector<std::string>{"info", path, "--json"},
          std::vector<std::string>{"info", path + ".missing"}}) {
        const Result shown = runTool(args);
        EXPECT_EQ(shown.exitCode, 1);
        EXPECT_EQ(shown.out, "");
        // Must come first and be fatal: for an empty string find returns npos and size() - 1 wraps
        // around to the same value, so the check for a single line would pass.
        ASSERT_FALSE(shown.err.empty());
        // The first newline is also the last character, so there is exactly one line.
        EXPECT_EQ(shown.err.find('\n'), shown.err.size() - 1) << shown.err;
    }
}

TEST(KivoDfuTool, FailuresAndTheirExitStatus)
{
    const std::string bin = writeTempFile("small.bin", pattern(64));
    // The first record's bytes 01 00 00 00 11 add up to 0x12, so its checksum should be EE; EF is
    // off by one. The end record is correct, which leaves the checksum as the only error.
    const std::string badHex =
        writeTempFile("bad.hex", {':',  '0', '1', '0', '0', '0', '0', '0', '0', '1', '1', 'E', 'F',
                                  '\n', ':', '0', '0', '0', '0', '0', '0', '0', '1', 'F', 'F'});
    const std::string out = (std::filesystem::path(bin).parent_path() / "failed.dfu").string();
    // Status 2 stands for a command line that is itself wrong, status 1 for one that is well
    // formed but whose inputs cannot be used. Some cases lie just beyond a limit: 12345 is read as
    // hexadecimal and needs more than 16 bits, 64 bytes at 0 reach 0x3F and so overlap those at
    // 0x20, and 64 bytes at 0xFFFFFFF0 end at 0x100000030.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {{}, 2},
        {{"show", "x.dfu"}, 2},
        {{"info"}, 2},
        {{"info", "a.dfu", "b.dfu"}, 2},
        {{"info", "a.dfu", "--xml"}, 2},
        {{"make", out}, 2},
        {{"make", out, bin + "@0x0"}, 2},                                 // input before --alt
        {{"make", out, "--alt", "256", bin + "@0x0"}, 2},                 // alternate out of range
        {{"make", out, "--alt", "0"}, 2},                                 // group without inputs
        {{"make", out, "--alt", "0", bin + "@0x0", "--name", "late"}, 2}, // --name after inputs
        {{"make", out, "--vid", "12345", "--alt", "0", bin + "@0x0"}, 2},
        {{"make", out, "--vid", "1", "--vid", "2", "--alt", "0", bin + "@0x0"}, 2},
        {{"make", out, "--alt", "0", bin + "@100"}, 2}, // address without 0x
        {{"make", out, "--alt", "0", "--name", std::string(256, 'n'), bin + "@0x0"}, 2},
        {{"make", out, "--alt", "0", badHex}, 1},
        {{"make", out, "--alt", "0", bin + ".missing@0x0"}, 1},
        {{"make", out, "--alt", "0", bin + "@0x0", bin + "@0x20"}, 1}, // overlapping inputs
        {{"make", out, "--alt", "0", bin + "@0xFFFFFFF0"}, 1},         // past 4 GiB
    };
    for (const Case& c : cases) {
        // Each argument is cut to 60 characters, so the name of 256 letters does not flood the
        // trace.
        std::string line;
        for (const std::string& arg : c.args)
            line += arg.substr(0, 60) + " ";
        SCOPED_TRACE(line);
        const Result result = runTool(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(result.err.empty());
        EXPECT_FALSE(std::filesystem::exists(out)); // nothing half-made is left
    }
}

// The command line's conventions and the inputs make tells apart by their
// content: each case's status and a piece of what it prints.
TEST(KivoDfuTool, ConventionsAndInputKinds)
{
    const std::string bin = writeTempFile("conv.bin", pattern(64));
    // Created empty just to get its path; the block below fills it.
    const std::string hex = writeTempFile("conv.hex", {});
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the program opens it.
        std::ofstream(hex) << hexRecord(0x00, 0x0000, pattern(16)) << hexRecord(0x01, 0, {});
    }
    const std::string out = (std::filesystem::path(bin).parent_path() / "conv.dfu").string();
    // The cases cover a number with 0x, --option=value, -- before the inputs, an Intel HEX file
    // given an address, a binary given none, and the help of the commands, which goes to standard
    // output with status 0.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* stream; // "out" or "err"
        // An empty piece is found in any text, so those cases check only the status and whether
        // the file was made.
        std::string piece;
    } cases[] = {
        {{"make", out, "--alt", "0x0", bin + "@0x08000000"}, 0, "err", ""},
        {{"make", out, "--alt=1", "--name=App", bin + "@0x08000000"}, 0, "err", ""},
        {{"make", out, "--alt", "0", "--", hex}, 0, "err", ""},
        {{"make", out, "--alt", "0", hex + "@0x08000000"},
         1,
         "err",
         "the file is Intel HEX, which carries its own addresses; give it without '@': " + inMessage(hex)},
        {{"make", out, "--alt", "0", bin}, 1, "err", "give the address it loads at: " + inMessage(bin) + "@0xADDRESS"},
        {{"make", "--help"}, 0, "out", "usage: kivo-dfu make OUT.dfu"},
        {{"info", "--help"}, 0, "out", "usage: kivo-dfu info FILE"},
        {{"flash", "--help"}, 0, "out", "--serial TEXT"},
        {{"read", "-h"}, 0, "out", "--address ADDR"},
        {{}, 2, "err", "kivo-dfu detach"},
        {{"info", "--json=yes", bin}, 2, "err", "unexpected argument --json=yes"},
        {{"flash", "x.dfu", "--json=yes"}, 2, "err", "--json takes no value"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args)
            line.append(arg).append(" ");
        SCOPED_TRACE(line);
        // Several cases write the same file; removing it first makes its existence below say
        // something about this run alone.
        std::filesystem::remove(out);
        const Result result = runTool(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_NE((std::string(c.stream) == "out" ? result.out : result.err).find(c.piece), std::string::npos)
            << result.out << result.err;
        // Status 0 alone is not enough: the help cases succeed too, but do not name the output
        // file.
        const bool makesOut = std::find(c.args.begin(), c.args.end(), out) != c.args.end() && c.exitCode == 0;
        EXPECT_EQ(std::filesystem::exists(out), makesOut);
    }
}

// make writes "-" to standard output and through a FIFO, leaving no file
// named "-" and the FIFO a FIFO.
TEST(KivoDfuTool, MakeWritesStandardOutputAndThroughAFifo)
{
    const std::string bin = writeTempFile("through.bin", pattern(500));
    // What make must produce when no IDs and no name are given: 0xFFFF for all three numbers and
    // an empty name.
    const std::vector<std::uint8_t> expected =
        writeDfu({0xFFFF, 0xFFFF, 0xFFFF, {{0, "", {{0x08000000, pattern(500)}}}}});
    const std::filesystem::path folder = std::filesystem::path(bin).parent_path();

    const Result toStandardOutput = runTool({"make", "-", "--alt", "0", bin + "@0x08000000"});
    EXPECT_EQ(toStandardOutput.exitCode, 0) << toStandardOutput.err;
    // Compared byte for byte, so a message mixed into standard output or a translated line end
    // would fail here.
    EXPECT_EQ(toStandardOutput.out, std::string(expected.begin(), expected.end()));
    EXPECT_EQ(toStandardOutput.err, "");

#ifdef _WIN32
    // Placed after the first half, so that writing to standard output is still tested on Windows;
    // the skip returns from the test.
    GTEST_SKIP() << "no FIFOs in the file system on Windows";
#else
    const std::string fifo = (folder / "made.fifo").string();
    // A FIFO left by an earlier run would make mkfifo fail.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO to write waits until someone opens it to read, and runTool blocks until the
    // program ends, so the reader needs a thread of its own. std::launch::async is required: a
    // deferred call would not start before get(), and make would wait forever.
    std::future<std::string> reader = std::async(std::launch::async, [&] { return readText(fifo); });
    const Result throughFifo = runTool({"make", fifo, "--alt", "0", bin + "@0x08000000"});
    EXPECT_EQ(throughFifo.exitCode, 0) << throughFifo.err;
    // get() returns once the writer has closed its end and the reader has seen the end of the
    // data.
    EXPECT_EQ(reader.get(), std::string(expected.begin(), expected.end()));
    // A make that replaced the path with a finished file would leave a regular file here.
    // symlink_status looks at the path itself and follows no link.
    EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(fifo)));
    std::filesystem::remove(fifo);
#endif
}

// An unknown option is named as one (with the usage, as every mistake in the
// command line); a refusal that is not about how the command line is
// written is its one line alone.
TEST(KivoDfuTool, UsageOnlyUnderMistakesInTheCommandLine)
{
    const std::string bin = writeTempFile("usage.bin", pattern(64));
    // Bytes 0x00 to 0x0F and 0x20 to 0x2F, with 16 addresses missing in between.
    const std::string gapText =
        hexRecord(0, 0x0000, pattern(16)) + hexRecord(0, 0x0020, pattern(16)) + hexRecord(1, 0, {});
    const std::string gap = writeTempFile("usage-gap.hex", {gapText.begin(), gapText.end()});
    const std::string out = (std::filesystem::path(bin).parent_path() / "usage.dfu").string();
    struct Case {
        std::vector<std::string> args;
        // Compared as a prefix of standard error, so the entry for the gap, which holds only the
        // program's name, leaves the message itself open.
        const char* line; // the first line on standard error
        // Whether the usage text must follow. Both kinds end with status 2, so the status does not
        // tell them apart.
        bool usage;
    } cases[] = {
        {{"flash", "x.dfu", "-v"}, "kivo-dfu: unknown option -v\n", true},
        {{"read", "out.bin", "-x", "--length", "4"}, "kivo-dfu: unknown option -x\n", true},
        {{"make", out, "--alt", "0", bin + "@0x0", "-v"}, "kivo-dfu: unknown option -v\n", true},
        {{"info", "-v", bin}, "kivo-dfu: unknown option -v\n", true},
        {{"read", "out.bin", "--length", "0"}, "kivo-dfu: --length must be at least 1\n", false},
        {{"make", "--plain", out, gap}, "kivo-dfu: ", false},
    };
    // Every case is refused before any output is made, so the file must not exist after any of
    // them.
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args)
            line += arg + " ";
        SCOPED_TRACE(line);
        const Result result = runTool(c.args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err.substr(0, std::strlen(c.line)), c.line);
        EXPECT_EQ(result.err.find("usage:") != std::string::npos, c.usage) << result.err;
        if (!c.usage) {
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
        }
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// make --plain: one binary or gapless Intel HEX file becomes a plain DFU
// file that info shows; whatever has no place in one is refused saying
// what to do, and nothing is written.
struct PlainCase {
    const char* name;
    // Placeholders, because the paths of the files are known only once the test has written them;
    // "BIN@" is the binary with an address added. Any other text is passed on unchanged, which
    // lets a case put in options such as --alt.
    std::vector<std::string> inputs; // "BIN", "HEX", "GAP", "EMPTY" or as given; after "make --plain OUT"
    int exitCode;
    const char* piece;                              // in standard error ("" for none)
    // No value means that make must refuse and leave no file.
    std::optional<std::vector<std::uint8_t>> image; // what the file holds when made
};

class MakePlain : public ::testing::TestWithParam<PlainCase> {};

// Shared by the test, which writes these bytes as input, and the case table, which expects them
// back as the image.
const std::vector<std::uint8_t> kPlainBinary = pattern(300, 4);
const std::vector<std::uint8_t> kPlainHexData = pattern(48, 8);

TEST_P(MakePlain, WritesOneImageOrSaysWhatToDo)
{
    const PlainCase& c = GetParam();
    const std::string bin = writeTempFile("plain.bin", kPlainBinary);
    // 32 bytes at 0x08001000 end exactly where the record at 0x08001020 begins, so there is no
    // gap. Splitting the data shows that records are joined; the address itself has no place in
    // the plain file.
    const std::string hexText =
        hexRecord(4, 0, {0x08, 0x00}) + hexRecord(0, 0x1000, {kPlainHexData.begin(), kPlainHexData.begin() + 32}) +
        hexRecord(0, 0x1020, {kPlainHexData.begin() + 32, kPlainHexData.end()}) + hexRecord(1, 0, {});
    const std::string hex = writeTempFile("plain.hex", {hexText.begin(), hexText.end()});
    const std::string gapText =
        hexRecord(0, 0x0000, pattern(16)) + hexRecord(0, 0x0020, pattern(16)) + hexRecord(1, 0, {});
    const std::string gap = writeTempFile("gap.hex", {gapText.begin(), gapText.end()});
    const std::string empty = writeTempFile("empty.bin", {});
    const std::string out = (std::filesystem::path(bin).parent_path() / "plain.dfu").string();
    // A file left by the case before would hide a refusal that is expected to write nothing.
    std::filesystem::remove(out);
    // The two IDs are written in different ways, without 0x and as --pid=VALUE, and both must be
    // read as hexadecimal.
    std::vector<std::string> args{"make", "--plain", out, "--vid", "1209", "--pid=0x0002"};
    for (const std::string& input : c.inputs)
        args.push_back(input == "BIN"     ? bin
                       : input == "HEX"   ? hex
                       : input == "GAP"   ? gap
                       : input == "EMPTY" ? empty
                       : input == "BIN@"  ? bin + "@0x08000000"
                                          : input);

    const Result made = runTool(args);

    EXPECT_EQ(made.exitCode, c.exitCode) << made.err;
    EXPECT_NE(made.err.find(c.piece), std::string::npos) << made.err;
    // Checks both directions: made when an image is expected, absent when not. It is fatal, since
    // the rest reads the file.
    ASSERT_EQ(std::filesystem::exists(out), c.image.has_value());
    if (!c.image)
        return;
    std::string why;
    const std::optional<SharedBytes> bytes = readWholeFile(out, &why);
    ASSERT_TRUE(bytes) << why;
    const std::optional<PlainDfuFile> file = parsePlainDfu(*bytes, &why);
    ASSERT_TRUE(file) << why;
    EXPECT_EQ(file->image, *c.image);
    EXPECT_EQ(file->vendor, 0x1209);
    EXPECT_EQ(file->product, 0x0002);
    // No --device was given, so the field holds 0xFFFF.
    EXPECT_EQ(file->device, 0xFFFF);

    // The output is compared as text and not parsed, because the order of the fields is part of
    // what is checked. JSON has decimal numbers only: 4617 is 0x1209 and 65535 is 0xFFFF.
    const Result shown = runTool({"info", out, "--json"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    // The container's fields in their order (no targets), then the format and the image's size.
    EXPECT_EQ(shown.out,
              "{\"vendor\":4617,\"product\":2,\"device\":65535,\"targets\":[],\"format\":\"plain\",\"size\":" +
                  std::to_string(c.image->size()) + "}\n");
    const Result text = runTool({"info", out});
    EXPECT_EQ(text.exitCode, 0);
    // The CRC's value is left out, since it differs from image to image.
    EXPECT_NE(text.out.find("vendor 0x1209, product 0x0002, device 0xFFFF\nCRC 0x"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("plain DFU file: one image of " + std::to_string(c.image->size()) + " bytes"),
              std::string::npos)
        << text.out;
}

// Refusals of what a plain file cannot express (a gap, an address, an alternate, a wrong number of
// inputs) give status 2, and an empty input file gives 1. The gap message names the last address
// before the gap, 0x0F, and the first after it, 0x20. The names become part of the test names, so
// they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MakePlain,
    ::testing::Values(
        PlainCase{"Binary", {"BIN"}, 0, "", kPlainBinary},
        PlainCase{"IntelHexWithoutGaps", {"HEX"}, 0, "", kPlainHexData},
        PlainCase{"IntelHexWithAGap",
                  {"GAP"},
                  2,
                  "the Intel HEX data has a gap after 0x0000000F (it goes on at 0x00000020)",
                  std::nullopt},
        PlainCase{"TwoInputs", {"BIN", "HEX"}, 2, "make --plain takes exactly one INPUT, got 2", std::nullopt},
        PlainCase{"NoInput", {}, 2, "make --plain takes exactly one INPUT, got 0", std::nullopt},
        PlainCase{"WithAlt", {"--alt", "0", "BIN"}, 2, "make --plain takes no --alt", std::nullopt},
        PlainCase{"WithAnAddress", {"BIN@"}, 2, "a plain DFU file holds no addresses", std::nullopt},
        PlainCase{"EmptyInput", {"EMPTY"}, 1, "no data; a plain DFU file needs at least one image byte", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kivo::dfu::test
