#include "sim/sim_device.h"

#include "usb/dfu_class.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace kivo::sim {

using namespace std::chrono_literals;
namespace dfu = usb::dfu;
using usb::ControlSetup;
using usb::Micros;
using usb::UsbStatus;

SimTiming slowPollTiming()
{
    SimTiming timing;
    timing.reportedWritePoll = 104ms;
    timing.realWriteBusy = 8ms;
    timing.reportedErasePoll = 104ms;
    timing.eraseBusy = {{16 * 1024, 250ms}, {64 * 1024, 550ms}, {128 * 1024, 1000ms}};
    timing.transferFixed = 1ms;
    timing.transferPerByte = 2us;
    return timing;
}

SimConfig plainDfuConfig(std::uint32_t applicationSize, std::uint8_t attributes)
{
    SimConfig config;
    config.layouts = {};
    config.dfuVersion = 0x0110;
    config.attributes = attributes;
    config.plain = PlainDfu{};
    config.plain->applicationSize = applicationSize;
    return config;
}

namespace {

constexpr std::uint8_t kDescriptorDevice = 1;
constexpr std::uint8_t kDescriptorConfig = 2;
constexpr std::uint8_t kDescriptorString = 3;
constexpr std::uint8_t kDescriptorInterface = 4;

// String indexes: the usual three, the device name at 4 (the program reads
// it as the name its firmware files start with), then one layout string per
// alternate setting.
constexpr std::uint8_t kStringManufacturer = 1;
constexpr std::uint8_t kStringProduct = 2;
constexpr std::uint8_t kStringSerial = 3;
constexpr std::uint8_t kStringName = 4;
constexpr std::uint8_t kStringFirstLayout = 5;
// bmAttributes bit 2: back to dfuIDLE after manifestation; bit 3: the
// device detaches by itself after DETACH.
constexpr std::uint8_t kManifestationTolerant = 0x04;
constexpr std::uint8_t kWillDetach = 0x08;

constexpr std::uint8_t kReadable = 1;
constexpr std::uint8_t kErasable = 2;
constexpr std::uint8_t kWritable = 4;

// UTF-8 text as UTF-16 code units (supplementary characters as surrogate
// pairs); a malformed byte becomes U+FFFD.
std::u16string utf16From(const std::string& text)
{
    std::u16string units;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80             ? 1
                                   : (c & 0xE0) == 0xC0 ? 2
                                   : (c & 0xF0) == 0xE0 ? 3
                                   : (c & 0xF8) == 0xF0 ? 4
                                                        : 0;
        char32_t cp = length == 1 ? c : c & (0x7F >> length);
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        if (!valid || cp > 0x10FFFF) {
            units += u'\uFFFD';
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            units += static_cast<char16_t>(cp);
        }
        i += length;
    }
    return units;
}

void putLe16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::uint32_t le32(const std::uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct SimSector {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::uint8_t access = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<bool> programmed; // per byte: programmed since the last erase
    std::uint64_t erases = 0;

    void erase()
    {
        std::fill(bytes.begin(), bytes.end(), 0xFF);
        programmed.assign(bytes.size(), false);
        ++erases;
    }
};

// The device's own reading of its layout string (the firmware knows its
// memory; this is deliberately independent of the host's parser). A string
// it cannot read gives a memory without sectors: the string is still served,
// so the host's handling of malformed layouts can be tested.
std::vector<SimSector> sectorsFromLayout(const std::string& layout)
{
    std::vector<SimSector> sectors;
    auto fail = [&] { return std::vector<SimSector>{}; };
    std::size_t pos = layout.find('/');
    if (layout.empty() || layout[0] != '@' || pos == std::string::npos)
        return fail();
    std::uint64_t totalBytes = 0;
    while (pos < layout.size() && layout[pos] == '/') {
        ++pos;
        if (layout.compare(pos, 2, "0x") != 0)
            return fail();
        pos += 2;
        std::uint32_t address = 0;
        auto [p, ec] = std::from_chars(layout.data() + pos, layout.data() + layout.size(), address, 16);
        if (ec != std::errc() || p >= layout.data() + layout.size() || *p != '/')
            return fail();
        pos = static_cast<std::size_t>(p - layout.data()) + 1;
        std::uint64_t next = address;
        while (true) {
            unsigned count = 0, size = 0;
            auto [p1, e1] = std::from_chars(layout.data() + pos, layout.data() + layout.size(), count);
            if (e1 != std::errc() || p1 >= layout.data() + layout.size() || *p1 != '*')
                return fail();
            auto [p2, e2] = std::from_chars(p1 + 1, layout.data() + layout.size(), size);
            if (e2 != std::errc() || p2 + 2 > layout.data() + layout.size())
                return fail();
            std::uint64_t unit = p2[0] == 'K' ? 1024 : p2[0] == 'M' ? 1024 * 1024 : p2[0] == ' ' ? 1 : 0;
            char type = p2[1];
            if (unit == 0 || type < 'a' || type > 'g')
                return fail();
            std::uint64_t sectorSize = size * unit;
            // A simulated memory stays small enough to hold in this process.
            totalBytes += count * sectorSize;
            if (sectorSize == 0 || next + count * sectorSize > 0x100000000ull || totalBytes > 64u * 1024 * 1024)
                return fail();
            for (unsigned i = 0; i < count; ++i) {
                sectors.push_back({static_cast<std::uint32_t>(next), static_cast<std::uint32_t>(sectorSize),
                                   static_cast<std::uint8_t>(type - 'a' + 1),
                                   std::vector<std::uint8_t>(sectorSize, 0xFF), std::vector<bool>(sectorSize, false)});
                next += sectorSize;
            }
            pos = static_cast<std::size_t>(p2 + 2 - layout.data());
            if (pos < layout.size() && layout[pos] == ',') {
                ++pos;
                continue;
            }
            break;
        }
    }
    if (pos != layout.size())
        return fail();
    return sectors;
}

enum class JobKind { SetAddress, Erase, MassErase, Write };

struct Job {
    JobKind kind = JobKind::Write;
    std::uint64_t address = 0;
    std::vector<std::uint8_t> data;
    bool started = false;
    Micros startedAt{0};
    Micros busyUntil{0};
    Micros reportedUntil{0};
    // A job that goes on behind a stall: whether the next request waits for
    // it, a write's verdict (taken before any byte is programmed), how many
    // of its bytes are programmed so far, and the status it fails with
    // whatever its verdict (EarlyPoll::StallFailsJob; 0: none).
    bool holdsRequests = false;
    std::uint8_t verdict = 0;
    std::size_t applied = 0;
    std::uint8_t failsWith = 0;
    // A plain device's first block: the application area is erased first.
    bool erasesArea = false;
};

} // namespace

