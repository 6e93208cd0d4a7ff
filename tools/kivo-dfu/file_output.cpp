#include "file_output.h"

#include "messages.h"

#include "os/file_replace.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace kivo::dfutool {

namespace {

// Written in pieces so a stop request is seen within one piece.
constexpr std::size_t kPiece = std::size_t{1} << 20;
// New names tried when one exists already (another writer's, or planted).
constexpr int kNameAttempts = 16;
// Links followed before the output counts as a loop (as the system's own bound).
constexpr int kMostLinks = 40;

// ".kivo-dfu-" and 16 random letters and digits: a name nobody can guess,
// of a fixed length whatever the output is called.
bool temporaryName(const std::string& folder, std::string* name, std::string* why)
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[16];
    if (!os::randomBytes(random)) {
        *why = messages::withReason(messages::kCannotBeCreated, errno);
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
        const std::ptrdiff_t written = os::writeSome(descriptor, bytes.data(), std::min(bytes.size(), kPiece));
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
            os::closeFile(m_descriptor);
        if (!m_renamed)
            os::removeFile(m_path);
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
        *why = messages::withReason(messages::kCannotBeCreated, errno);
    return descriptor;
}

// Where `path` leads: symbolic links followed to the first name that is no
// link (which may not exist yet: a new file is made there). nullopt, with
// *why, for a loop or a link that cannot be read.
std::optional<std::string> followLinks(const std::string& path, std::string* why)
{
    std::filesystem::path current = os::pathOf(path);
    for (int hop = 0; hop <= kMostLinks; ++hop) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, error)))
            return os::nameOf(current); // what is there (or why nothing can be) is found when it is used
        const std::filesystem::path next = std::filesystem::read_symlink(current, error);
        if (error) {
            *why = messages::withReason(messages::kCannotReplace, error.value());
            return std::nullopt;
        }
        if (next.empty()) {
            *why = messages::withReason(messages::kCannotReplace, ENOENT);
            return std::nullopt;
        }
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    *why = messages::withReason(messages::kCannotReplace, ELOOP);
    return std::nullopt;
}

// What an output that exists is, by what it names after its links.
enum class Existing { Nothing, RegularFile, Folder, WrittenThrough };

Existing existingKind(const std::string& target)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(os::pathOf(target), error);
    switch (status.type()) {
    case std::filesystem::file_type::not_found:
    case std::filesystem::file_type::none:
    case std::filesystem::file_type::unknown: return Existing::Nothing;
    case std::filesystem::file_type::directory: return Existing::Folder;
    case std::filesystem::file_type::fifo:
    case std::filesystem::file_type::character:
    case std::filesystem::file_type::block: return Existing::WrittenThrough;
    default: return Existing::RegularFile;
    }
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
        descriptor = os::openInPlaceForWriting(target);
        if (descriptor >= 0 || errno != EINTR)
            break;
    }
    if (descriptor < 0) {
        *why = messages::withReason(messages::kCannotBeOpened, errno);
        return WriteResult::Failed;
    }
    os::FileKind kind;
    if (os::fileKind(descriptor, &kind) && kind.regular) {
        os::closeFile(descriptor);
        return writeFileAtomically(target, bytes, stop, why);
    }
    bool stopped = false;
    bool written = writeAll(descriptor, bytes, stop, &stopped);
    int error = errno;
    // A device with a cache (a block device) has the bytes only once synced;
    // a FIFO or a character device has nothing to sync (EINVAL).
    if (written && !stopped && !os::syncFile(descriptor) && errno != EINVAL && errno != EROFS) {
        written = false;
        error = errno;
    }
    if (!os::closeFile(descriptor) && written && !stopped) {
        written = false;
        error = errno;
    }
    if (!written) {
        *why = messages::withReason(messages::kWriteFailed, error);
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
    case Existing::Folder: *why = messages::withReason(messages::kCannotReplace, EISDIR); return false;
    case Existing::WrittenThrough:
        if (!os::mayWrite(*target)) {
            *why = messages::withReason(messages::kCannotBeOpened, errno);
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
    case Existing::Folder: *why = messages::withReason(messages::kCannotReplace, EISDIR); return WriteResult::Failed;
    case Existing::WrittenThrough: return writeThrough(*target, bytes, stop, why);
    default: return writeFileAtomically(*target, bytes, stop, why);
    }
}

bool canCreateFileBeside(const std::string& path, std::string* why)
{
    std::error_code error;
    if (std::filesystem::is_directory(os::pathOf(path), error)) {
        *why = messages::withReason(messages::kCannotReplace, EISDIR);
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
        *why = messages::withReason(messages::kWriteFailed, errno);
        return WriteResult::Failed;
    }
    if (stop.load())
        return WriteResult::Stopped;
    if (!temporary.renameTo(path)) {
        *why = messages::withReason(messages::kCannotReplace, errno);
        return WriteResult::Failed;
    }

    // The rename itself reaches the disk only with its folder. Some file
    // systems cannot sync a folder (EINVAL); there the rename is as safe as
    // they make it.
    const bool folderSynced = os::syncFolder(folderOf(path)) || errno == EINVAL;
    const int folderError = errno;
    if (!folderSynced) {
        *why = messages::withReason(messages::kFolderNotSynced, folderError);
        return WriteResult::Failed;
    }
    return WriteResult::Written;
}

} // namespace kivo::dfutool
