/*
 * Ties a folder on disk to an object's lifetime.
 */
#include "os/temp_folder.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace kivo::os {

TemporaryFolder::TemporaryFolder(const std::string& prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    // Replaces the six X characters in place, so pattern then holds the real name.
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "cannot make a temporary folder " + pattern);
    m_path = std::move(pattern);
}

TemporaryFolder::~TemporaryFolder()
{
    // The error-code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace kivo::os