struct SimDevice::Impl {
    SimConfig config;
    std::shared_ptr<usb::Clock> clock;
    mutable std::mutex mutex;

    std::vector<std::vector<SimSector>> memories; // per alternate setting
    int alternate = 0;
    std::uint8_t state = dfu::kDfuIdle;
    std::uint8_t status = dfu::kOk;
    std::uint32_t pointer = 0;
    std::optional<Job> job;
    // A job that goes on behind a stalled early poll (EarlyPoll::StallFinishesJob,
    // EarlyPoll::StallKeepsWorking, EarlyPoll::StallFailsJob).
    std::optional<Job> background;
    // The failure of a job behind a stall that the device reports once the
    // error it is in has been cleared (EarlyPoll::StallFailsJob).
    std::optional<std::uint8_t> heldError;
    // The last DNLOAD data block: where it goes and its bytes, as the
    // device's buffer holds them (SimConfig::uploadsFromDownloadBuffer).
    std::uint64_t bufferAddress = 0;
    std::vector<std::uint8_t> buffer;
    // How long the host waits for the request being handled (control()).
    Micros hostTimeout = Micros::max();

    struct ActiveFault {
        SimFault fault;
        std::uint64_t requestBase = 0;
        std::uint64_t getStatusBase = 0;
    };
    std::vector<ActiveFault> faults;
    std::uint64_t requests = 0;
    std::uint64_t getStatusRequests = 0;
    std::uint64_t reprogrammedBytes = 0;
    std::uint64_t earlyPolls = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> dataBlocks; // address, length of every DNLOAD block
    bool isUnplugged = false;
    bool claimedElsewhere = false;
    std::function<void()> unplugHandler;
    std::function<void()> reenumerateHandler;
    bool reenumerateNow = false;   // a DETACH with will-detach: leave and come back in DFU mode
    usb::Micros detachDeadline{0}; // appDETACH: a reset before this switches to DFU mode
    std::function<void(const ControlSetup&, std::uint64_t)> requestHook;
    bool leaveNow = false; // the firmware starts once the request's answer is out
    std::optional<std::uint32_t> firmwareStart;

    // A plain device's transfer: the block it expects next, the bytes
    // received, whether the last block was short (only the zero-length
    // DNLOAD may follow), the image length an upload returns, the upload's
    // place, and the manifestation (its end; done once it has ended).
    std::uint16_t nextBlock = 0;
    std::uint64_t received = 0;
    bool lastBlockShort = false;
    std::uint64_t imageLength = 0;
    std::uint64_t uploaded = 0;
    std::uint16_t nextUploadBlock = 0;
    std::optional<Micros> manifestUntil;
    Micros manifestReportedUntil{0};
    bool manifested = false;
    // An image was manifested since the area was last erased: the firmware
    // a USB reset in dfuIDLE starts.
    bool firmwareValid = false;

    Impl(SimConfig c, std::shared_ptr<usb::Clock> clk) : config(std::move(c)), clock(std::move(clk))
    {
        if (config.plain) {
            const std::uint32_t size = config.plain->applicationSize;
            memories.push_back({{0, size, kReadable | kErasable | kWritable, std::vector<std::uint8_t>(size, 0xFF),
                                 std::vector<bool>(size, false)}});
            imageLength = size;
        }
        for (const auto& layout : config.plain ? std::vector<std::string>{} : config.layouts)
            memories.push_back(sectorsFromLayout(layout));
        if (memories.empty())
            memories.emplace_back(); // alternate 0 always exists, if only without memory
        state = config.dfuMode ? dfu::kDfuIdle : dfu::kAppIdle;
    }

    // ----- memory -----

    std::vector<SimSector>& memory() { return memories.at(static_cast<std::size_t>(alternate)); }

    SimSector* sectorAt(std::uint64_t address)
    {
        for (auto& s : memory())
            if (address >= s.address && address < static_cast<std::uint64_t>(s.address) + s.size)
                return &s;
        return nullptr;
    }

    // `unmapped` if a byte of the range lies outside the layout, errTARGET if
    // a sector lacks the access, else OK.
    std::uint8_t checkRange(std::uint64_t address, std::uint64_t length, std::uint8_t access,
                            std::uint8_t unmapped = dfu::kErrAddress)
    {
        std::uint64_t end = address + length;
        while (address < end) {
            SimSector* s = sectorAt(address);
            if (!s)
                return unmapped;
            if ((s->access & access) != access)
                return dfu::kErrTarget;
            address = static_cast<std::uint64_t>(s->address) + s->size;
        }
        return dfu::kOk;
    }

    // ----- faults -----

    bool rangeHits(const SimFault& f, std::uint64_t address, std::uint64_t length) const
    {
        return f.address >= address && f.address < address + length;
    }

    std::optional<std::uint8_t> faultStatusFor(std::uint64_t address, std::uint64_t length) const
    {
        for (const auto& a : faults)
            if (a.fault.kind == SimFault::Kind::StatusAtAddress && rangeHits(a.fault, address, length))
                return a.fault.status;
        return std::nullopt;
    }

    bool unplugAt(std::uint64_t address, std::uint64_t length) const
    {
        for (const auto& a : faults)
            if (a.fault.kind == SimFault::Kind::UnplugAtAddress && rangeHits(a.fault, address, length))
                return true;
        return false;
    }

