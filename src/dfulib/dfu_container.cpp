/*
 * Reads and writes two kinds of .dfu file, the container with targets and elements and the plain
 * image, both closed by the same 16-byte suffix. On the way in, readWholeFile yields shared bytes,
 * parseAnyDfu picks the reader by the suffix's bcdDFU, and that reader checks sizes and CRC before
 * it hands out slices of those bytes. On the way out, the writers validate their input, lay out
 * the fields and let resealDfu compute the CRC last. Readers report trouble as nullopt with a
 * text, writers throw std::invalid_argument.
 */
#include "dfulib/dfu_container.h"

#include "dfulib/crc32.h"
#include "os/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace kivo::dfu {

namespace {

constexpr std::uint8_t kPrefixSignature[5] = {0x44, 0x66, 0x75, 0x53, 0x65};
constexpr std::uint8_t kTargetSignature[6] = {'T', 'a', 'r', 'g', 'e', 't'};
constexpr std::uint8_t kSuffixSignature[3] = {'U', 'F', 'D'};
constexpr std::uint8_t kFormatVersion = 1;
// A container's suffix carries this bcdDFU and a plain file's the one below, which is how
// parseAnyDfu tells them apart.
constexpr std::uint16_t kBcdDfu = 0x011A;
constexpr std::uint16_t kBcdPlainDfu = 0x0100;

// Little-endian. Each byte is widened before its shift, since a byte promoted to int could run
// into the sign bit when shifted by 24.
std::uint32_t readU32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint16_t readU16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putU16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::string hex(std::uint32_t v, int digits = 8)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, v);
    return text;
}

// Member order matters: the code fills this by position as vendor, product, device, while the file
// stores the three the other way round.
struct SuffixIds {
    std::uint16_t vendor = 0xFFFF;
    std::uint16_t product = 0xFFFF;
    std::uint16_t device = 0xFFFF;
};

// The suffix at the end of `bytes` (at least kDfuSuffixSize of them) with
// bcdDFU `bcd` and the CRC of every byte before the CRC; *why says what
// disagrees.
std::optional<SuffixIds> checkSuffix(std::span<const std::uint8_t> bytes, std::uint16_t bcd, std::string* why)
{
    // Offsets from here: device 0, product 2, vendor 4, bcdDFU 6, signature 8, length 11, CRC 12.
    // `why` is written without a null test, so callers pass a string of their own.
    const std::uint8_t* suffix = bytes.data() + bytes.size() - kDfuSuffixSize;
    if (suffix[11] != kDfuSuffixSize) {
        *why = "no DFU suffix: bLength is " + std::to_string(suffix[11]) + ", expected 16";
        return std::nullopt;
    }
    if (!std::equal(std::begin(kSuffixSignature), std::end(kSuffixSignature), suffix + 8)) {
        *why = "no DFU suffix: the 'U','F','D' signature is missing";
        return std::nullopt;
    }
    if (const std::uint16_t found = readU16(suffix + 6); found != bcd) {
        *why = "suffix bcdDFU is " + hex(found, 4) + ", expected " + hex(bcd, 4);
        return std::nullopt;
    }
    const std::uint32_t storedCrc = readU32(suffix + 12);
    const std::uint32_t actualCrc = dfuCrc(bytes.first(bytes.size() - 4));
    if (storedCrc != actualCrc) {
        *why = "CRC mismatch: the suffix says " + hex(storedCrc) + ", the file gives " + hex(actualCrc);
        return std::nullopt;
    }
    return SuffixIds{readU16(suffix + 4), readU16(suffix + 2), readU16(suffix)};
}

