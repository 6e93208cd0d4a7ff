// Writing an output file (read's OUT.bin, make's OUT.dfu) whole or not at
// all. The bytes go to a new temporary file in the output's folder (a name
// nobody can guess, created exclusively and never through a symlink, with
// the mode any new file gets under the umask), are synced to disk, and the
// file is renamed over the output; then the folder is synced, so the new
// name survives a power cut too. Until the rename, a failure or a stop
// request removes the temporary file and leaves an existing output as it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

namespace kivo::dfutool {

enum class WriteResult {
    Written, // the output holds the bytes
    Failed,  // *why says what failed; nothing changed, unless only the folder's sync failed
             // after the rename (then the output holds the bytes, maybe not yet on disk)
    Stopped, // `stop` was set before the rename; nothing changed
};

// Whether an output could be written at `path`: its folder exists and a
// file can be created in it (tried with a temporary file, removed again),
// and the path is no folder. Else *why says why, with the system's reason.
bool canCreateFileBeside(const std::string& path, std::string* why);

// `stop` (set by the SIGINT, SIGTERM and SIGHUP handlers) is looked at between the
// steps; once the rename is done the file counts as written.
WriteResult writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes,
                                const std::atomic<bool>& stop, std::string* why);

} // namespace kivo::dfutool