    bool requestFault(SimFault::Kind kind) const
    {
        for (const auto& a : faults)
            if (a.fault.kind == kind && requests - a.requestBase == a.fault.count)
                return true;
        return false;
    }

    bool hasFault(SimFault::Kind kind) const
    {
        return std::any_of(faults.begin(), faults.end(), [&](const ActiveFault& a) { return a.fault.kind == kind; });
    }

    // The latest TakesEarlyPolls fault, else the configured behaviour.
    EarlyPoll earlyPollBehaviour() const
    {
        for (auto a = faults.rbegin(); a != faults.rend(); ++a)
            if (a->fault.kind == SimFault::Kind::TakesEarlyPolls)
                return a->fault.earlyPoll;
        return config.earlyPoll;
    }

    Micros scaledBusy(Micros real, Micros reported) const
    {
        double busy = static_cast<double>(real.count());
        for (const auto& a : faults) {
            if (a.fault.kind == SimFault::Kind::SlowDevice)
                busy *= a.fault.factor;
            if (a.fault.kind == SimFault::Kind::BusyBeyondPoll)
                busy = std::max(busy, a.fault.factor * static_cast<double>(reported.count()));
        }
        return Micros(static_cast<long long>(busy));
    }

    // ----- jobs started by DNLOAD and run by GETSTATUS -----

    Micros eraseTime(std::uint32_t sectorSize) const
    {
        const auto& table = config.timing.eraseBusy;
        if (table.empty())
            return Micros(0);
        for (const auto& e : table)
            if (sectorSize <= e.sectorSize)
                return e.busy;
        return table.back().busy;
    }

    void jobTimes(const Job& j, Micros* real, Micros* reported)
    {
        const SimTiming& t = config.timing;
        switch (j.kind) {
        case JobKind::SetAddress:
            *real = Micros(0);
            *reported = t.reportedWritePoll;
            return;
        case JobKind::Write:
            *real = t.realWriteBusy + (j.erasesArea ? config.plain->firstBlockBusy : Micros(0));
            *reported = j.erasesArea ? t.reportedErasePoll : t.reportedWritePoll;
            return;
        case JobKind::Erase: {
            SimSector* s = sectorAt(j.address);
            *real = s ? eraseTime(s->size) : Micros(0);
            *reported = t.reportedErasePoll;
            return;
        }
        case JobKind::MassErase:
            *real = Micros(0);
            for (const auto& s : memory())
                if (s.access & kErasable)
                    *real += eraseTime(s.size);
            *reported = t.reportedErasePoll;
            return;
        }
    }

    // Applies the finished job; returns its status.
    std::uint8_t completeJob(const Job& j)
    {
        switch (j.kind) {
        case JobKind::SetAddress:
            // The pointer must name a byte of this memory.
            if (!sectorAt(j.address))
                return dfu::kErrTarget;
            pointer = static_cast<std::uint32_t>(j.address);
            return dfu::kOk;
        case JobKind::MassErase:
            for (auto& s : memory())
                if (s.access & kErasable)
                    s.erase();
            return dfu::kOk;
        case JobKind::Erase: {
            SimSector* s = sectorAt(j.address);
            if (!s)
                return dfu::kErrTarget;
            if (auto st = faultStatusFor(s->address, s->size))
                return *st;
            if (!(s->access & kErasable))
                return dfu::kErrTarget;
            s->erase();
            return dfu::kOk;
        }
        case JobKind::Write: {
            if (j.erasesArea)
                eraseArea();
            const std::uint8_t verdict = writeVerdict(j);
            if (verdict == dfu::kOk)
                programBytes(j, 0, j.data.size());
            return verdict;
        }
        }
        return dfu::kErrUnknown;
    }

    // The verdict on a write, taken before any byte of it is programmed (such
    // flash checks the whole block first); counts the bytes it programs twice.
    std::uint8_t writeVerdict(const Job& j)
    {
        if (auto st = faultStatusFor(j.address, j.data.size()))
            return *st;
        // A plain device's block past its application area is out of range.
        const std::uint8_t outside = config.plain ? dfu::kErrAddress : dfu::kErrTarget;
        if (std::uint8_t st = checkRange(j.address, j.data.size(), kWritable, outside); st != dfu::kOk)
            return st;
        std::uint64_t twice = 0;
        for (std::size_t i = 0; i < j.data.size(); ++i) {
            const std::uint64_t a = j.address + i;
            const SimSector* s = sectorAt(a);
            twice += s->programmed[a - s->address] ? 1 : 0;
        }
        reprogrammedBytes += twice;
        if (twice > 0 && config.flash == FlashKind::RefusesReprogramming)
            return dfu::kErrProg;
        return dfu::kOk;
    }

    // Programs bytes [from, to) of a write whose verdict was OK.
    void programBytes(const Job& j, std::size_t from, std::size_t to)
    {
        for (std::size_t i = from; i < to; ++i) {
            const std::uint64_t a = j.address + i;
            SimSector* s = sectorAt(a);
            std::uint8_t value = j.data[i];
            for (const auto& f : faults)
                if (f.fault.kind == SimFault::Kind::CorruptByte && f.fault.address == a)
                    value = static_cast<std::uint8_t>(~value);
            // Flash programming can only clear bits.
            s->bytes[a - s->address] &= value;
            s->programmed[a - s->address] = true;
        }
    }

    // ----- a job that goes on behind a stall -----

    void moveToBackground(bool holdsRequests, bool fails = false)
    {
        Job j = *job;
        j.holdsRequests = holdsRequests;
        if (std::exchange(j.erasesArea, false))
            eraseArea();
        if (j.kind == JobKind::Write)
            j.verdict = writeVerdict(j);
        if (fails)
            j.failsWith = j.kind == JobKind::Write ? dfu::kErrWrite : dfu::kErrErase;
        background = std::move(j);
    }