// Appends the suffix with bcdDFU `bcd` and seals it with its CRC.
void appendSuffix(std::vector<std::uint8_t>& out, const SuffixIds& ids, std::uint16_t bcd)
{
    putU16(out, ids.device);
    putU16(out, ids.product);
    putU16(out, ids.vendor);
    putU16(out, bcd);
    out.insert(out.end(), std::begin(kSuffixSignature), std::end(kSuffixSignature));
    out.push_back(static_cast<std::uint8_t>(kDfuSuffixSize));
    // Makes room for the CRC. resealDfu leaves the last four bytes out of its sum and overwrites
    // them, so the zero never counts.
    putU32(out, 0);
    resealDfu(out);
}

// Walks the bytes before the suffix; every structure is checked against
// what is really left before it is read.
class ContainerReader {
public:
    ContainerReader(const SharedBytes& bytes, std::string* why) : m_file(bytes), m_bytes(bytes.span()), m_why(why) {}

    // The suffix comes first: its CRC catches a damaged file before the counts and sizes in it are
    // used, and its start becomes m_end, the limit for what follows. From there on m_pos never
    // passes m_end, so the unsigned difference m_end - m_pos cannot wrap.
    std::optional<DfuFileModel> read()
    {
        const std::size_t size = m_bytes.size();
        if (size < kDfuPrefixSize + kDfuSuffixSize)
            return refuse("file too short for a .dfu container (" + std::to_string(size) + " bytes)");
        if (size > kDfuMaxFileSize)
            return refuse("file too large (" + std::to_string(size) + " bytes)");

        DfuFileModel model;
        std::string problem;
        const std::optional<SuffixIds> ids = checkSuffix(m_bytes, kBcdDfu, &problem);
        if (!ids)
            return refuse(std::move(problem));
        model.device = ids->device;
        model.product = ids->product;
        model.vendor = ids->vendor;

        m_end = size - kDfuSuffixSize;
        if (!std::equal(std::begin(kPrefixSignature), std::end(kPrefixSignature), m_bytes.data()))
            return refuse("bad prefix signature");
        if (m_bytes[5] != kFormatVersion)
            return refuse("prefix format version is " + std::to_string(m_bytes[5]) + ", expected 1");
        // The stored size counts the prefix but not the suffix: a 437-byte file must say 421.
        if (const std::uint32_t bodySize = readU32(m_bytes.data() + 6); bodySize != m_end)
            return refuse("prefix says the file without suffix has " + std::to_string(bodySize) + " bytes, it has " +
                          std::to_string(m_end));
        const unsigned targetCount = m_bytes[10];
        m_pos = kDfuPrefixSize;

        for (unsigned t = 0; t < targetCount; ++t) {
            std::optional<DfuTarget> target = readTarget(t, targetCount);
            if (!target)
                return std::nullopt;
            model.targets.push_back(std::move(*target));
        }
        // Without this, a target count that is too low would silently drop the rest of the file.
        if (m_pos != m_end)
            return refuse(std::to_string(m_end - m_pos) + " bytes left over after the last target");
        return model;
    }

private:
    // Consumes one target at m_pos, the fixed prefix and then its elements, and leaves m_pos at
    // the next target. Prefix offsets: signature 0, alternate 6, named flag 7, name 11, then,
    // after the 255-byte name field, the size at 266 and the element count at 270.
    std::optional<DfuTarget> readTarget(unsigned index, unsigned count)
    {
        const std::string where = "target " + std::to_string(index);
        if (m_end - m_pos < kDfuTargetPrefixSize)
            return refuse(where + " of " + std::to_string(count) + ": the file ends inside its target prefix");
        const std::uint8_t* prefix = m_bytes.data() + m_pos;
        if (!std::equal(std::begin(kTargetSignature), std::end(kTargetSignature), prefix))
            return refuse(where + ": bad target signature");
        DfuTarget target;
        target.alternate = prefix[6];
        // With the flag at 0 the name field is ignored. A name that fills all 255 bytes has no
        // terminator, so the search also stops at the field's end.
        if (readU32(prefix + 7) != 0) {
            const auto* name = reinterpret_cast<const char*>(prefix + 11);
            target.name.assign(name, std::find(name, name + kDfuMaxNameLength, '\0'));
        }
        // The size counts the elements with their headers but not this prefix, hence m_pos moves
        // on before the comparison.
        const std::uint32_t targetSize = readU32(prefix + 266);
        const std::uint32_t elementCount = readU32(prefix + 270);
        m_pos += kDfuTargetPrefixSize;
        if (targetSize > m_end - m_pos)
            return refuse(where + ": target size " + std::to_string(targetSize) + " runs past the end of the file");

        // Each element takes at least its 8-byte header out of the target's
        // bytes, so this loop ends within the file whatever the count says.
        const std::size_t targetEnd = m_pos + targetSize;
        for (std::uint32_t e = 0; e < elementCount; ++e) {
            const std::string element = where + ", element " + std::to_string(e);
            if (targetEnd - m_pos < kDfuElementHeaderSize)
                return refuse(element + ": its header runs past the end of the target");
            DataBlock block;
            block.address = readU32(m_bytes.data() + m_pos);
            const std::uint32_t dataSize = readU32(m_bytes.data() + m_pos + 4);
            m_pos += kDfuElementHeaderSize;
            // Compared with the room left rather than as m_pos + dataSize, a sum that could wrap
            // where size_t has 32 bits.
            if (dataSize > targetEnd - m_pos)
                return refuse(element + ": size " + std::to_string(dataSize) + " runs past the end of the target");
            // Summed in 64 bits so it cannot wrap. Data may end exactly at the limit: address
            // 0xFFFFFFF0 with 16 bytes passes, with 17 it is refused.
            if (std::uint64_t{block.address} + dataSize > (std::uint64_t{1} << 32))
                return refuse(element + ": data runs past the 4 GiB address space");
            block.data = m_file.slice(m_pos, dataSize);
            m_pos += dataSize;
            target.elements.push_back(std::move(block));
        }
        // The elements must use up the target exactly: a size of 30 with one 10-byte element takes
        // 18, leaves 12 and is refused.
        if (m_pos != targetEnd)
            return refuse(where + ": target size " + std::to_string(targetSize) + " but its elements take " +
                          std::to_string(targetSize - (targetEnd - m_pos)) + " bytes");
        return target;
    }

