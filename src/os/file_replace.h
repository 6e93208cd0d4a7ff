// The system's part in writing a file whole or not at all: a new file
// created exclusively beside the target, written, synced and renamed over
// the target in one step, or removed. The order and the clean-up are the
// caller's (tools/kivo-dfu/file_output.h); these are the steps.
//
// Names are UTF-8 and descriptors are as in files.h; errors likewise:
// -1 (or false) with errno set.
#pragma once

#include "os/files.h"

#include <cstddef>
#include <span>
#include <string>

namespace kivo::os {

// Fills `bytes` from the system's random number generator (for names
// nobody can guess); false when it cannot.
bool randomBytes(std::span<unsigned char> bytes);

// Creates `name` as a new, empty file and opens it for writing: only when
// nothing has that name (else errno EEXIST, also for a symlink, which is
// never followed), as bytes, with the permissions a new file gets (POSIX:
// 0666 under the umask). The descriptor, or -1.
int createNewFile(const std::string& name);

// Opens the existing `name` (a FIFO or a device node, which an output is
// written through in place) for writing: never created, never truncated.
// On POSIX a FIFO waits here for its reader; a signal ends the wait (-1,
// errno EINTR). The descriptor, or -1.
int openInPlaceForWriting(const std::string& name);
// Whether this user may write to the existing `name` (POSIX: checked with
// the effective ids, as the open would be).
bool mayWrite(const std::string& name);
// Writes up to `size` bytes with one call of the system: the count written,
// or -1 (errno EINTR when a signal interrupted it, on POSIX systems).
std::ptrdiff_t writeSome(int descriptor, const void* data, std::size_t size);

// Blocks until the file's data and size are on the disk.
bool syncFile(int descriptor);

// Renames `from` to `to`, replacing a file named `to` in one step: a
// reader sees the old file or the new one, never neither. (Windows: the
// rename is written through to the disk before it returns.)
bool replaceFile(const std::string& from, const std::string& to);

// Removes the file `name` (never a folder).
bool removeFile(const std::string& name);

// Blocks until a rename done in `folder` is on the disk (POSIX: the folder
// is synced; errno EINVAL where its file system cannot sync a folder).
// Windows has nothing more to do after replaceFile: true.
bool syncFolder(const std::string& folder);

} // namespace kivo::os
