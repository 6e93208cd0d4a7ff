#include "file_output.h"

#include "messages.h"

#include <cstdio>
#include <filesystem>

#include <unistd.h>

namespace kivo::dfutool {

bool WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string* why)
{
    const std::string temporary = path + ".tmp" + std::to_string(::getpid());
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        *why = messages::kCannotBeCreated;
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const bool closed = std::fclose(file) == 0;
    std::error_code error;
    if (!written || !closed) {
        std::filesystem::remove(temporary, error);
        *why = messages::kWriteFailed;
        return false;
    }
    std::filesystem::rename(temporary, path, error);
    if (error) {
        *why = error.message();
        std::filesystem::remove(temporary, error);
        return false;
    }
    return true;
}

} // namespace kivo::dfutool