    // Applies what the background job has done by now (a write programs its
    // bytes in order as time passes) and ends it once its time has come. Its
    // own result is kept: a failed job leaves the device in dfuERROR.
    void advanceBackground()
    {
        if (!background)
            return;
        Job& b = *background;
        const Micros now = clock->now();
        if (b.kind == JobKind::Write && b.verdict == dfu::kOk) {
            // A write that fails gets half way.
            const std::size_t whole = b.failsWith ? b.data.size() / 2 : b.data.size();
            std::size_t reached = whole;
            const Micros span = b.busyUntil - b.startedAt;
            if (now < b.busyUntil && span > Micros(0))
                reached = static_cast<std::size_t>(whole * (now - b.startedAt).count() / span.count());
            if (reached > b.applied) {
                programBytes(b, b.applied, reached);
                b.applied = reached;
            }
        }
        if (now < b.busyUntil)
            return;
        const std::uint8_t result = b.failsWith ? b.failsWith : b.kind == JobKind::Write ? b.verdict : completeJob(b);
        const bool holdsFailure = b.failsWith != 0 && state == dfu::kDfuError;
        background.reset();
        if (holdsFailure)
            heldError = result;
        else if (result != dfu::kOk)
            enterError(result);
    }

    void enterError(std::uint8_t result)
    {
        state = dfu::kDfuError;
        status = result;
        job.reset();
    }

    void eraseArea()
    {
        firmwareValid = false;
        for (auto& s : memory())
            s.erase();
    }

    // A plain device's manifestation ends by itself once its time has come.
    void advanceManifestation()
    {
        if (state != dfu::kManifest || !manifestUntil || clock->now() < *manifestUntil)
            return;
        manifestUntil.reset();
        manifested = true;
        firmwareValid = true;
        state = (config.attributes & kManifestationTolerant) ? dfu::kManifestSync : dfu::kManifestWaitReset;
    }

    // Leaves DFU mode: the new firmware runs (run-time mode), memory kept.
    void startFirmware(std::uint32_t address)
    {
        config.dfuMode = false;
        state = dfu::kAppIdle;
        status = dfu::kOk;
        alternate = 0;
        job.reset();
        heldError.reset();
        manifestUntil.reset();
        firmwareStart = address;
    }

    // A bootloader that did not start the firmware: back in dfuIDLE.
    void restartInDfuMode()
    {
        state = dfu::kDfuIdle;
        status = dfu::kOk;
        alternate = 0;
        job.reset();
        heldError.reset();
        manifestUntil.reset();
    }

    // Waits until the background job has ended.
    void finishBackground()
    {
        if (!background)
            return;
        const Micros wait = background->busyUntil - clock->now();
        if (wait > Micros(0))
            clock->sleepFor(wait);
        advanceBackground();
    }

    // ----- request handling -----

    UsbStatus stall()
    {
        if (config.dfuMode) {
            state = dfu::kDfuError;
            status = dfu::kErrStalledPacket;
            job.reset();
        }
        return UsbStatus::Stall;
    }

    UsbStatus reply(std::uint8_t* data, std::size_t* actual, const ControlSetup& setup,
                    const std::vector<std::uint8_t>& bytes)
    {
        std::size_t n = std::min<std::size_t>(bytes.size(), setup.length);
        if (n > 0)
            std::memcpy(data, bytes.data(), n);
        *actual = n;
        return UsbStatus::Ok;
    }

    std::vector<std::uint8_t> deviceDescriptor() const
    {
        std::vector<std::uint8_t> d = {18, kDescriptorDevice};
        putLe16(d, 0x0200);
        d.insert(d.end(), {0, 0, 0, 64});
        putLe16(d, config.vendorId);
        putLe16(d, config.productId);
        putLe16(d, config.bcdDevice);
        d.insert(d.end(),
                 {kStringManufacturer, kStringProduct, config.serial.empty() ? std::uint8_t{0} : kStringSerial, 1});
        return d;
    }

    std::vector<std::uint8_t> configDescriptor() const
    {
        std::vector<std::uint8_t> d = {9, kDescriptorConfig, 0, 0, 1, 1, 0, 0x80, 50};
        const std::size_t alternates = std::max<std::size_t>(1, config.layouts.size());
        for (std::size_t alt = 0; alt < alternates; ++alt) {
            std::uint8_t iInterface =
                alt < config.layouts.size() ? static_cast<std::uint8_t>(kStringFirstLayout + alt) : 0;
            d.insert(d.end(), {9, kDescriptorInterface, 0, static_cast<std::uint8_t>(alt), 0, dfu::kInterfaceClass,
                               dfu::kInterfaceSubClass, config.dfuMode ? dfu::kProtocolDfuMode : dfu::kProtocolRunTime,
                               iInterface});
            // The functional descriptor follows every alternate setting (each
            // carries it in its extra bytes), or only the last one.
            if (config.functionalAfterEachAlternate || alt + 1 == alternates) {
                d.insert(d.end(),
                         {dfu::kFunctionalDescriptorLength, dfu::kFunctionalDescriptorType, config.attributes});
                putLe16(d, config.detachTimeoutMs);
                putLe16(d, config.transferSize);
                putLe16(d, config.dfuVersion);
            }
        }
        d[2] = static_cast<std::uint8_t>(d.size());
        d[3] = static_cast<std::uint8_t>(d.size() >> 8);
        return d;
    }

