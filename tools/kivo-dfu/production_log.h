// The production log (--log LOG): one JSON line per board that ended, added
// to the end of a file that keeps every earlier line. Each line reaches the
// disk before the next board's is written, so the log survives a crash or a
// power cut up to the last board that ended, and lines written at the same
// time (boards flashed in parallel, or another kivo-dfu on the same log)
// never mix.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace kivo::dfutool {

// What every line of one command's log carries besides the board's result.
struct LogContext {
    std::string station;    // --station, else the machine's name
    std::string file;       // the firmware file's name as given
    std::string fileSha256; // sha256Hex() of the bytes that were read and programmed
};

class ProductionLog {
public:
    // Opens `name` for appending (created when missing, never truncated).
    // nullptr when it cannot be (a folder, a missing folder, no right to
    // write, a FIFO without a reader), with *why: one line naming the file
    // and the system's reason, made printable (messages::logNotWritable).
    // Never waits.
    static std::unique_ptr<ProductionLog> open(const std::string& name, LogContext context, std::string* why);
    ~ProductionLog(); // closes the file
    ProductionLog(const ProductionLog&) = delete;
    ProductionLog& operator=(const ProductionLog&) = delete;

    // Appends one line: `result` (a JSON object, its fields kept in their
    // order) followed by "time" (utcTimestamp(endedAt)), "station", "file"
    // and "fileSha256", as ASCII JSON (other text escaped, bytes that are
    // no UTF-8 replaced) and a line feed, in one write. Blocks until the
    // line is on the disk (a log that is no regular file, such as a pipe,
    // has nothing to sync). Thread-safe: concurrent calls write whole
    // lines one after another. False, with *why (messages::logLineNotWritten),
    // when the write or the sync failed; the line may then be missing, cut
    // short or not on the disk.
    bool append(const nlohmann::ordered_json& result, std::chrono::system_clock::time_point endedAt, std::string* why);

private:
    ProductionLog(std::string printableName, LogContext context, int descriptor, bool onDisk);

    const std::string m_printableName;
    const LogContext m_context;
    const int m_descriptor;
    const bool m_onDisk; // a regular file, synced after each line
    std::mutex m_writing;
};

} // namespace kivo::dfutool
