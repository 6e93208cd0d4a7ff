// kivo-update-sim as a black box: each case runs the built program on a
// small firmware file with instant timing and checks the message boxes it
// printed, the final state and the exit status.

#include "dfulib/dfu_container.h"
#include "drive/files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr std::uint32_t kFlash = 0x08000000;
// The firmware: 24 KiB over the first two 16 KiB sectors and 8 KiB in the 64 KiB sector.
constexpr std::uint32_t kSecondElement = kFlash + 0x10000;

struct DriverRun {
    int exitStatus = -1;
    Lines boxes;
    std::string final; // the FINAL line, "" when none
    int otherLines = 0;
};

// Runs the program with `arguments`; standard error is dropped.
DriverRun runDriver(const std::vector<std::string>& arguments)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        throw std::runtime_error("pipe");
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(pipeEnds[0]);
        std::vector<char*> argv{const_cast<char*>(KIVO_UPDATE_SIM)};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(KIVO_UPDATE_SIM, argv.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);

    DriverRun run;
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = out.substr(start, end - start);
        if (line.rfind("BOX ", 0) == 0)
            run.boxes.push_back(line.substr(4));
        else if (line.rfind("FINAL ", 0) == 0 && run.final.empty())
            run.final = line;
        else
            ++run.otherLines;
    }
    if (start != out.size())
        ++run.otherLines; // an unterminated line
    return run;
}

struct Final {
    std::string operation, device, file, progress, memory;
};

// Splits "FINAL operation=... device=... file=... progress=N memory=..." at
// its fixed keys (labels may hold spaces).
std::optional<Final> parseFinal(const std::string& line)
{
    const char* keys[] = {"FINAL operation=", " device=", " file=", " progress=", " memory="};
    std::vector<std::size_t> at;
    std::size_t from = 0;
    for (const char* key : keys) {
        const std::size_t found = line.find(key, from);
        if (found == std::string::npos)
            return std::nullopt;
        at.push_back(found);
        from = found + std::string(key).size();
    }
    auto field = [&](int i) {
        const std::size_t begin = at[i] + std::string(keys[i]).size();
        const std::size_t end = i + 1 < 5 ? at[i + 1] : line.size();
        return line.substr(begin, end - begin);
    };
    return Final{field(0), field(1), field(2), field(3), field(4)};
}

std::vector<std::uint8_t> repeatedPattern(std::uint32_t length, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(length);
    for (std::uint32_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 9));
    return bytes;
}

class UpdateSimTest : public ::testing::Test {
protected:
    // A .dfu file named `name` in the test's folder; alternate 0 unless told.
    std::string WriteFirmware(const std::string& name, std::uint8_t alternate = 0)
    {
        kivo::dfu::DfuFileModel model;
        kivo::dfu::DfuTarget target;
        target.alternate = alternate;
        target.elements = {{kFlash, repeatedPattern(24 * 1024, 1)}, {kSecondElement, repeatedPattern(8 * 1024, 77)}};
        model.targets = {target};
        return kivo::drive::writeDfuFile(m_folder.file(name), model);
    }

    const kivo::drive::TempFolder m_folder{"kivo-update-sim"};
};

constexpr const char* kFile = "KIVO100_app.dfu";
constexpr const char* kDisconnected = "Error: Device disconnected!";
// A failure while the device stays: phase, what the device said, the advice
// (as the BOX line escapes it).
std::string failureBox(const std::string& phase, const std::string& what)
{
    return "Update failed during " + phase + ":\\n" + what + ".\\nThe device stays in DFU mode; run Update again.";
}

struct Case {
    const char* what;
    std::vector<std::string> options; // before --auto
    Lines boxes;
    Final final;
};

class UpdateSimCase : public UpdateSimTest, public ::testing::WithParamInterface<Case> {};

TEST_P(UpdateSimCase, PrintsTheBoxesAndTheFinalState)
{
    const Case& c = GetParam();
    std::vector<std::string> arguments = c.options;
    arguments.push_back("--auto");
    arguments.push_back(WriteFirmware(kFile));

    const DriverRun run = runDriver(arguments);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.boxes, c.boxes);
    EXPECT_EQ(run.otherLines, 0);
    const auto final = parseFinal(run.final);
    ASSERT_TRUE(final) << run.final;
    EXPECT_EQ(final->operation, c.final.operation);
    EXPECT_EQ(final->device, c.final.device);
    EXPECT_EQ(final->file, c.final.file);
    EXPECT_EQ(final->progress, c.final.progress);
    EXPECT_EQ(final->memory, c.final.memory);
}

// The removal notice comes before the next poll: the dialog forgets the
// operation and shows no device; no box.
const Final kUnplugged{" ", "No device", kFile, "0", "differ"};