    std::optional<std::vector<std::uint8_t>> stringDescriptor(std::uint8_t index) const
    {
        std::string text;
        if (index == 0)
            return std::vector<std::uint8_t>{4, kDescriptorString, 0x09, 0x04};
        if (index == kStringManufacturer)
            text = "KIVO";
        else if (index == kStringProduct)
            text = config.product;
        else if (index == kStringSerial && !config.serial.empty())
            text = config.serial;
        else if (index == kStringName && config.hasName)
            text = config.name;
        else if (index >= kStringFirstLayout && index - kStringFirstLayout < static_cast<int>(config.layouts.size()))
            text = config.layouts[index - kStringFirstLayout];
        else
            return std::nullopt;
        // The texts are UTF-8; bLength is one byte: at most 126 UTF-16 code units.
        std::u16string units = utf16From(text);
        units.resize(std::min<std::size_t>(units.size(), 126));
        std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(2 + 2 * units.size()), kDescriptorString};
        for (const char16_t unit : units)
            putLe16(d, unit);
        return d;
    }

    UsbStatus standardRequest(const ControlSetup& setup, std::uint8_t* data, std::size_t* actual)
    {
        const bool in = setup.requestType & 0x80;
        switch (setup.request) {
        case kGetDescriptor: {
            if (!in)
                return UsbStatus::Stall;
            std::uint8_t type = setup.value >> 8, index = setup.value & 0xFF;
            if (type == kDescriptorDevice)
                return reply(data, actual, setup, deviceDescriptor());
            if (type == kDescriptorConfig && index == 0)
                return reply(data, actual, setup, configDescriptor());
            if (type == kDescriptorString)
                if (auto s = stringDescriptor(index))
                    return reply(data, actual, setup, *s);
            return UsbStatus::Stall;
        }
        case kGetDeviceStatus: return in ? reply(data, actual, setup, {0, 0}) : UsbStatus::Stall;
        case kGetConfiguration: return in ? reply(data, actual, setup, {1}) : UsbStatus::Stall;
        case kSetConfiguration: return setup.value <= 1 ? UsbStatus::Ok : UsbStatus::Stall;
        case kGetInterface:
            return in ? reply(data, actual, setup, {static_cast<std::uint8_t>(alternate)}) : UsbStatus::Stall;
        case kSetInterface: return selectAlternate(setup.value) ? UsbStatus::Ok : UsbStatus::Stall;
        default: return UsbStatus::Stall;
        }
    }

    bool selectAlternate(int alt)
    {
        finishBackground();
        const int count = static_cast<int>(std::max<std::size_t>(1, config.layouts.size()));
        if (alt < 0 || alt >= count)
            return false;
        // Waiting for its reset, the new firmware no longer serves the DFU interface.
        if (config.dfuMode && state == dfu::kManifestWaitReset)
            return false;
        alternate = alt;
        if (config.dfuMode) {
            // Selecting a memory resets the transfer in progress.
            state = dfu::kDfuIdle;
            status = dfu::kOk;
            job.reset();
            heldError.reset();
        }
        return true;
    }

    UsbStatus getStatus(const ControlSetup& setup, std::uint8_t* data, std::size_t* actual)
    {
        ++getStatusRequests;
        Micros now = clock->now();
        Micros poll{0};
        if (state == dfu::kDnloadSync && job && !job->started) {
            Micros real{0}, reported{0};
            jobTimes(*job, &real, &reported);
            job->started = true;
            job->startedAt = now;
            job->busyUntil = now + scaledBusy(real, reported);
            job->reportedUntil = now + reported;
            state = dfu::kDnBusy;
            poll = reported;
        } else if (state == dfu::kDnBusy && job) {
            if (now < job->reportedUntil) {
                ++earlyPolls;
                if (now < job->busyUntil) {
                    switch (earlyPollBehaviour()) {
                    case EarlyPoll::Answers: break;
                    case EarlyPoll::StallDropsJob: return stall();
                    case EarlyPoll::StallFinishesJob:
                    case EarlyPoll::StallKeepsWorking:
                        // The flash work goes on whatever the USB side says.
                        moveToBackground(earlyPollBehaviour() == EarlyPoll::StallFinishesJob);
                        return stall();
                    case EarlyPoll::HoldsUntilDone:
                        if (job->busyUntil - now > hostTimeout)
                            return UsbStatus::Timeout; // the host gave up first; the job goes on
                        clock->sleepFor(job->busyUntil - now);
                        now = clock->now();
                        break;
                    case EarlyPoll::TimesOut: return UsbStatus::Timeout;
                    case EarlyPoll::StallFailsJob: moveToBackground(false, true); return stall();
                    }
                }
            }
            if (now >= job->busyUntil) {
                std::uint8_t result = completeJob(*job);
                job.reset();
                state = result == dfu::kOk ? dfu::kDnloadIdle : dfu::kDfuError;
                status = result;
            } else {
                Micros reported{0}, real{0};
                jobTimes(*job, &real, &reported);
                poll = now < job->reportedUntil ? job->reportedUntil - now : reported;
                if (now >= job->reportedUntil)
                    job->reportedUntil = now + reported;
            }
        } else if (state == dfu::kManifestSync && !config.plain) {
            // Leaving DFU mode: the firmware starts at the pointer.
            leaveNow = true;
            if (config.leavesBus == LeavesBus::DuringStatusRequest)
                return UsbStatus::NoDevice;
            state = dfu::kManifest;
        } else if (state == dfu::kManifestSync && !manifested) {
            const Micros reported = config.plain->reportedManifestPoll;
            manifestUntil = now + scaledBusy(config.plain->manifestBusy, reported);
            manifestReportedUntil = now + reported;
            state = dfu::kManifest;
            poll = reported;
        } else if (state == dfu::kManifestSync) {
            manifested = false; // a tolerant device is done and stays in DFU mode
            state = dfu::kDfuIdle;
        } else if (state == dfu::kManifest) {
            const Micros reported = config.plain->reportedManifestPoll;
            poll = now < manifestReportedUntil ? manifestReportedUntil - now : reported;
            if (now >= manifestReportedUntil)
                manifestReportedUntil = now + reported;
        }
        std::uint8_t shownState = state;
        for (const auto& a : faults)
            if (a.fault.kind == SimFault::Kind::WrongStateStatus &&
                getStatusRequests - a.getStatusBase == a.fault.count)
                shownState = dfu::kManifest;
        const auto ms = static_cast<std::uint32_t>(std::min<long long>((poll.count() + 999) / 1000, 0xFFFFFF));
        return reply(data, actual, setup,
                     {status, static_cast<std::uint8_t>(ms), static_cast<std::uint8_t>(ms >> 8),
                      static_cast<std::uint8_t>(ms >> 16), shownState, 0});
    }

    // DNLOAD: block 0 a command, blocks from 2 data; the work starts at the
    // next GETSTATUS. Zero length: leaving DFU mode (see LeavesBus).
    UsbStatus dnload(const ControlSetup& setup, const std::uint8_t* data, bool* unplugNow)
    {
        if (config.plain)
            return plainDnload(setup, data, unplugNow);
        // Setting the pointer needs no flash; anything else waits until a job
        // behind a stall has ended (and sees its result).
        const bool setsPointer =
            setup.value == dfu::kCommandBlock && setup.length == 5 && data[0] == dfu::kCmdSetAddress;
        if (!setsPointer)
            finishBackground();
        if (state != dfu::kDfuIdle && state != dfu::kDnloadIdle)
            return stall();
        if (setup.length == 0) {
            state = dfu::kManifestSync;
            job.reset();
            return UsbStatus::Ok;
        }
        if (setup.length > config.transferSize)
            return stall();
        Job j;
        if (setup.value == dfu::kCommandBlock) {
            if (data[0] == dfu::kCmdSetAddress && setup.length == 5) {
                j.kind = JobKind::SetAddress;
                j.address = le32(data + 1);
            } else if (data[0] == dfu::kCmdErase && setup.length == 5) {
                j.kind = JobKind::Erase;
                j.address = le32(data + 1);
                SimSector* s = sectorAt(j.address);
                if (s && unplugAt(s->address, s->size))
                    *unplugNow = true;
            } else if ((data[0] == dfu::kCmdErase || data[0] == dfu::kCmdReadUnprotect) && setup.length == 1) {
                j.kind = JobKind::MassErase;
            } else {
                return stall();
            }
        } else if (setup.value >= dfu::kFirstDataBlock) {
            j.kind = JobKind::Write;
            j.address = static_cast<std::uint64_t>(setup.value - dfu::kFirstDataBlock) * config.transferSize + pointer;
            j.data.assign(data, data + setup.length);
            dataBlocks.emplace_back(j.address, setup.length);
            bufferAddress = j.address;
            buffer = j.data;
            if (unplugAt(j.address, setup.length))
                *unplugNow = true;
        } else {
            return stall();
        }
        if (*unplugNow)
            return UsbStatus::NoDevice;
        job = std::move(j);
        state = dfu::kDnloadSync;
        return UsbStatus::Ok;
    }

    // Plain DFU 1.1 (see PlainDfu): blocks in order from 0, one after the
    // other from the start of the application area.
    UsbStatus plainDnload(const ControlSetup& setup, const std::uint8_t* data, bool* unplugNow)
    {
        finishBackground();
        const bool first = state == dfu::kDfuIdle;
        if (first) {
            if (setup.length == 0 || setup.value != 0)
                return stall();
        } else if (state == dfu::kDnloadIdle) {
            if (setup.length == 0) {
                imageLength = received;
                manifested = false;
                state = dfu::kManifestSync;
                return UsbStatus::Ok;
            }
            if (setup.value != nextBlock || lastBlockShort)
                return stall();
        } else {
            return stall();
        }
        if (setup.length > config.transferSize)
            return stall();
        if (first)
            received = 0;
        Job j;
        j.kind = JobKind::Write;
        j.address = received;
        j.data.assign(data, data + setup.length);
        j.erasesArea = first;
        dataBlocks.emplace_back(j.address, setup.length);
        if (unplugAt(j.address, setup.length)) {
            *unplugNow = true;
            return UsbStatus::NoDevice;
        }
        nextBlock = static_cast<std::uint16_t>(setup.value + 1);
        received += setup.length;
        lastBlockShort = setup.length < config.transferSize;
        job = std::move(j);
        state = dfu::kDnloadSync;
        return UsbStatus::Ok;
    }

    UsbStatus plainUpload(const ControlSetup& setup, std::uint8_t* data, std::size_t* actual, bool* unplugNow)
    {
        if (state == dfu::kDfuIdle && setup.value == 0)
            uploaded = 0;
        else if (state != dfu::kUploadIdle || setup.value != nextUploadBlock)
            return stall();
        if (setup.length == 0 || setup.length > config.transferSize)
            return stall();
        const SimSector& area = memory().front();
        const std::uint64_t end = std::min<std::uint64_t>(imageLength, area.size);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(setup.length, end - std::min(end, uploaded)));
        if (unplugAt(uploaded, n)) {
            *unplugNow = true;
            return UsbStatus::NoDevice;
        }
        if (auto f = faultStatusFor(uploaded, n)) {
            stall();
            status = *f;
            return UsbStatus::Stall;
        }
        for (std::size_t i = 0; i < n; ++i)
            data[i] = config.uploadConstant ? *config.uploadConstant : area.bytes[uploaded + i];
        *actual = n;
        for (const auto& a : faults)
            if (a.fault.kind == SimFault::Kind::ShortUpload && rangeHits(a.fault, uploaded, n))
                *actual = n / 2;
        uploaded += *actual;
        nextUploadBlock = static_cast<std::uint16_t>(setup.value + 1);
        // A reply shorter than asked ends the upload.
        state = *actual < setup.length ? dfu::kDfuIdle : dfu::kUploadIdle;
        return UsbStatus::Ok;
    }

    UsbStatus upload(const ControlSetup& setup, std::uint8_t* data, std::size_t* actual, bool* unplugNow)
    {
        if (config.plain)
            return plainUpload(setup, data, actual, unplugNow);
        if (state != dfu::kDfuIdle && state != dfu::kUploadIdle)
            return stall();
        if (setup.length == 0 || setup.length > config.transferSize)
            return stall();
        if (setup.value == dfu::kCommandBlock) {
            UsbStatus r =
                reply(data, actual, setup, {0x00, dfu::kCmdSetAddress, dfu::kCmdErase, dfu::kCmdReadUnprotect});
            state = *actual < setup.length ? dfu::kDfuIdle : dfu::kUploadIdle;
            return r;
        }
        if (setup.value < dfu::kFirstDataBlock)
            return stall();
        const std::uint64_t address =
            static_cast<std::uint64_t>(setup.value - dfu::kFirstDataBlock) * config.transferSize + pointer;
        if (unplugAt(address, setup.length)) {
            *unplugNow = true;
            return UsbStatus::NoDevice;
        }
        std::uint8_t st = checkRange(address, setup.length, kReadable);
        if (auto f = faultStatusFor(address, setup.length))
            st = *f;
        if (st != dfu::kOk) {
            stall();
            status = st;
            return UsbStatus::Stall;
        }
        for (std::size_t i = 0; i < setup.length; ++i) {
            const std::uint64_t at = address + i;
            SimSector* s = sectorAt(at);
            if (config.uploadsFromDownloadBuffer && at >= bufferAddress && at - bufferAddress < buffer.size())
                data[i] = buffer[at - bufferAddress];
            else
                data[i] = config.uploadConstant ? *config.uploadConstant : s->bytes[at - s->address];
        }
        *actual = setup.length;
        for (const auto& a : faults)
            if (a.fault.kind == SimFault::Kind::ShortUpload && rangeHits(a.fault, address, setup.length))
                *actual = setup.length / 2;
        // A reply shorter than asked ends the upload.
        state = *actual < setup.length ? dfu::kDfuIdle : dfu::kUploadIdle;
        return UsbStatus::Ok;
    }

    // Leaves run-time mode: the device comes back as a DFU-mode interface
    // in dfuIDLE, its memory kept.
    void switchToDfuMode()
    {
        config.dfuMode = true;
        if (config.detach.dfuModeSerial)
            config.serial = *config.detach.dfuModeSerial;
        state = dfu::kDfuIdle;
        status = dfu::kOk;
        alternate = 0;
        job.reset();
        heldError.reset();
    }

    UsbStatus classRequest(const ControlSetup& setup, std::uint8_t* data, std::size_t* actual, bool* unplugNow)
    {
        const bool in = setup.requestType & 0x80;
        if (setup.index != 0)
            return stall();
        if (!config.dfuMode) {
            // Run-time mode: only DETACH and the status requests.
            if (setup.request == dfu::kDetach && !in) {
                if (config.detach.refusesDetach)
                    return UsbStatus::Stall;
                state = dfu::kAppDetach;
                const auto window = std::min<std::uint16_t>(setup.value, config.detachTimeoutMs);
                detachDeadline = clock->now() + std::chrono::milliseconds(window);
                reenumerateNow = (config.attributes & kWillDetach) != 0;
                return config.detach.detachAnswer;
            }
            if (setup.request == dfu::kGetStatus && in)
                return reply(data, actual, setup, {dfu::kOk, 0, 0, 0, state, 0});
            if (setup.request == dfu::kGetState && in)
                return reply(data, actual, setup, {state});
            return UsbStatus::Stall;
        }
        // The new firmware waits for its reset and no longer serves DFU requests.
        if (state == dfu::kManifestWaitReset)
            return UsbStatus::Timeout;
        switch (setup.request) {
        case dfu::kDnload: return in ? stall() : dnload(setup, data, unplugNow);
        case dfu::kUpload: return in ? upload(setup, data, actual, unplugNow) : stall();
        case dfu::kGetStatus:
            return in && setup.length >= dfu::kStatusLength ? getStatus(setup, data, actual) : stall();
        case dfu::kClrStatus:
            if (in || state != dfu::kDfuError)
                return stall();
            state = dfu::kDfuIdle;
            status = dfu::kOk;
            // A failure held behind the error just cleared shows now.
            if (heldError)
                enterError(*std::exchange(heldError, std::nullopt));
            return UsbStatus::Ok;
        case dfu::kGetState:
            if (!in || state == dfu::kDnBusy)
                return stall();
            return reply(data, actual, setup, {state});
        case dfu::kAbort:
            // DFU 1.1 accepts ABORT only in these three states.
            if (in || !(state == dfu::kDfuIdle || state == dfu::kDnloadIdle || state == dfu::kUploadIdle))
                return stall();
            state = dfu::kDfuIdle;
            status = dfu::kOk;
            job.reset();
            return UsbStatus::Ok;
        default: return stall();
        }
    }

    UsbStatus handle(const ControlSetup& setup, std::uint8_t* data, std::size_t* actual, bool* unplugNow)
    {
        const UsbStatus result = carryOut(setup, data, actual, unplugNow);
        if (result != UsbStatus::NoDevice && requestFault(SimFault::Kind::AnswerLost)) {
            *actual = 0;
            return UsbStatus::Timeout;
        }
        return result;
    }

    UsbStatus carryOut(const ControlSetup& setup, std::uint8_t* data, std::size_t* actual, bool* unplugNow)
    {
        *actual = 0;
        if (isUnplugged)
            return UsbStatus::NoDevice;
        ++requests;
        for (const auto& a : faults)
            if (a.fault.kind == SimFault::Kind::UnplugAfterRequests && requests - a.requestBase > a.fault.count) {
                *unplugNow = true;
                return UsbStatus::NoDevice;
            }
        if (background && background->holdsRequests)
            finishBackground();
        // The request and its data travel over the bus first.
        const auto perByte = config.timing.transferPerByte * setup.length;
        clock->sleepFor(config.timing.transferFixed + std::chrono::duration_cast<Micros>(perByte));
        advanceBackground();
        advanceManifestation();
        if (requestFault(SimFault::Kind::TimeoutRequest))
            return UsbStatus::Timeout;
        if (requestFault(SimFault::Kind::StallRequest))
            return stall();
        const std::uint8_t type = setup.requestType & 0x60;
        if (type == 0x00)
            return standardRequest(setup, data, actual);
        if (type == 0x20 && (setup.requestType & 0x1F) == 0x01)
            return classRequest(setup, data, actual, unplugNow);
        return UsbStatus::Stall;
    }
};