    // Returns nullopt_t rather than an optional, so that read and readTarget can both return it
    // although their results differ in type.
    std::nullopt_t refuse(std::string why)
    {
        if (m_why)
            *m_why = std::move(why);
        return std::nullopt;
    }

    // Held by reference, so the bytes must outlive the reader; parseDfu creates and uses it within
    // one expression.
    const SharedBytes& m_file; // the elements' data are slices of it
    std::span<const std::uint8_t> m_bytes;
    std::string* m_why;
    std::size_t m_pos = 0;
    std::size_t m_end = 0; // where the suffix starts
};

} // namespace

// DFU stores the CRC-32 without the customary final complement, hence the inversion here.
std::uint32_t dfuCrc(std::span<const std::uint8_t> bytes)
{
    return ~crc32Update(0, bytes);
}

// Checks the model and adds up the file size before writing a byte, so the narrowing casts further
// down lose nothing and the buffer is reserved once. One target with elements of 100 and 20 bytes
// makes 11 + 274 + 108 + 28 + 16 = 437.
std::vector<std::uint8_t> writeDfu(const DfuFileModel& model)
{
    if (model.targets.size() > 255)
        throw std::invalid_argument("a .dfu file holds at most 255 targets, got " +
                                    std::to_string(model.targets.size()));
    std::uint64_t total = kDfuPrefixSize + kDfuSuffixSize;
    for (const DfuTarget& target : model.targets) {
        if (target.name.size() > kDfuMaxNameLength)
            throw std::invalid_argument("target name longer than 255 bytes: " + target.name.substr(0, 40) + "...");
        // The reader ends a name at its first zero byte, so such a name would come back shortened.
        if (target.name.find('\0') != std::string::npos)
            throw std::invalid_argument("target name contains a zero byte");
        total += kDfuTargetPrefixSize;
        for (const DataBlock& element : target.elements)
            total += kDfuElementHeaderSize + element.data.size();
    }
    if (total >= (std::uint64_t{1} << 32))
        throw std::invalid_argument("the .dfu file would reach 4 GiB");

    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(total));
    out.insert(out.end(), std::begin(kPrefixSignature), std::end(kPrefixSignature));
    out.push_back(kFormatVersion);
    putU32(out, static_cast<std::uint32_t>(total - kDfuSuffixSize));
    out.push_back(static_cast<std::uint8_t>(model.targets.size()));

    for (const DfuTarget& target : model.targets) {
        std::uint64_t targetSize = 0;
        for (const DataBlock& element : target.elements)
            targetSize += kDfuElementHeaderSize + element.data.size();
        out.insert(out.end(), std::begin(kTargetSignature), std::end(kTargetSignature));
        out.push_back(target.alternate);
        putU32(out, target.name.empty() ? 0 : 1);
        out.insert(out.end(), target.name.begin(), target.name.end());
        out.insert(out.end(), kDfuMaxNameLength - target.name.size(), 0);
        putU32(out, static_cast<std::uint32_t>(targetSize));
        putU32(out, static_cast<std::uint32_t>(target.elements.size()));
        for (const DataBlock& element : target.elements) {
            putU32(out, element.address);
            putU32(out, static_cast<std::uint32_t>(element.data.size()));
            out.insert(out.end(), element.data.begin(), element.data.end());
        }
    }

    appendSuffix(out, {model.vendor, model.product, model.device}, kBcdDfu);
    return out;
}

