#include "file_output.h"

#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::dfutool {

namespace {

// Written in pieces so a stop request is seen within one piece.
constexpr std::size_t kPiece = std::size_t{1} << 20;
// New names tried when one exists already (another writer's, or planted).
constexpr int kNameAttempts = 16;
// Links followed before the output counts as a loop (as the system's own bound).
constexpr int kMostLinks = 40;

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

// All of `bytes` to `descriptor`, unless a write fails (errno set, false) or
// `stop` is set (true, with *stopped set).
bool writeAll(int descriptor, std::span<const std::uint8_t> bytes, const std::atomic<bool>& stop, bool* stopped)
{
    while (!bytes.empty()) {
        if (stop.load()) {
            *stopped = true;
            return true;
        }
        const ssize_t written = ::write(descriptor, bytes.data(), std::min(bytes.size(), kPiece));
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
        bool stopped = false;
        return writeAll(m_descriptor, bytes, stop, &stopped);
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

// Where `path` leads: symbolic links followed to the first name that is no
// link (which may not exist yet: a new file is made there). nullopt, with
// *why, for a loop or a link that cannot be read.
std::optional<std::string> followLinks(const std::string& path, std::string* why)
{
    std::string current = path;
    for (int hop = 0; hop <= kMostLinks; ++hop) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return current; // what is there (or why nothing can be) is found when it is used
        std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 256);
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
            *why = withReason(messages::kCannotReplace, length < 0 ? errno : ENAMETOOLONG);
            return std::nullopt;
        }
        const std::string next(target.data(), static_cast<std::size_t>(length));
        if (next.empty()) {
            *why = withReason(messages::kCannotReplace, ENOENT);
            return std::nullopt;
        }
        current = next.front() == '/' ? next : folderOf(current) + "/" + next;
    }
    *why = withReason(messages::kCannotReplace, ELOOP);
    return std::nullopt;
}

// What an output that exists is, by what it names after its links.
enum class Existing { Nothing, RegularFile, Folder, WrittenThrough };

Existing existingKind(const std::string& target)
{
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0)
        return Existing::Nothing;
    if (S_ISDIR(info.st_mode))
        return Existing::Folder;
    if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        return Existing::WrittenThrough;
    return Existing::RegularFile;
}

// The bytes through an existing FIFO or device node, in place. Falls back to
// the whole-file writer when what was opened is a regular file after all
// (the name was replaced since it was looked at).
WriteResult writeThrough(const std::string& target, std::span<const std::uint8_t> bytes, const std::atomic<bool>& stop,
                         std::string* why)
{
    int descriptor = -1;
    for (;;) {
        if (stop.load())
            return WriteResult::Stopped;
        // No O_CREAT: a node that went away is not made into a file. A FIFO
        // waits here for its reader; a stop signal ends the wait (EINTR).
        descriptor = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (descriptor >= 0 || errno != EINTR)
            break;
    }
    if (descriptor < 0) {
        *why = withReason(messages::kCannotBeOpened, errno);
        return WriteResult::Failed;
    }
    struct stat info {};
    if (::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
        ::close(descriptor);
        return writeFileAtomically(target, bytes, stop, why);
    }
    bool stopped = false;
    bool written = writeAll(descriptor, bytes, stop, &stopped);
    int error = errno;
    // A device with a cache (a block device) has the bytes only once synced;
    // a FIFO or a character device has nothing to sync (EINVAL).
    if (written && !stopped && ::fsync(descriptor) != 0 && errno != EINVAL && errno != EROFS) {
        written = false;
        error = errno;
    }
    if (::close(descriptor) != 0 && written && !stopped) {
        written = false;
        error = errno;
    }
    if (!written) {
        *why = withReason(messages::kWriteFailed, error);
        return WriteResult::Failed;
    }
    return stopped ? WriteResult::Stopped : WriteResult::Written;
}

WriteResult writeToStream(std::ostream& stream, std::span<const std::uint8_t> bytes, const std::atomic<bool>& stop,
                          std::string* why)
{
    while (!bytes.empty() && stream) {
        if (stop.load())
            return WriteResult::Stopped;
        const std::size_t piece = std::min(bytes.size(), kPiece);
        stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(piece));
        bytes = bytes.subspan(piece);
    }
    if (!stream.flush()) {
        *why = messages::kWriteFailed;
        return WriteResult::Failed;
    }
    return WriteResult::Written;
}

} // namespace

bool isStandardOutput(const std::string& path)
{
    return path == kStandardOutputName;
}

bool canWriteOutput(const std::string& path, std::string* why)
{
    if (isStandardOutput(path))
        return true;
    const std::optional<std::string> target = followLinks(path, why);
    if (!target)
        return false;
    switch (existingKind(*target)) {
    case Existing::Folder: *why = withReason(messages::kCannotReplace, EISDIR); return false;
    case Existing::WrittenThrough:
        if (::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) {
            *why = withReason(messages::kCannotBeOpened, errno);
            return false;
        }
        return true;
    default: return canCreateFileBeside(*target, why);
    }
}

WriteResult writeOutput(const std::string& path, std::span<const std::uint8_t> bytes, std::ostream& standardOutput,
                        const std::atomic<bool>& stop, std::string* why)
{
    if (isStandardOutput(path))
        return writeToStream(standardOutput, bytes, stop, why);
    const std::optional<std::string> target = followLinks(path, why);
    if (!target)
        return WriteResult::Failed;
    switch (existingKind(*target)) {
    case Existing::Folder: *why = withReason(messages::kCannotReplace, EISDIR); return WriteResult::Failed;
    case Existing::WrittenThrough: return writeThrough(*target, bytes, stop, why);
    default: return writeFileAtomically(*target, bytes, stop, why);
    }
}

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
