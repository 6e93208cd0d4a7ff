#include "dfulib/device_cache.h"

#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_context.h"
#include "usb/dfu_class.h"
#include "usb/interface_path.h"

#include <algorithm>

namespace kivo::dfu {

namespace {

// A string the device refuses or cannot give (any failure) is remembered as
// absent, as the device library's calls report it.
std::optional<std::string> readStringOf(usb::DeviceConnection& connection, std::uint8_t index)
{
    auto text = connection.stringDescriptor(index);
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

constexpr std::uint8_t kDescriptorInterface = 4;

// A device whose name or memory-layout strings were refused is read again
// (on the next checks, or at once for a one-shot command) before it is taken
// as it is: one stalled request on the first look must not leave it known
// with an empty name (which would match every firmware file) or without a
// mapping until it is re-plugged.
constexpr int kReadsBeforeAcceptingMissingStrings = 3;

struct CacheEntry {
    std::uint64_t attachId = 0;
    std::shared_ptr<const DeviceInfo> info; // null while strings are still missing
    int incompleteReads = 0;
};

struct Cache {
    std::mutex mutex;
    std::weak_ptr<usb::Transport> transport; // the entries belong to this one
    std::map<usb::InterfacePath, CacheEntry> entries;
};

// Whether the strings the program relies on all arrived.
bool hasEveryString(const DeviceInfo& info, const std::vector<std::uint8_t>& layoutIndexes)
{
    if (!info.cachedString(4))
        return false;
    return std::all_of(layoutIndexes.begin(), layoutIndexes.end(),
                       [&](std::uint8_t index) { return index != 0 && info.cachedString(index).has_value(); });
}

Cache& cache()
{
    return currentContext().part<Cache>();
}

// Walks the configuration descriptor for the DFU interface `interfaceNumber`:
// its alternate settings' iInterface indexes and its functional descriptor.
// Every length is checked against the buffer.
bool readConfiguration(const std::vector<std::uint8_t>& config, std::uint32_t interfaceNumber, DeviceInfo* info,
                       std::vector<std::uint8_t>* layoutIndexes)
{
    bool inDfuInterface = false;
    bool haveFunctional = false;
    std::size_t pos = 0;
    while (pos + 2 <= config.size()) {
        const std::size_t length = config[pos];
        const std::uint8_t type = config[pos + 1];
        if (length < 2 || pos + length > config.size())
            return false;
        if (type == kDescriptorInterface && length >= 9) {
            inDfuInterface = config[pos + 2] == interfaceNumber && config[pos + 5] == usb::dfu::kInterfaceClass &&
                             config[pos + 6] == usb::dfu::kInterfaceSubClass;
            if (inDfuInterface) {
                const std::uint8_t alternate = config[pos + 3];
                if (alternate >= layoutIndexes->size())
                    layoutIndexes->resize(alternate + 1u, 0);
                (*layoutIndexes)[alternate] = config[pos + 8];
            }
        } else if (type == usb::dfu::kFunctionalDescriptorType && inDfuInterface && !haveFunctional && length >= 7) {
            // DFU 1.0 descriptors stop before bcdDFUVersion; the rest stays zero.
            std::copy_n(config.begin() + static_cast<std::ptrdiff_t>(pos), std::min<std::size_t>(length, 9),
                        info->functionalDescriptor.begin());
            haveFunctional = true;
        }
        pos += length;
    }
    if (layoutIndexes->empty() || !haveFunctional)
        return false;
    info->interfaceNumber = interfaceNumber;
    info->alternateCount = static_cast<std::uint32_t>(layoutIndexes->size());
    info->functional = decodeFunctionalDescriptor(info->functionalDescriptor);
    return true;
}

std::shared_ptr<DeviceInfo> readDevice(usb::Transport& transport, const usb::DfuInterfaceInfo& listed,
                                       RefusalReason* problem, bool* complete)
{
    const auto location = usb::parseInterfacePath(listed.path);
    auto opened = location ? transport.open(listed.path)
                           : usb::UsbResult<std::unique_ptr<usb::DeviceConnection>>(usb::UsbStatus::NotFound);
    if (!opened) {
        *problem = opened.status() == usb::UsbStatus::Access     ? RefusalReason::NoAccess
                   : opened.status() == usb::UsbStatus::NotFound ? RefusalReason::Gone
                                                                 : RefusalReason::Unreadable;
        return nullptr;
    }
    const std::unique_ptr<usb::DeviceConnection> connection = std::move(*opened);
    auto info = std::make_shared<DeviceInfo>();
    info->path = usb::InterfacePath(listed.path);
    info->attachId = listed.attachId;
    const std::vector<std::uint8_t> device = connection->deviceDescriptor();
    std::vector<std::uint8_t> layoutIndexes;
    if (device.size() < 18 || device[1] != 1 ||
        !readConfiguration(connection->configDescriptor(), location->interfaceNumber, info.get(), &layoutIndexes)) {
        *problem = RefusalReason::Unreadable;
        return nullptr;
    }
    std::copy_n(device.begin(), 18, info->deviceDescriptor.begin());
    info->descriptor = decodeDeviceDescriptor(info->deviceDescriptor);

    // The strings the program asks for: the name (4), the product and the
    // memory layouts.
    auto readString = [&](std::uint8_t index) {
        if (index != 0 && !info->hasCachedString(index))
            info->storeString(index, readStringOf(*connection, index));
        return index != 0 ? info->cachedString(index) : std::nullopt;
    };
    readString(4);
    readString(info->descriptor.productIndex);
    for (std::uint8_t index : layoutIndexes)
        info->layouts.push_back(readString(index).value_or(std::string()));
    *complete = hasEveryString(*info, layoutIndexes);
    return info;
}

} // namespace

std::optional<std::string> DeviceInfo::cachedString(std::uint8_t index) const
{
    std::lock_guard lock(m_stringMutex);
    auto it = m_strings.find(index);
    return it == m_strings.end() ? std::nullopt : it->second;
}

bool DeviceInfo::hasCachedString(std::uint8_t index) const
{
    std::lock_guard lock(m_stringMutex);
    return m_strings.contains(index);
}

void DeviceInfo::storeString(std::uint8_t index, std::optional<std::string> text) const
{
    std::lock_guard lock(m_stringMutex);
    m_strings.emplace(index, std::move(text));
}

std::shared_ptr<const DeviceInfo> deviceInfo(const std::string& path, RefusalReason* why, MissingStrings missing)
{
    RefusalReason ignored = RefusalReason::Gone;
    RefusalReason* problem = why ? why : &ignored;
    std::shared_ptr<usb::Transport> transport = DFU_Transport();
    if (!transport) {
        *problem = RefusalReason::Gone;
        return nullptr;
    }
    const std::vector<usb::DfuInterfaceInfo> present = transport->enumerateDfuInterfaces();
    const usb::InterfacePath key(path);

    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.transport.lock() != transport) {
        c.entries.clear();
        c.transport = transport;
    }
    // Forget devices that left (or came back as a new attachment).
    std::erase_if(c.entries, [&](const auto& entry) {
        return std::none_of(present.begin(), present.end(), [&](const usb::DfuInterfaceInfo& p) {
            return usb::InterfacePath(p.path) == entry.first && p.attachId == entry.second.attachId;
        });
    });