std::vector<std::uint8_t> writePlainDfu(const PlainDfuFile& file)
{
    // parsePlainDfu would not take such a file back: it wants more than the bare suffix.
    if (file.image.empty())
        throw std::invalid_argument("a plain .dfu file needs at least one image byte");
    if (file.image.size() + kDfuSuffixSize >= (std::uint64_t{1} << 32))
        throw std::invalid_argument("the .dfu file would reach 4 GiB");
    std::vector<std::uint8_t> out;
    out.reserve(file.image.size() + kDfuSuffixSize);
    out.insert(out.end(), file.image.begin(), file.image.end());
    appendSuffix(out, {file.vendor, file.product, file.device}, kBcdPlainDfu);
    return out;
}

// Must run again after an edit to the bytes before the CRC, as the readers refuse a stale one.
// Just the last four bytes change, low byte first: 0x12345678 is stored as 78 56 34 12.
void resealDfu(std::vector<std::uint8_t>& bytes)
{
    if (bytes.size() < kDfuSuffixSize)
        throw std::invalid_argument("too short to hold a DFU suffix");
    const std::uint32_t crc = dfuCrc(std::span(bytes).first(bytes.size() - 4));
    for (int i = 0; i < 4; ++i)
        bytes[bytes.size() - 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
}

std::optional<DfuFileModel> parseDfu(const SharedBytes& bytes, std::string* why)
{
    return ContainerReader(bytes, why).read();
}

std::optional<PlainDfuFile> parsePlainDfu(const SharedBytes& bytes, std::string* why)
{
    std::string problem;
    auto refuse = [&](std::string text) -> std::optional<PlainDfuFile> {
        if (why)
            *why = std::move(text);
        return std::nullopt;
    };
    const std::size_t size = bytes.size();
    // The suffix alone is not enough: 17 bytes is the least, one image byte and the suffix.
    if (size <= kDfuSuffixSize)
        return refuse("file too short for a plain .dfu file (" + std::to_string(size) + " bytes)");
    if (size > kDfuMaxFileSize)
        return refuse("file too large (" + std::to_string(size) + " bytes)");
    const std::optional<SuffixIds> ids = checkSuffix(bytes.span(), kBcdPlainDfu, &problem);
    if (!ids)
        return refuse(std::move(problem));
    return PlainDfuFile{ids->vendor, ids->product, ids->device, bytes.slice(0, size - kDfuSuffixSize)};
}

// Just the plain bcdDFU selects the plain reader. Everything else, including a file too short for
// a suffix, goes to parseDfu, whose message is then the one reported.
std::optional<AnyDfuFile> parseAnyDfu(const SharedBytes& bytes, std::string* why)
{
    // bcdDFU sits 10 bytes before the end; the reader of that kind checks the rest.
    if (bytes.size() >= kDfuSuffixSize && readU16(bytes.span().data() + bytes.size() - 10) == kBcdPlainDfu) {
        if (auto plain = parsePlainDfu(bytes, why))
            return AnyDfuFile(std::move(*plain));
        return std::nullopt;
    }
    if (auto container = parseDfu(bytes, why))
        return AnyDfuFile(std::move(*container));
    return std::nullopt;
}

namespace {

struct OpenFile {
    // Opening never waits (a FIFO with no writer), and reads bytes as they are.
    explicit OpenFile(const std::string& path) : fd(os::openForReading(path)) {}
    ~OpenFile()
    {
        if (fd >= 0)
            os::closeFile(fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    const int fd;
};

// A read that retries when a signal interrupts it.
std::ptrdiff_t readSome(int fd, std::uint8_t* into, std::size_t room)
{
    std::ptrdiff_t got = 0;
    // The os:: qualifier matters: without it the call would find this function and recurse. Other
    // errors come back negative for the caller to report from errno, and 0 means the end of the
    // file.
    do
        got = os::readSome(fd, into, room);
    while (got < 0 && errno == EINTR);
    return got;
}

} // namespace

std::optional<SharedBytes> readWholeFile(const std::string& path, std::string* why)
{
    auto refuse = [&](std::string text) -> std::optional<SharedBytes> {
        if (why)
            *why = path + ": " + std::move(text);
        return std::nullopt;
    };
    const OpenFile file(path);
    if (file.fd < 0)
        return refuse(std::strerror(errno));
    // The type is checked on what was opened, so it cannot change after the check.
    os::FileKind info;
    if (!os::fileKind(file.fd, &info))
        return refuse(std::strerror(errno));
    if (!info.regular)
        return refuse("not a regular file");
    if (info.size > kDfuMaxFileSize)
        return refuse("larger than " + std::to_string(kDfuMaxFileSize) + " bytes");

    // One buffer of the file's size, filled by as few read() calls as the
    // system allows (each call has a fixed cost that smaller pieces multiply);
    // left uninitialised, since every byte that is shown was read.
    const auto size = static_cast<std::size_t>(info.size);
    std::shared_ptr<std::uint8_t[]> storage = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    std::size_t done = 0;
    while (done < size) {
        const std::ptrdiff_t got = readSome(file.fd, storage.get() + done, size - done);
        if (got < 0)
            return refuse(std::string("read error: ") + std::strerror(errno));
        // The file ended early; leaving the loop lets the size check below refuse it instead of
        // reading forever.
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    // A file that shrank or grew while it was read may mix old and new bytes.
    std::uint8_t beyond = 0;
    // Asks for one byte past the expected end: a file that grew yields 1, an unchanged one 0.
    // After a short read the probe is skipped, since done != size refuses the file anyway.
    const std::ptrdiff_t extra = done == size ? readSome(file.fd, &beyond, 1) : 0;
    if (extra < 0)
        return refuse(std::string("read error: ") + std::strerror(errno));
    if (done != size || extra != 0)
        return refuse("changed size while it was read");
    // Taken before the move below, which leaves storage null.
    const std::span<const std::uint8_t> whole(storage.get(), size);
    return SharedBytes(std::move(storage), whole);
}

} // namespace kivo::dfu
