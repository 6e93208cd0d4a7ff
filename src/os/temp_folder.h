// A temporary folder of the program's own.
#pragma once

#include <string>

namespace kivo::os {

// A new folder in the system's temporary folder (POSIX: TMPDIR, else /tmp;
// Windows: TMP, else TEMP, else the user's profile), named `prefix` and six
// random letters and digits, that only this user may enter (POSIX: 0700;
// Windows: the temporary folder's own permissions, which are the user's).
// It is removed with everything in it when the owner goes; the owner must
// not be in it then (Windows cannot remove a process's current folder).
class TemporaryFolder {
public:
    // Throws std::system_error when no folder can be made.
    explicit TemporaryFolder(const std::string& prefix);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    // Its UTF-8 name, with '/' between the folders on every system.
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace kivo::os
