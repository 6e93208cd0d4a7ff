// File throughput: DFUFILE_OpenExistingDFUFile (read, CRC, full validation)
// of a 16 MiB .dfu against zlib's crc32 alone over the same bytes, in the
// same process, the file in the page cache. Best of several runs each, the
// two interleaved so that both see the same machine state. Times are the
// thread's CPU time (user and kernel), so that other work on a busy machine
// does not count.
//
// The third measurement is what copying the file into memory costs: a plain
// read() of it into a buffer that is already mapped. An open that copied the
// file and then ran zlib's crc32 over it could not come closer to the CRC's
// time than crc / (read + crc); the file library's CRC folds 64 bytes at a
// time with carry-less multiplication, faster than zlib's, and so it can.
//
//   bench_file_open [runs, default 9]
#include "common/report.h"
#include "dfulib/dfu_container.h"
#include "dfulib/dfufile.h"

#include <zlib.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kElementCount = 16;
constexpr std::size_t kElementSize = 1024 * 1024; // 16 elements of 1 MiB: 16 MiB of firmware

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double secondsSince(double start)
{
    return threadCpuSeconds() - start;
}

std::vector<std::uint8_t> pseudoRandom(std::size_t length, std::uint32_t seed)
{
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    return bytes;
}

std::vector<std::uint8_t> sixteenMegabyteFile()
{
    kivo::dfu::DfuTarget target;
    target.alternate = 0;
    target.name = "bench";
    for (std::size_t i = 0; i < kElementCount; ++i)
        target.elements.push_back({static_cast<std::uint32_t>(0x08000000 + i * kElementSize),
                                   pseudoRandom(kElementSize, static_cast<std::uint32_t>(i + 1))});
    kivo::dfu::DfuFileModel model;
    model.targets.push_back(std::move(target));
    return kivo::dfu::writeDfu(model);
}

std::string writeTemporary(const std::vector<std::uint8_t>& bytes)
{
    std::string path = (std::filesystem::temp_directory_path() / "kivo-bench-XXXXXX.dfu").string();
    const int fd = ::mkstemps(path.data(), 4);
    if (fd < 0)
        return {};
    ::close(fd);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return out ? path : std::string();
}

// Reads the whole file into `buffer` (large enough) with plain read() calls.
bool readInto(const std::string& path, std::vector<std::uint8_t>& buffer)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    ssize_t got = 0;
    while (done < buffer.size() && (got = ::read(fd, buffer.data() + done, buffer.size() - done)) > 0)
        done += static_cast<std::size_t>(got);
    ::close(fd);
    return got >= 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::vector<std::uint8_t> bytes = sixteenMegabyteFile();
    const std::string path = writeTemporary(bytes);
    if (path.empty()) {
        std::fprintf(stderr, "bench_file_open: cannot write the temporary file\n");
        return 1;
    }

    double bestCrc = 1e9;
    double bestOpen = 1e9;
    double firstOpen = 0;
    unsigned long checksumSum = 0; // printed, so the CRC calls cannot be left out
    bool opened = true;
    // Run 0 is the process's first open, on memory it has never used; it is
    // reported on its own and kept out of the best times.
    for (int run = 0; run <= runs && opened; ++run) {
        double start = threadCpuSeconds();
        checksumSum += crc32_z(crc32_z(0, nullptr, 0), bytes.data(), bytes.size());
        const double crcTime = secondsSince(start);

        start = threadCpuSeconds();
        DfuFileHandle file = 0;
        std::uint32_t images = 0;
        opened = DFUFILE_OpenExistingDFUFile(path.c_str(), &file, nullptr, nullptr, nullptr, &images) == DFU_SUCCESS &&
                 images == 1;
        DFUFILE_CloseDFUFile(file);
        const double openTime = secondsSince(start);
        if (run == 0) {
            firstOpen = openTime;
        } else {
            bestCrc = std::min(bestCrc, crcTime);
            bestOpen = std::min(bestOpen, openTime);
        }
    }
    // The floor, measured after the opens so that its buffer does not change
    // how the opens find their memory.
    double bestRead = 1e9;
    std::vector<std::uint8_t> readBuffer(bytes.size()); // mapped once, before the runs
    bool read = opened;
    for (int run = 0; run < runs && read; ++run) {
        const double start = threadCpuSeconds();
        read = readInto(path, readBuffer);
        bestRead = std::min(bestRead, secondsSince(start));
    }
    std::filesystem::remove(path);
    if (!opened) {
        std::fprintf(stderr, "bench_file_open: the file library refused the file: %s\n", DFUFILE_LastError().c_str());
        return 1;
    }
    if (!read) {
        std::fprintf(stderr, "bench_file_open: cannot read the file back\n");
        return 1;
    }

    const double megabytes = static_cast<double>(bytes.size()) / 1e6;
    kivo::bench::row("file: zlib crc32 over 16 MiB .dfu, best (ms)", bestCrc * 1e3, "ms");
    kivo::bench::row("file: open + validate 16 MiB .dfu, best (ms)", bestOpen * 1e3, "ms");
    kivo::bench::row("file: first open in the process (fresh memory) (ms)", firstOpen * 1e3, "ms");
    kivo::bench::row("file: plain read() into a mapped buffer, best (ms)", bestRead * 1e3, "ms");
    kivo::bench::row("file: copy and zlib crc32, crc / (read + crc)", bestCrc / (bestRead + bestCrc), "x");
    kivo::bench::row("file: crc32 throughput", megabytes / bestCrc, "MB/s", 0);
    kivo::bench::row("file: open + validate throughput", megabytes / bestOpen, "MB/s", 0);
    std::printf("# %zu bytes, best of %d runs, crc32 sum %lx\n", bytes.size(), runs, checksumSum);
    kivo::bench::ratio("open_vs_crc32_16m", bestCrc / bestOpen);
    return 0;
}