INSTANTIATE_TEST_SUITE_P(
    Outcomes, UpdateSimCase,
    ::testing::Values(
        Case{"verified", {}, {"Updade successful!"}, {"Verify successful!", "KIVO100", kFile, "100", "match"}},
        Case{"no verify",
             {"--no-verify"},
             {"Update finish!\\n\\r(No verify)"},
             {"Update successful.", "KIVO100", kFile, "100", "match"}},
        Case{"corrupt byte",
             {"--fault", "corrupt:0x08000010"},
             {"Verify successful, but data not matching...", "Update finish!\\n\\rVERIFY FAIL!!!"},
             {"Verify", "KIVO100", kFile, "100", "differ"}},
        // The corrupt byte is outside the file's data: nothing to see.
        Case{"corrupt byte elsewhere",
             {"--fault", "corrupt:0x08007000"},
             {"Updade successful!"},
             {"Verify successful!", "KIVO100", kFile, "100", "match"}},
        Case{"unplug at the erase's start", {"--fault", "unplug-erase:0"}, {kDisconnected}, kUnplugged},
        Case{"unplug in the erase", {"--fault", "unplug-erase:50"}, {kDisconnected}, kUnplugged},
        Case{"unplug at the erase's end", {"--fault", "unplug-erase:100"}, {kDisconnected}, kUnplugged},
        Case{"unplug in programming", {"--fault", "unplug-program:50"}, {kDisconnected}, kUnplugged},
        Case{"unplug at programming's end", {"--fault", "unplug-program:0x64"}, {kDisconnected}, kUnplugged},
        // Programming finished: the memory holds the file though the read-back failed.
        Case{"unplug in the read-back",
             {"--fault", "unplug-upload:50"},
             {kDisconnected},
             {" ", "No device", kFile, "0", "match"}},
        Case{"write error",
             {"--fault", "write-error:0x08010010"},
             {failureBox("programming", "the device reported a write error (errWRITE) at address 0x08010000")},
             {"Programming", "KIVO100", kFile, "0", "differ"}},
        // The erase of the same sector passes: the fault waits for programming.
        Case{"write error in the first sector",
             {"--fault", "write-error:134217728"},
             {failureBox("programming", "the device reported a write error (errWRITE) at address 0x08000000")},
             {"Programming", "KIVO100", kFile, "0", "differ"}},
        Case{"erase error",
             {"--fault", "erase-error:0x08004000"},
             {failureBox("erase", "the device reported an erase error (errERASE) at address 0x08004000")},
             {"Erasing", "KIVO100", kFile, "0", "differ"}},
        Case{"write error outside the file's data",
             {"--fault", "write-error:0x08020000"},
             {"Updade successful!"},
             {"Verify successful!", "KIVO100", kFile, "100", "match"}},
        Case{"smaller transfer size",
             {"--transfer-size", "0x400"},
             {"Updade successful!"},
             {"Verify successful!", "KIVO100", kFile, "100", "match"}},
        // A flash too small for the file: refused before anything is erased.
        Case{"flash too small",
             {"--layout", "@Internal Flash  /0x08000000/02*016Kg"},
             {"Lunch upgrade error\\nThe file's data lies outside the device's memory; nothing was erased."},
             {" ", "KIVO100", kFile, "0", "differ"}},
        // The device check refuses the version: the Device label says why, nothing done.
        Case{"old DFU version",
             {"--dfu-version", "0110"},
             {},
             {" ", "Bad DFU protocol version. Should be 1.1A", "", "0", "differ"}}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name;
        for (const char* c = info.param.what; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST_F(UpdateSimTest, TheDeviceNameChoosesTheFiles)
{
    struct NameCase {
        const char* file;
        Lines boxes;
        const char* memory;
    };
    // Browse lists names in any letter case; Update wants the device's name as it is.
    const NameCase cases[] = {
        {"KIVO200_board.dfu", {"Updade successful!"}, "match"},
        {"kivo200_board.dfu", {"Wrong file type."}, "differ"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.file);
        const DriverRun run = runDriver({"--name", "KIVO200", "--auto", WriteFirmware(c.file)});
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.boxes, c.boxes);
        const auto final = parseFinal(run.final);
        ASSERT_TRUE(final);
        EXPECT_EQ(final->device, "KIVO200");
        EXPECT_EQ(final->file, c.file);
        EXPECT_EQ(final->memory, c.memory);
    }
}

// Names are UTF-16 on the wire and UTF-8 in file names: a device named with
// letters outside ASCII (one outside the basic plane too) finds, lists and
// programs its own file.
TEST_F(UpdateSimTest, ANonAsciiNameFindsAndProgramsItsUtf8NamedFile)
{
    const std::string name = "Zażółć-µC-\xF0\x9D\x84\x9E"; // ..., U+1D11E
    const std::string file = name + "_app.dfu";
    const DriverRun run = runDriver({"--name", name, "--auto", WriteFirmware(file)});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.boxes, Lines{"Updade successful!"});
    const auto final = parseFinal(run.final);
    ASSERT_TRUE(final) << run.final;
    EXPECT_EQ(final->device, name);
    EXPECT_EQ(final->file, file);
    EXPECT_EQ(final->memory, "match");
}

// A device still running its application is no second device: the board is
// updated to the end.
TEST_F(UpdateSimTest, ARunTimeDeviceBesideTheBoardIsLeftAlone)
{
    const DriverRun run = runDriver({"--runtime-device", "--auto", WriteFirmware(kFile)});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.boxes, Lines{"Updade successful!"});
    const auto final = parseFinal(run.final);
    ASSERT_TRUE(final) << run.final;
    EXPECT_EQ(final->device, "KIVO100");
    EXPECT_EQ(final->memory, "match");
}

