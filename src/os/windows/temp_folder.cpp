/*
 * Makes a folder with a random name in the system's temporary folder and removes it, contents
 * included, when the object dies. The constructor either stores the path of a folder it has just
 * created or throws, and after a throw no destructor runs, so only a folder made here is removed.
 */
#include "os/temp_folder.h"

#include "os/file_replace.h"
#include "os/files.h"

#include "windows_text.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace kivo::os {

namespace {

// As many names tried as mkdtemp would before giving up on taken ones.
constexpr int kNameAttempts = 100;

} // namespace

TemporaryFolder::TemporaryFolder(const std::string& prefix)
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::error_code error;
    // The generic form uses '/', which the separator test below relies on.
    const std::u8string generic = std::filesystem::temp_directory_path(error).generic_u8string();
    const std::string base(generic.begin(), generic.end());
    if (error)
        throw std::system_error(error, "cannot find the temporary folder");
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        unsigned char random[6];
        if (!randomBytes(random))
            break;
        std::string name = base;
        if (!name.empty() && name.back() != '/')
            name += '/';
        name += prefix;
        // The array's terminator is left out, so there are 36 characters: byte 200 gives index 20,
        // 'u'.
        for (unsigned char byte : random)
            name += kAlphabet[byte % (sizeof kAlphabet - 1)];
        const std::optional<std::wstring> wide = windows::wideOf(name);
        if (!wide)
            break;
        if (::CreateDirectoryW(wide->c_str(), nullptr)) {
            m_path = std::move(name);
            return;
        }
        // Only a taken name is worth another try; other errors would come back each time.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            windows::setErrnoFromLastError();
            break;
        }
    }
    throw std::system_error(errno, std::generic_category(), "cannot make a temporary folder in " + base);
}

TemporaryFolder::~TemporaryFolder()
{
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(pathOf(m_path), ignored);
}

} // namespace kivo::os
