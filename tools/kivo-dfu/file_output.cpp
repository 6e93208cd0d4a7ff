#include "file_output.h"

#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace kivo::dfutool {

namespace {

// Written in pieces so a stop request is seen within one piece.
constexpr std::size_t kPiece = std::size_t{1} << 20;
// New names tried when one exists already (another writer's, or planted).
constexpr int kNameAttempts = 16;

std::string withReason(const char* what, int error)
{
    return std::string(what) + " (" + std::strerror(error) + ")";
}

// ".kivo-dfu-" and 16 random letters and digits: a name nobody can guess,
// of a fixed length whatever the output is called.
bool temporaryName(const std::string& folder, std::string* name, std::string* why)
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[16];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        *why = withReason(messages::kCannotBeCreated, errno);
        return false;
    }
    *name = folder + "/.kivo-dfu-";
    for (unsigned char byte : random)
        *name += kAlphabet[byte % (sizeof kAlphabet - 1)];
    *name += ".tmp";
    return true;
}

// The temporary file while it is written: closed and removed when it goes,
// unless it was renamed.
class TemporaryFile {
public:
    TemporaryFile(std::string path, int descriptor) : m_path(std::move(path)), m_descriptor(descriptor) {}
    ~TemporaryFile()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
        if (!m_renamed)
            ::unlink(m_path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // All of `bytes`, unless a write fails (errno set) or `stop` is set.
    bool write(std::span<const std::uint8_t> bytes, const std::atomic<bool>& stop)
    {
        while (!bytes.empty() && !stop.load()) {
            const ssize_t written = ::write(m_descriptor, bytes.data(), std::min(bytes.size(), kPiece));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                if (written == 0)
                    errno = ENOSPC;
                return false;
            }
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        }
        return true;
    }
    // Synced to disk and closed; false (errno set) when either fails.
    bool syncAndClose()
    {
        const bool synced = ::fsync(m_descriptor) == 0;
        const int syncError = errno;
        const bool closed = ::close(std::exchange(m_descriptor, -1)) == 0;
        if (!synced)
            errno = syncError;
        return synced && closed;
    }
    bool renameTo(const std::string& path)
    {
        m_renamed = ::rename(m_path.c_str(), path.c_str()) == 0;
        return m_renamed;
    }

private:
    std::string m_path;
    int m_descriptor;
    bool m_renamed = false;
};

std::string folderOf(const std::string& path)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}

// A new temporary file in the output's folder, created exclusively; its
// descriptor, or -1 with *why (the system's reason in brackets).
int createTemporaryBeside(const std::string& path, std::string* name, std::string* why)
{
    int descriptor = -1;
    errno = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts && descriptor < 0 && errno == EEXIST; ++attempt) {
        if (!temporaryName(folderOf(path), name, why))
            return -1;
        descriptor = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (descriptor < 0)
        *why = withReason(messages::kCannotBeCreated, errno);
    return descriptor;
}

} // namespace

bool canCreateFileBeside(const std::string& path, std::string* why)
{
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        *why = withReason(messages::kCannotReplace, EISDIR);
        return false;
    }
    std::string name;
    const int descriptor = createTemporaryBeside(path, &name, why);
    if (descriptor < 0)
        return false;
    ::close(descriptor);
    ::unlink(name.c_str());
    return true;
}

WriteResult writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes,
                                const std::atomic<bool>& stop, std::string* why)
{
    if (stop.load())
        return WriteResult::Stopped;
    std::string name;
    const int descriptor = createTemporaryBeside(path, &name, why);
    if (descriptor < 0)
        return WriteResult::Failed;
    TemporaryFile temporary(name, descriptor);
    if (!temporary.write(bytes, stop) || !temporary.syncAndClose()) {
        *why = withReason(messages::kWriteFailed, errno);
        return WriteResult::Failed;
    }
    if (stop.load())
        return WriteResult::Stopped;
    if (!temporary.renameTo(path)) {
        *why = withReason(messages::kCannotReplace, errno);
        return WriteResult::Failed;
    }

    // The rename itself reaches the disk only with its folder. Some file
    // systems cannot sync a folder (EINVAL); there the rename is as safe as
    // they make it.
    const int folderDescriptor = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool folderSynced = folderDescriptor >= 0 && (::fsync(folderDescriptor) == 0 || errno == EINVAL);
    const int folderError = errno;
    if (folderDescriptor >= 0)
        ::close(folderDescriptor);
    if (!folderSynced) {
        *why = withReason(messages::kFolderNotSynced, folderError);
        return WriteResult::Failed;
    }
    return WriteResult::Written;
}

} // namespace kivo::dfutool