SimDevice::SimDevice(SimConfig config, std::shared_ptr<usb::Clock> clock)
    : m_impl(std::make_shared<Impl>(std::move(config), std::move(clock)))
{}

const SimConfig& SimDevice::config() const
{
    return m_impl->config;
}

std::vector<std::uint8_t> SimDevice::deviceDescriptor() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->deviceDescriptor();
}

std::vector<std::uint8_t> SimDevice::configDescriptor() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->configDescriptor();
}

std::optional<std::vector<std::uint8_t>> SimDevice::stringDescriptor(std::uint8_t index) const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->stringDescriptor(index);
}

usb::UsbStatus SimDevice::control(const usb::ControlSetup& setup, std::uint8_t* data, std::size_t* actual,
                                  usb::Micros hostTimeout)
{
    std::function<void(const ControlSetup&, std::uint64_t)> hook;
    std::uint64_t number = 0;
    {
        std::lock_guard lock(m_impl->mutex);
        hook = m_impl->requestHook;
        number = m_impl->requests + 1;
    }
    if (hook)
        hook(setup, number);

    bool unplugNow = false;
    std::function<void()> onUnplug;
    std::function<void()> onReenumerate;
    UsbStatus result;
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->hostTimeout = hostTimeout;
        result = m_impl->handle(setup, data, actual, &unplugNow);
        if (unplugNow && !m_impl->isUnplugged) {
            m_impl->isUnplugged = true;
            onUnplug = m_impl->unplugHandler;
        }
        if (std::exchange(m_impl->reenumerateNow, false) && !m_impl->isUnplugged) {
            m_impl->switchToDfuMode();
            onReenumerate = m_impl->reenumerateHandler;
        }
        if (std::exchange(m_impl->leaveNow, false) && !m_impl->isUnplugged) {
            if (m_impl->config.leavesBus == LeavesBus::ComesBackInDfuMode)
                m_impl->restartInDfuMode();
            else
                m_impl->startFirmware(m_impl->pointer);
            onReenumerate = m_impl->reenumerateHandler;
        }
    }
    if (onUnplug)
        onUnplug();
    if (onReenumerate)
        onReenumerate();
    return result;
}