    auto listed = std::find_if(present.begin(), present.end(),
                               [&](const usb::DfuInterfaceInfo& p) { return usb::InterfacePath(p.path) == key; });
    if (listed == present.end()) {
        *problem = RefusalReason::Gone;
        return nullptr;
    }
    CacheEntry& entry = c.entries[key];
    entry.attachId = listed->attachId;
    if (entry.info)
        return entry.info;
    for (;;) {
        bool complete = false;
        std::shared_ptr<DeviceInfo> info = readDevice(*transport, *listed, problem, &complete);
        if (!info)
            return nullptr;
        if (complete || ++entry.incompleteReads >= kReadsBeforeAcceptingMissingStrings) {
            entry.info = info;
            return info;
        }
        if (missing == MissingStrings::ReadAgainLater) {
            *problem = RefusalReason::Unreadable;
            return nullptr;
        }
    }
}

std::optional<std::string> deviceString(const DeviceInfo& device, std::uint8_t index)
{
    if (index == 0)
        return std::nullopt;
    if (device.hasCachedString(index))
        return device.cachedString(index);
    std::optional<std::string> text;
    if (std::shared_ptr<usb::Transport> transport = DFU_Transport()) {
        if (auto connection = transport->open(device.path.text()))
            text = readStringOf(**connection, index);
    }
    device.storeString(index, text);
    return text;
}

} // namespace kivo::dfu
