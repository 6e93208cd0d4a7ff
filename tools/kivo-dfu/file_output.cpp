#include "file_output.h"

#include "messages.h"

#include "os/file_replace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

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
    if (!os::randomBytes(random)) {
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
            os::closeFile(m_descriptor);
        if (!m_renamed)
            os::removeFile(m_path);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // All of `bytes`, unless a write fails (errno set) or `stop` is set.
    bool write(std::span<const std::uint8_t> bytes, const std::atomic<bool>& stop)
    {
        while (!bytes.empty() && !stop.load()) {
            const std::ptrdiff_t written = os::writeSome(m_descriptor, bytes.data(), std::min(bytes.size(), kPiece));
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
        const bool synced = os::syncFile(m_descriptor);
        const int syncError = errno;
        const bool closed = os::closeFile(std::exchange(m_descriptor, -1));
        if (!synced)
            errno = syncError;
        return synced && closed;
    }
    bool renameTo(const std::string& path)
    {
        m_renamed = os::replaceFile(m_path, path);
        return m_renamed;
    }

private:
    std::string m_path;
    int m_descriptor;
    bool m_renamed = false;
};

std::string folderOf(const std::string& path)
{
    const std::filesystem::path parent = os::pathOf(path).parent_path();
    return parent.empty() ? "." : os::nameOf(parent);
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
        descriptor = os::createNewFile(*name);
    }
    if (descriptor < 0)
        *why = withReason(messages::kCannotBeCreated, errno);
    return descriptor;
}

} // namespace

bool canCreateFileBeside(const std::string& path, std::string* why)
{
    std::error_code error;
    if (std::filesystem::is_directory(os::pathOf(path), error)) {
        *why = withReason(messages::kCannotReplace, EISDIR);
        return false;
    }
    std::string name;
    const int descriptor = createTemporaryBeside(path, &name, why);
    if (descriptor < 0)
        return false;
    os::closeFile(descriptor);
    os::removeFile(name);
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
    const bool folderSynced = os::syncFolder(folderOf(path)) || errno == EINVAL;
    const int folderError = errno;
    if (!folderSynced) {
        *why = withReason(messages::kFolderNotSynced, folderError);
        return WriteResult::Failed;
    }
    return WriteResult::Written;
}

} // namespace kivo::dfutool