bool SimDevice::setAlternateSetting(int alternate)
{
    std::lock_guard lock(m_impl->mutex);
    return !m_impl->isUnplugged && m_impl->selectAlternate(alternate);
}

void SimDevice::addFault(const SimFault& fault)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults.push_back({fault, m_impl->requests, m_impl->getStatusRequests});
}

void SimDevice::clearFaults()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults.clear();
}

void SimDevice::setClaimedByAnotherProgram(bool claimed)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->claimedElsewhere = claimed;
}

bool SimDevice::claimedByAnotherProgram() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->claimedElsewhere;
}

void SimDevice::setUnplugHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->unplugHandler = std::move(handler);
}

bool SimDevice::unplugged() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->isUnplugged;
}

void SimDevice::plugBackIn()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->isUnplugged = false;
    m_impl->state = m_impl->config.dfuMode ? dfu::kDfuIdle : dfu::kAppIdle;
    m_impl->status = dfu::kOk;
    m_impl->alternate = 0;
    m_impl->job.reset();
    m_impl->background.reset();
    m_impl->heldError.reset();
    m_impl->manifestUntil.reset();
    m_impl->manifested = false;
}

void SimDevice::setReenumerateHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->reenumerateHandler = std::move(handler);
}

bool SimDevice::busReset()
{
    std::function<void()> onReenumerate;
    bool gone = false;
    {
        std::lock_guard lock(m_impl->mutex);
        Impl& d = *m_impl;
        if (d.isUnplugged)
            return false;
        d.advanceManifestation();
        if (!d.config.dfuMode && d.state == dfu::kAppDetach && d.clock->now() <= d.detachDeadline) {
            d.switchToDfuMode();
            onReenumerate = d.reenumerateHandler;
            gone = d.config.detach.resetLeavesBus;
        } else if (!d.config.dfuMode) {
            d.state = dfu::kAppIdle;
        } else if (d.state == dfu::kManifestWaitReset ||
                   (d.config.plain && d.state == dfu::kDfuIdle && d.firmwareValid)) {
            d.startFirmware(0);
            onReenumerate = d.reenumerateHandler;
        }
    }
    if (onReenumerate)
        onReenumerate();
    return !gone;
}

