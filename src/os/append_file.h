// A record kept by appending to a file: lines added one write at a time
// and synced, so that what was written survives a crash or a power cut;
// and what such a record says about when and where a line was written.
//
// Names are UTF-8 and descriptors are as in files.h (closed with
// closeFile()); errors likewise: -1 (or false) with errno set.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kivo::os {

// Opens `name` for appending, creating it when missing (POSIX: 0644 under
// the umask). Every write goes to the end of the file, also when other
// programs append to it at the same time; what the file held stays. As
// bytes (no text mode), never inherited by a program started later, and
// shared: other programs may read and append while it is open. A folder
// fails (errno EISDIR); so does a missing folder on the way (ENOENT).
// Never waits: a FIFO without a reader fails at once (POSIX: ENXIO).
// A symbolic link is followed to the file it names. The descriptor, or -1.
int openForAppending(const std::string& name);

// Writes all `size` bytes of `data` to the end of the file with one call
// of the system; only when that call wrote less (or a signal interrupted
// it) is the rest written by further calls. Blocks until the system has
// taken the bytes (not until they are on the disk: syncToDisk()). False
// when a write fails or writes nothing (errno; ENOSPC for nothing); then
// some of the bytes may be in the file.
bool appendAll(int descriptor, const void* data, std::size_t size);

// Blocks until the file's data and size are on the disk (POSIX: fsync;
// Windows: FlushFileBuffers). A pipe or a terminal has no disk behind it
// and fails (POSIX: EINVAL).
bool syncToDisk(int descriptor);

// This machine's name as UTF-8 text (POSIX: gethostname; Windows: the DNS
// host name); "" when the system does not say. Never blocks.
std::string hostName();

// `when` as an ISO 8601 time in UTC to the millisecond (rounded down):
// "2026-12-18T10:13:04.123Z". "" for a time the system cannot turn into a
// date (Windows: any before 1970).
std::string utcTimestamp(std::chrono::system_clock::time_point when);

} // namespace kivo::os
