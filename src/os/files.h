// Files as the program reads them: by UTF-8 names on every system (on
// Windows the names go to the wide-character calls, so any name works
// whatever the ANSI code page), always as bytes (no text mode), through
// descriptors that no program started later inherits.
//
// Errors: a call that fails returns -1 (or false) with errno set; on
// Windows the system's error is mapped to the nearest errno value, so
// std::strerror(errno) says why on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kivo::os {

// The std::filesystem path of a UTF-8 name, and back. (On Windows a path
// made from a narrow string is not read as UTF-8.)
std::filesystem::path pathOf(const std::string& name);
std::string nameOf(const std::filesystem::path& path);

// Opens `name` for reading. Never waits: a FIFO with no writer opens at
// once (POSIX); a folder opens too, so fileKind() can tell what it is.
// The descriptor, or -1.
int openForReading(const std::string& name);

struct FileKind {
    bool regular = false; // a regular file (not a folder, FIFO, device or console)
    std::uint64_t size = 0;
};

// What the open file is; false when that cannot be learned.
bool fileKind(int descriptor, FileKind* kind);

// Reads up to `room` bytes into `into` with one call of the system: the
// count read (0 at the end), or -1 (errno EINTR when a signal interrupted
// it, on POSIX systems).
std::ptrdiff_t readSome(int descriptor, void* into, std::size_t room);

// Closes the descriptor; false when the system reports an error (for a file
// written to: its data may be lost).
bool closeFile(int descriptor);

} // namespace kivo::os