void SimDevice::setRequestHook(std::function<void(const usb::ControlSetup&, std::uint64_t)> hook)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->requestHook = std::move(hook);
}

std::vector<std::uint8_t> SimDevice::readMemory(std::uint32_t address, std::uint32_t length) const
{
    std::lock_guard lock(m_impl->mutex);
    std::vector<std::uint8_t> out(length, 0);
    for (const auto& s : m_impl->memories[0])
        for (std::uint64_t a = std::max<std::uint64_t>(address, s.address);
             a < std::min<std::uint64_t>(static_cast<std::uint64_t>(address) + length,
                                         static_cast<std::uint64_t>(s.address) + s.size);
             ++a)
            out[a - address] = s.bytes[a - s.address];
    return out;
}

void SimDevice::fillMemory(std::uint8_t value)
{
    std::lock_guard lock(m_impl->mutex);
    for (auto& memory : m_impl->memories)
        for (auto& s : memory) {
            std::fill(s.bytes.begin(), s.bytes.end(), value);
            s.programmed.assign(s.bytes.size(), value != 0xFF);
        }
}

std::uint64_t SimDevice::bytesProgrammedTwice() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->reprogrammedBytes;
}

std::map<std::uint32_t, std::uint64_t> SimDevice::sectorErases() const
{
    std::lock_guard lock(m_impl->mutex);
    std::map<std::uint32_t, std::uint64_t> erases;
    for (const auto& s : m_impl->memories[0])
        if (s.erases > 0)
            erases[s.address] = s.erases;
    return erases;
}

std::uint64_t SimDevice::earlyPollCount() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->earlyPolls;
}

std::uint64_t SimDevice::dataBlocksCovering(std::uint32_t address) const
{
    std::lock_guard lock(m_impl->mutex);
    return static_cast<std::uint64_t>(
        std::count_if(m_impl->dataBlocks.begin(), m_impl->dataBlocks.end(),
                      [&](const auto& b) { return address >= b.first && address < b.first + b.second; }));
}

std::uint64_t SimDevice::controlRequestCount() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

std::uint8_t SimDevice::state() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->state;
}

std::optional<std::uint32_t> SimDevice::firmwareStartedAt() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->firmwareStart;
}

int SimDevice::alternateSetting() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->alternate;
}

} // namespace kivo::sim
