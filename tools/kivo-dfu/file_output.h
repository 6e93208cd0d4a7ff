// Where an output named on the command line goes (read's OUT.bin, make's
// OUT.dfu), and writing it there. Only what the user pointed at changes:
//
// - "-" is standard output (the stream the caller passes).
// - An existing FIFO, character or block device (/dev/null, a serial line,
//   a pipe a reader waits on) is written through in place and stays what it
//   is: no temporary file, no rename. What was written before a failure or
//   a stop has gone through and cannot be taken back.
// - A symbolic link stays a link: the output is the file it points to
//   (followed to its end), and that file is replaced as below.
// - A folder is refused.
// - Anything else is a regular file, new or existing, written whole or not
//   at all (writeFileAtomically).
//
// The platform's calls live in file_output.cpp only.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>

namespace kivo::dfutool {

enum class WriteResult {
    Written, // the output holds the bytes
    Failed,  // *why says what failed; nothing changed, unless only the folder's sync failed
             // after the rename (then the output holds the bytes, maybe not yet on disk),
             // or the output is written through (then what went before the failure is there)
    Stopped, // `stop` was set before the rename (written through: before the last piece)
};

// The name an output stands for: "-" is standard output.
inline constexpr const char* kStandardOutputName = "-";
bool isStandardOutput(const std::string& path);

// Whether `path` can be written as an output, checked before the work that
// makes the bytes (read checks it before the device is touched): standard
// output; an existing FIFO or device node this user may write; or a
// regular file (after following symbolic links) whose folder takes a new
// file (tried with a temporary file, removed again). A folder is not.
// Else *why says why, with the system's reason. Opens no FIFO or device.
bool canWriteOutput(const std::string& path, std::string* why);

// The bytes written to the output `path` names (see above): standard output
// goes to `standardOutput`. `stop` (set by the SIGINT, SIGTERM and SIGHUP
// handlers) is looked at between the steps and the pieces; a stop signal
// also ends the wait for a reader of a FIFO. Blocks while a FIFO has no
// reader, as any writer of one does.
WriteResult writeOutput(const std::string& path, std::span<const std::uint8_t> bytes, std::ostream& standardOutput,
                        const std::atomic<bool>& stop, std::string* why);

// The whole-or-nothing writer of regular files. The bytes go to a new
// temporary file in the output's folder (a name nobody can guess, created
// exclusively and never through a symlink, with the mode any new file gets
// under the umask), are synced to disk, and the file is renamed over the
// output; then the folder is synced, so the new name survives a power cut
// too. Until the rename, a failure or a stop request removes the temporary
// file and leaves an existing output as it was. `path` is taken as it is
// (writeOutput has followed any link before).
WriteResult writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes,
                                const std::atomic<bool>& stop, std::string* why);

// Whether a file could be created beside `path` (tried with a temporary
// file, removed again) and `path` is no folder; else *why says why.
bool canCreateFileBeside(const std::string& path, std::string* why);

} // namespace kivo::dfutool