TEST_F(UpdateSimTest, AFileWithoutAnAlternateZeroImageChangesNothing)
{
    const DriverRun run = runDriver({"--auto", WriteFirmware(kFile, 1)});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.boxes, Lines{"Unable to find data for that device/target from the file ..."});
    const auto final = parseFinal(run.final);
    ASSERT_TRUE(final);
    EXPECT_EQ(final->memory, "differ");
    EXPECT_EQ(final->progress, "0");
}

TEST_F(UpdateSimTest, AFileTheDialogRefusesLeavesTheDeviceAlone)
{
    const std::string path = m_folder.file(kFile);
    std::ofstream(path, std::ios::binary) << "not a firmware file";
    const DriverRun run = runDriver({"--auto", path});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.boxes, Lines{"Bad file format"});
    const auto final = parseFinal(run.final);
    ASSERT_TRUE(final);
    EXPECT_EQ(final->operation, " ");
    EXPECT_EQ(final->progress, "0");
    EXPECT_EQ(final->memory, "differ");
}

// Wherever a request fails, the run ends idle, and a success box never
// stands beside a device that does not hold the file.
TEST_F(UpdateSimTest, AFailedRequestAnywhereNeverEndsInAFalseSuccess)
{
    const std::string file = WriteFirmware(kFile);
    for (const char* kind : {"stall", "timeout"}) {
        for (int request : {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144}) {
            const std::string fault = std::string(kind) + ":" + std::to_string(request);
            SCOPED_TRACE(fault);
            const DriverRun run = runDriver({"--fault", fault, "--auto", file});
            ASSERT_EQ(run.exitStatus, 0);
            const auto final = parseFinal(run.final);
            ASSERT_TRUE(final) << run.final;
            const bool claimsSuccess = !run.boxes.empty() && run.boxes.back() == "Updade successful!";
            if (claimsSuccess) {
                EXPECT_EQ(final->memory, "match");
                EXPECT_EQ(final->operation, "Verify successful!");
            }
            if (final->memory == "differ") {
                EXPECT_FALSE(claimsSuccess);
            }
        }
    }
}

// Instant timing is deterministic: the same faulty run prints the same lines.
TEST_F(UpdateSimTest, TheSameRunPrintsTheSameLines)
{
    const std::string file = WriteFirmware(kFile);
    for (const char* fault : {"stall:30", "timeout:25", "unplug-program:30"}) {
        SCOPED_TRACE(fault);
        const DriverRun first = runDriver({"--fault", fault, "--auto", file});
        const DriverRun second = runDriver({"--fault", fault, "--auto", file});
        EXPECT_EQ(first.boxes, second.boxes);
        EXPECT_EQ(first.final, second.final);
    }
}

TEST_F(UpdateSimTest, UsageErrorsExitWithTwoAndPrintNothingOnStandardOutput)
{
    const std::string file = WriteFirmware(kFile);
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--auto"},
        {"--auto", file, "--auto", file},
        {"--auto", m_folder.file("KIVO100_missing.dfu")},
        {"--name", "OTHER", "--auto", file},
        {"--bogus", "--auto", file},
        {"stray", "--auto", file},
        {"--fault", "melt:1", "--auto", file},
        {"--fault", "stall", "--auto", file},
        {"--fault", "stall:0", "--auto", file},
        {"--fault", "unplug-erase:101", "--auto", file},
        {"--fault", "corrupt:0x100000000", "--auto", file},
        {"--fault", "write-error:12ab", "--auto", file},
        {"--transfer-size", "0", "--auto", file},
        {"--transfer-size", "65536", "--auto", file},
        {"--dfu-version", "0x1011A", "--auto", file},
        {"--dfu-version", "1.1a", "--auto", file},
        {"--timing", "slow", "--auto", file},
        {"--screenshots", file + "/shots", "--auto", file},
    };
    for (const auto& arguments : cases) {
        std::string shown;
        for (const auto& a : arguments)
            shown += a + " ";
        SCOPED_TRACE(shown);
        const DriverRun run = runDriver(arguments);
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_TRUE(run.boxes.empty());
        EXPECT_TRUE(run.final.empty());
        EXPECT_EQ(run.otherLines, 0);
    }
}

TEST_F(UpdateSimTest, ScreenshotsShowEveryPhase)
{
    const std::string shots = m_folder.file("shots");
    const DriverRun run = runDriver({"--screenshots", shots, "--auto", WriteFirmware(kFile)});
    EXPECT_EQ(run.exitStatus, 0);
    for (const char* name : {"1-device-found.png", "2-file-selected.png", "3-erasing.png", "4-programming.png",
                             "5-verifying.png", "6-done.png"}) {
        std::ifstream in(shots + "/" + name, std::ios::binary);
        char signature[8] = {};
        in.read(signature, sizeof signature);
        EXPECT_EQ(std::string(signature, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
    }
}

} // namespace
