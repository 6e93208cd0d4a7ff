/*
 * Finds DFU interfaces through libusb, opens connections to them and reports arrivals and
 * removals. Each transport has one worker thread, which either runs libusb's event loop or
 * compares device lists, and which calls the hotplug handler; enumeration, opening and transfers
 * run on the caller's thread. Enumeration remembers each device by its libusb pointer, so a device
 * is examined once while it stays listed. Opening works from the path alone: it looks for the
 * device at that place afresh and copies its descriptors into the connection. Transport and
 * connections share the libusb context, which ends with the last of them.
 */
#include "usb/libusb_transport.h"

#include "os/usb_reset.h"
#include "usb/dfu_class.h"
#include "usb/interface_path.h"
#include "usb/libusb_errors.h"
#include "usb/libusb_list_polling.h"
#include "usb/string_descriptor.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace kivo::usb {

UsbStatus toUsbStatus(int rc, const char* what)
{
    switch (rc) {
    case LIBUSB_SUCCESS: return UsbStatus::Ok;
    case LIBUSB_ERROR_PIPE: return UsbStatus::Stall;
    case LIBUSB_ERROR_TIMEOUT: return UsbStatus::Timeout;
    case LIBUSB_ERROR_NO_DEVICE: return UsbStatus::NoDevice;
    case LIBUSB_ERROR_NOT_FOUND: return UsbStatus::NotFound;
    case LIBUSB_ERROR_ACCESS: return UsbStatus::Access;
    case LIBUSB_ERROR_BUSY: return UsbStatus::Busy;
    case LIBUSB_ERROR_NOT_SUPPORTED: return UsbStatus::Unsupported;
    default:
        std::fprintf(stderr, "kivo usb: %s failed: %s (%d)\n", what, libusb_error_name(rc), rc);
        return UsbStatus::Error;
    }
}

namespace {

using namespace std::chrono_literals;

// The longest description the dialog keeps.
constexpr std::size_t kMaxDescriptionBytes = 252;
// Bound on the one string read that names a device when the system holds no name.
constexpr unsigned kProductReadTimeoutMs = 500;
// Bound on string descriptor reads of an open connection.
constexpr unsigned kStringReadTimeoutMs = 1000;
// The event thread wakes at least this often to see whether it must stop.
constexpr auto kEventWait = 100ms;
// An event loop round that returns sooner than this found nothing to wait on
// (the emulated usbfs nodes of the tests always poll ready): rest a little
// rather than spin.
constexpr auto kBusyRound = 2ms;
constexpr auto kRestAfterBusyRound = 10ms;
// Without hotplug support, successive device lists are compared this often.
constexpr auto kListPollInterval = 500ms;

// libusb takes 0 as "wait forever": every wait here is at least 1 ms.
unsigned toTimeoutMs(Micros timeout)
{
    // Rounds up, so 1000 microseconds give 1 ms and 1001 give 2. Zero and negative timeouts become
    // 1, and a very long one stops at UINT_MAX instead of wrapping in the cast.
    const long long ms = (timeout.count() + 999) / 1000;
    return static_cast<unsigned>(std::clamp<long long>(ms, 1, UINT_MAX));
}

// Cuts text to at most `limit` bytes without splitting a UTF-8 sequence.
std::string truncateUtf8(std::string text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    // text[end] is the first byte to be cut off. If it continues a character, end moves back to
    // that character's first byte and the whole character goes. With a limit of 252 and a two-byte
    // character at offsets 251 and 252, 251 bytes remain.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

struct ConfigDeleter {
    void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};
using ConfigPtr = std::unique_ptr<libusb_config_descriptor, ConfigDeleter>;

// The active configuration from libusb's cached copy (no bus traffic on Linux).
ConfigPtr activeConfig(libusb_device* device)
{
    libusb_config_descriptor* config = nullptr;
    // An unconfigured device has no active configuration. The null result makes dfuInterfacesOf
    // find nothing and openDevice fail.
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS)
        return nullptr;
    return ConfigPtr(config);
}

void appendBytes(std::vector<std::uint8_t>& out, const unsigned char* bytes, int length)
{
    // A descriptor without extra bytes has a null pointer and length 0 here, which adds nothing.
    if (bytes != nullptr && length > 0)
        out.insert(out.end(), bytes, bytes + length);
}

void appendWord(std::vector<std::uint8_t>& out, std::uint16_t word)
{
    // USB sends words low byte first: 0x0110 becomes 10 01.
    out.push_back(static_cast<std::uint8_t>(word & 0xFF));
    out.push_back(static_cast<std::uint8_t>(word >> 8));
}

// The configuration descriptor as the device sent it, rebuilt from libusb's
// parsed copy: each descriptor followed by the class descriptors that
// followed it on the wire (libusb keeps them as "extra").
std::vector<std::uint8_t> rawConfigDescriptor(const libusb_config_descriptor& config)
{
    std::vector<std::uint8_t> raw;
    raw.push_back(LIBUSB_DT_CONFIG_SIZE);
    raw.push_back(LIBUSB_DT_CONFIG);
    appendWord(raw, config.wTotalLength);
    raw.push_back(config.bNumInterfaces);
    raw.push_back(config.bConfigurationValue);
    raw.push_back(config.iConfiguration);
    raw.push_back(config.bmAttributes);
    raw.push_back(config.MaxPower);
    appendBytes(raw, config.extra, config.extra_length);
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            raw.insert(raw.end(), {LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, alt.bInterfaceNumber,
                                   alt.bAlternateSetting, alt.bNumEndpoints, alt.bInterfaceClass,
                                   alt.bInterfaceSubClass, alt.bInterfaceProtocol, alt.iInterface});
            // Class descriptors such as the DFU functional descriptor are found here. They may
            // follow any one of the alternate settings, so the extra bytes of each are kept, in
            // their place behind it.
            appendBytes(raw, alt.extra, alt.extra_length);
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = alt.endpoint[e];
                // Only the 9-byte endpoint descriptor has the two audio fields. The length byte
                // written must match the bytes that follow it, or a reader stepping from
                // descriptor to descriptor would lose its place.
                const bool audio = endpoint.bLength >= LIBUSB_DT_ENDPOINT_AUDIO_SIZE;
                raw.push_back(audio ? LIBUSB_DT_ENDPOINT_AUDIO_SIZE : LIBUSB_DT_ENDPOINT_SIZE);
                raw.push_back(LIBUSB_DT_ENDPOINT);
                raw.push_back(endpoint.bEndpointAddress);
                raw.push_back(endpoint.bmAttributes);
                appendWord(raw, endpoint.wMaxPacketSize);
                raw.push_back(endpoint.bInterval);
                if (audio) {
                    raw.push_back(endpoint.bRefresh);
                    raw.push_back(endpoint.bSynchAddress);
                }
                appendBytes(raw, endpoint.extra, endpoint.extra_length);
            }
        }
    }
    return raw;
}

std::vector<std::uint8_t> rawDeviceDescriptor(const libusb_device_descriptor& d)
{
    // libusb holds the word fields in the machine's byte order, so the struct cannot simply be
    // copied: the 18 bytes are put together again in wire order.
    std::vector<std::uint8_t> raw{LIBUSB_DT_DEVICE_SIZE, LIBUSB_DT_DEVICE};
    appendWord(raw, d.bcdUSB);
    raw.insert(raw.end(), {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
    appendWord(raw, d.idVendor);
    appendWord(raw, d.idProduct);
    appendWord(raw, d.bcdDevice);
    raw.insert(raw.end(), {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});
    return raw;
}

// Where a device is plugged in, not which device it is: another device in the same port has an
// equal Place. A path holds the same bus and ports, which is how open() gets from a path to a
// device.
struct Place {
    std::uint8_t bus = 0;
    std::vector<std::uint8_t> ports;
    bool operator==(const Place&) const = default;
};

Place placeOf(libusb_device* device)
{
    // USB allows a chain of at most seven ports, so eight entries are enough. A root hub gives a
    // count of 0 and an error a negative one; both leave the ports empty, and dfuInterfacesOf then
    // skips the device.
    std::uint8_t ports[8] = {};
    const int count = libusb_get_port_numbers(device, ports, sizeof ports);
    Place place{libusb_get_bus_number(device), {}};
    if (count > 0)
        place.ports.assign(ports, ports + count);
    return place;
}

// The DFU-class interfaces of a device's active configuration, each once
// whatever its number of alternate settings.
std::vector<InterfaceLocation> dfuInterfacesOf(libusb_device* device)
{
    std::vector<InterfaceLocation> found;
    const ConfigPtr config = activeConfig(device);
    if (!config)
        return found;
    const Place place = placeOf(device);
    if (place.ports.empty())
        return found; // a root hub
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            if (alt.bInterfaceClass != dfu::kInterfaceClass || alt.bInterfaceSubClass != dfu::kInterfaceSubClass)
                continue;
            if (alt.bInterfaceProtocol != dfu::kProtocolDfuMode && alt.bInterfaceProtocol != dfu::kProtocolRunTime)
                continue;
            found.push_back({place.bus, place.ports, config->bConfigurationValue, alt.bInterfaceNumber,
                             alt.bInterfaceProtocol == dfu::kProtocolDfuMode});
            // The alternate settings of a DFU interface usually stand for memory regions and share
            // one interface number. Going on would add the same path once more for each of them;
            // the first DFU alternate also decides the mode.
            break;
        }
    }
    return found;
}

// The product name the kernel read when the device arrived (Linux sysfs).
std::optional<std::string> systemProductName(const Place& place)
{
#ifdef __linux__
    std::string name = "/sys/bus/usb/devices/" + std::to_string(place.bus) + "-";
    for (std::size_t i = 0; i < place.ports.size(); ++i)
        name += (i ? "." : "") + std::to_string(place.ports[i]);
    std::ifstream file(name + "/product", std::ios::binary);
    if (!file)
        return std::nullopt;
    // One byte more than the limit, so a name that is too long still shows as too long and
    // truncateUtf8 can cut it between characters. Reading just 252 bytes could end inside a
    // character unnoticed.
    std::string text(kMaxDescriptionBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    // sysfs ends the name with a line feed. A name with nothing else in it counts as none, so
    // describeDevice goes on to its next source.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    if (!text.empty())
        return text;
#else
    (void)place;
#endif
    return std::nullopt;
}

// Reads string descriptor `index` in the device's first language.
UsbResult<std::string> readString(libusb_device_handle* handle, std::uint8_t index, std::uint16_t language,
                                  unsigned timeoutMs)
{
    unsigned char buffer[255];
    // The request value has the descriptor type in its high byte and the index in its low one:
    // string 2 is 0x0302. The length byte of a descriptor cannot exceed 255, so the buffer holds
    // the longest one.
    const int rc = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                           static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | index), language,
                                           buffer, sizeof buffer, timeoutMs);
    if (rc < 0)
        return toUsbStatus(rc, "reading a string descriptor");
    if (auto text = decodeStringDescriptor(buffer, static_cast<std::size_t>(rc)))
        return std::move(*text);
    return UsbStatus::NotFound;
}

UsbResult<std::uint16_t> readFirstLanguage(libusb_device_handle* handle, unsigned timeoutMs)
{
    unsigned char buffer[255];
    // String index 0 with language 0 asks for the list of languages the device has, not for a
    // text.
    const int rc = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                           LIBUSB_DT_STRING << 8, 0, buffer, sizeof buffer, timeoutMs);
    if (rc < 0)
        return toUsbStatus(rc, "reading the language list");
    if (auto language = firstLanguageId(buffer, static_cast<std::size_t>(rc)))
        return *language;
    return UsbStatus::NotFound;
}

// What the interface list shows for a device: the system's product name, else
// its iProduct string, else a generic text with VID:PID.
std::string describeDevice(libusb_device* device)
{
    // Tried first because it needs neither bus traffic nor the right to open the device.
    if (auto name = systemProductName(placeOf(device)))
        return truncateUtf8(*name, kMaxDescriptionBytes);
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    libusb_device_handle* handle = nullptr;
    // An iProduct of 0 means that the device has no product string. Failing to open the device is
    // not an error here, since a user without access should still see it listed; the generic text
    // below then names it.
    if (descriptor.iProduct != 0 && libusb_open(device, &handle) == LIBUSB_SUCCESS) {
        std::string product;
        if (auto language = readFirstLanguage(handle, kProductReadTimeoutMs))
            if (auto text = readString(handle, descriptor.iProduct, *language, kProductReadTimeoutMs))
                product = std::move(*text);
        libusb_close(handle);
        if (!product.empty())
            return truncateUtf8(product, kMaxDescriptionBytes);
    }
    char generic[40];
    // For example, vendor 0x1234 and product 0x000A give "USB DFU device 1234:000A", 24 characters
    // and the final zero.
    std::snprintf(generic, sizeof generic, "USB DFU device %04X:%04X", descriptor.idVendor, descriptor.idProduct);
    return generic;
}

// Owns the libusb context; connections keep it alive after the transport goes.
struct Context {
    libusb_context* ctx = nullptr;
    ~Context()
    {
        // ctx is null when libusb_init failed. libusb takes a null context as its default one,
        // which is not this object's to end.
        if (ctx)
            libusb_exit(ctx);
    }
};

// The current device list, each device referenced until the list is dropped.
class DeviceList {
public:
    explicit DeviceList(libusb_context* ctx)
    {
        // On an error the count is negative and m_list stays null, so begin() equals end() and a
        // loop over the list does nothing.
        const ssize_t count = libusb_get_device_list(ctx, &m_list);
        m_count = count > 0 ? static_cast<std::size_t>(count) : 0;
    }
    ~DeviceList()
    {
        // The 1 also drops the list's reference to each device. Code that keeps a device longer
        // than the list must take its own reference while the list still exists.
        if (m_list)
            libusb_free_device_list(m_list, 1);
    }
    // A copy would free the same list a second time.
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    libusb_device** begin() const { return m_list; }
    libusb_device** end() const { return m_list + m_count; }

private:
    libusb_device** m_list = nullptr;
    std::size_t m_count = 0;
};

// An open device, which owns its libusb handle from construction on. The descriptors are copies
// made at opening, so returning them takes no transfer. control() does not take m_mutex, so a
// string read waiting on another thread does not hold it up at this level.
class LibusbConnection : public DeviceConnection {
public:
    LibusbConnection(std::shared_ptr<Context> context, libusb_device_handle* handle, std::vector<std::uint8_t> device,
                     std::vector<std::uint8_t> config)
        : m_context(std::move(context)), m_handle(handle), m_device(std::move(device)), m_config(std::move(config))
    {}

    ~LibusbConnection() override
    {
        // The interfaces are released while the handle is still open. With automatic driver
        // detaching on, the release also lets the kernel driver have its interface back. m_context
        // is destroyed only after this body, so the handle is closed before libusb can be shut
        // down.
        for (int number : m_claimed)
            libusb_release_interface(m_handle, number);
        libusb_close(m_handle);
    }

    std::vector<std::uint8_t> deviceDescriptor() override { return m_device; }
    std::vector<std::uint8_t> configDescriptor() override { return m_config; }

    UsbResult<std::string> stringDescriptor(std::uint8_t index) override
    {
        if (index == 0)
            return UsbStatus::NotFound; // the language list, not a string
        // Held during the transfers too, so a claim or a second string read on another thread may
        // wait for two timeouts of 1000 ms: one for the language list and one for the string.
        std::lock_guard lock(m_mutex);
        if (!m_language) {
            auto language = readFirstLanguage(m_handle, kStringReadTimeoutMs);
            if (!language)
                return language.status();
            // Only a successful read is remembered; after a failure the next call asks the device
            // again.
            m_language = *language;
        }
        return readString(m_handle, index, *m_language, kStringReadTimeoutMs);
    }

    UsbResult<void> claimInterface(int interfaceNumber) override
    {
        std::lock_guard lock(m_mutex);
        const int rc = libusb_claim_interface(m_handle, interfaceNumber);
        if (rc != LIBUSB_SUCCESS)
            return toUsbStatus(rc, "claiming an interface");
        // libusb accepts a repeated claim of an interface this handle already holds. It is noted
        // once, so the destructor releases it once.
        if (std::find(m_claimed.begin(), m_claimed.end(), interfaceNumber) == m_claimed.end())
            m_claimed.push_back(interfaceNumber);
        return {};
    }

    UsbResult<void> resetDevice() override
    {
        // NOT_FOUND: the device came back as another device, as a detach wants.
        const int rc = libusb_reset_device(m_handle);
        // After NOT_FOUND the handle is of no more use: the caller has to drop this connection and
        // open the device anew under its new path.
        if (rc == LIBUSB_SUCCESS || rc == LIBUSB_ERROR_NOT_FOUND)
            return {};
        return toUsbStatus(rc, "resetting the device");
    }

    UsbResult<void> setAlternateSetting(int interfaceNumber, int alternate) override
    {
        // libusb demands that the interface has been claimed through this handle first, so
        // claimInterface must come before this call.
        const int rc = libusb_set_interface_alt_setting(m_handle, interfaceNumber, alternate);
        if (rc != LIBUSB_SUCCESS)
            return toUsbStatus(rc, "selecting an alternate setting");
        return {};
    }

    UsbResult<std::size_t> control(const ControlSetup& setup, std::uint8_t* data, Micros timeout) override
    {
        // A request without a data stage has length 0 and may pass null. With a length, libusb
        // would use the pointer, so null is refused before the call.
        if (setup.length > 0 && data == nullptr)
            return UsbStatus::Error;
        const int rc = libusb_control_transfer(m_handle, setup.requestType, setup.request, setup.value, setup.index,
                                               data, setup.length, toTimeoutMs(timeout));
        if (rc < 0)
            return toUsbStatus(rc, "a control transfer");
        // The number of bytes really moved, which is below setup.length when the device answers
        // with less.
        return static_cast<std::size_t>(rc);
    }

private:
    std::shared_ptr<Context> m_context;
    libusb_device_handle* m_handle;
    const std::vector<std::uint8_t> m_device;
    const std::vector<std::uint8_t> m_config;
    std::mutex m_mutex; // guards m_language and m_claimed
    std::optional<std::uint16_t> m_language;
    std::vector<int> m_claimed;
};

// The stop flag, the device cache, the event queue and the handler each have their own mutex. A
// handler can therefore call enumerateDfuInterfaces() or open() from the worker thread without
// blocking itself. It must not destroy the transport, though: the destructor joins the thread the
// handler runs on.
class LibusbTransport : public Transport {
public:
    enum class Notices { LibusbHotplug, ListPolling };

    LibusbTransport(std::shared_ptr<Context> context, Notices notices) : m_context(std::move(context))
    {
        libusb_context* ctx = m_context->ctx;
        if (notices == Notices::LibusbHotplug && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
            // Without the enumerate flag, devices attached before this point give no arrival
            // event; enumerateDfuInterfaces finds those.
            const int rc = libusb_hotplug_register_callback(
                ctx,
                static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                  LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                &LibusbTransport::onHotplug, this, &m_callback);
            // When registering fails, the flag stays false and the transport polls lists, just as
            // on a system without hotplug support.
            m_hasHotplug = rc == LIBUSB_SUCCESS;
        }
        if (m_hasHotplug) {
            m_thread = std::thread([this] { runEventLoop(); });
        } else {
            // Done before the thread starts: devices attached now are then not reported as
            // arrivals by the first round, and m_lastListed is not used by two threads at once.
            rememberListedDevices();
            m_thread = std::thread([this] { runListPolling(); });
        }
    }

    ~LibusbTransport() override
    {
        {
            // Set under the mutex the worker waits with, so the worker cannot check the flag, miss
            // the change and then sleep through the notification.
            std::lock_guard lock(m_stopMutex);
            m_stop = true;
        }
        m_stopWake.notify_all();
        if (m_hasHotplug)
            libusb_hotplug_deregister_callback(m_context->ctx, m_callback); // also wakes the event loop
        // The references below may be dropped only after the join, since the worker still uses
        // m_pending and m_lastListed until it ends.
        m_thread.join();
        for (auto& [device, known] : m_known)
            libusb_unref_device(device);
        for (auto& pending : m_pending)
            libusb_unref_device(pending.device);
        for (libusb_device* device : m_lastListed)
            libusb_unref_device(device);
    }

    std::vector<DfuInterfaceInfo> enumerateDfuInterfaces() override
    {
        DeviceList list(m_context->ctx);
        std::vector<DfuInterfaceInfo> result;
        // Held for the whole walk, even while learn() waits for a string from a device, so two
        // callers cannot both learn the same new device.
        std::lock_guard lock(m_cacheMutex);
        std::map<libusb_device*, KnownDevice> stillThere;
        for (libusb_device* device : list) {
            auto it = m_known.find(device);
            if (it == m_known.end()) {
                // The reference keeps the device object alive and thus its address from being used
                // again. A pointer found in m_known is therefore still the device that was
                // learned, and its entry can be used without asking again.
                it = m_known.emplace(libusb_ref_device(device), learn(device)).first;
            }
            for (const auto& interface : it->second.interfaces)
                result.push_back(interface);
            // The entry moves over together with its reference. What is left in m_known after the
            // loop was not in the list: those devices are gone, and their references are dropped.
            stillThere.insert(m_known.extract(it));
        }
        for (auto& [device, known] : m_known)
            libusb_unref_device(device);
        m_known = std::move(stillThere);
        // The order then depends on the paths alone, not on how libusb happens to list the
        // devices.
        std::sort(result.begin(), result.end(),
                  [](const DfuInterfaceInfo& a, const DfuInterfaceInfo& b) { return a.path < b.path; });
        return result;
    }

    UsbResult<std::unique_ptr<DeviceConnection>> open(const std::string& path) override
    {
        const auto wanted = parseInterfacePath(path);
        if (!wanted)
            return UsbStatus::NotFound;
        DeviceList list(m_context->ctx);
        for (libusb_device* device : list) {
            if (!(placeOf(device) == Place{wanted->bus, wanted->ports}))
                continue;
            // The device at this place may have changed since the path was made. After a detach
            // the same port can hold a DFU-mode interface while the path still names a run-time
            // one; the answer is then NotFound, not a connection in the wrong mode.
            const auto interfaces = dfuInterfacesOf(device);
            const bool offered = std::any_of(interfaces.begin(), interfaces.end(), [&](const InterfaceLocation& l) {
                return l.configuration == wanted->configuration && l.interfaceNumber == wanted->interfaceNumber &&
                       l.dfuMode == wanted->dfuMode;
            });
            if (!offered)
                return UsbStatus::NotFound;
            return openDevice(device);
        }
        return UsbStatus::NotFound;
    }

    void setHotplugHandler(std::function<void(const HotplugEvent&)> handler) override
    {
        // Waits while a handler runs on the worker thread, so the caller must not hold a lock that
        // this handler needs. An empty function turns the reports off.
        std::lock_guard lock(m_handlerMutex);
        m_handler = std::move(handler);
    }

    Clock& clock() override { return *realClock(); }

    bool resetReenumerates() const override { return os::usbResetReenumerates(); }

private:
    struct KnownDevice {
        // Shared by the interfaces of one device. A device plugged again into the same port can
        // have the same path as before, but it is learned anew and gets another number.
        std::uint64_t attachId = 0;
        std::vector<DfuInterfaceInfo> interfaces;
    };

    struct PendingEvent {
        libusb_device* device; // referenced until delivered
        bool arrived;
    };

    // Everything the list needs about a device, found once when it is first seen.
    KnownDevice learn(libusb_device* device)
    {
        // Numbers start at 1. Devices without a DFU interface use them up as well, so the numbers
        // in the list can have gaps.
        KnownDevice known{++m_nextAttachId, {}};
        const auto locations = dfuInterfacesOf(device);
        // Kept in the cache with no interfaces, so a keyboard, say, is examined once and is not
        // opened just to read its name.
        if (locations.empty())
            return known;
        const std::string description = describeDevice(device);
        for (const auto& location : locations)
            known.interfaces.push_back({makeInterfacePath(location), description, location.dfuMode, known.attachId});
        return known;
    }

    UsbResult<std::unique_ptr<DeviceConnection>> openDevice(libusb_device* device)
    {
        libusb_device_handle* handle = nullptr;
        const int rc = libusb_open(device, &handle);
        if (rc != LIBUSB_SUCCESS)
            return toUsbStatus(rc, "opening the device");
        libusb_set_auto_detach_kernel_driver(handle, 1); // not supported everywhere; harmless then
        libusb_device_descriptor descriptor{};
        const ConfigPtr config = activeConfig(device);
        if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS || !config) {
            // No LibusbConnection owns the handle yet, so it must be closed by hand on this way
            // out.
            libusb_close(handle);
            return UsbStatus::Error;
        }
        return std::unique_ptr<DeviceConnection>(std::make_unique<LibusbConnection>(
            m_context, handle, rawDeviceDescriptor(descriptor), rawConfigDescriptor(*config)));
    }

    // Runs inside libusb's event handling: only queue, deliver afterwards, so
    // the handler may call back into the transport.
    static int LIBUSB_CALL onHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* self)
    {
        auto* transport = static_cast<LibusbTransport*>(self);
        std::lock_guard lock(transport->m_pendingMutex);
        // The reference keeps the device valid after the callback returns, until deliverPending
        // has looked at it and let it go.
        transport->m_pending.push_back({libusb_ref_device(device), event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED});
        // 0 keeps the callback registered; 1 would make libusb remove it after this first event.
        return 0;
    }

    bool stopping()
    {
        std::lock_guard lock(m_stopMutex);
        return m_stop;
    }

    void runEventLoop()
    {
        while (!stopping()) {
            const auto start = std::chrono::steady_clock::now();
            // The wait is given in microseconds only, 100 ms being 100000, so kEventWait must stay
            // below one second.
            timeval wait{0,
                         static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(kEventWait).count())};
            libusb_handle_events_timeout_completed(m_context->ctx, &wait, nullptr);
            // libusb's event handling has returned by now, so the handler may use libusb, even for
            // transfers that wait.
            deliverPending();
            if (std::chrono::steady_clock::now() - start < kBusyRound) {
                // Waits on the condition variable instead of sleeping, so the destructor can end
                // the rest early.
                std::unique_lock lock(m_stopMutex);
                m_stopWake.wait_for(lock, kRestAfterBusyRound, [this] { return m_stop; });
            }
        }
    }

    void deliverPending()
    {
        std::vector<PendingEvent> events;
        {
            std::lock_guard lock(m_pendingMutex);
            // The swap takes the queued events in their order and frees the lock at once. Events
            // that come while a handler runs go into the emptied queue and wait for the next
            // round.
            events.swap(m_pending);
        }
        for (const PendingEvent& pending : events) {
            HotplugEvent event;
            event.arrived = pending.arrived;
            // A device that has left is not examined, so a removal carries false whatever the
            // device was. The handler has to enumerate again to learn whether a DFU interface went
            // away.
            event.hasDfuInterface = pending.arrived && !dfuInterfacesOf(pending.device).empty();
            libusb_unref_device(pending.device);
            deliver(event);
        }
    }

    void deliver(const HotplugEvent& event)
    {
        // Held while the handler runs, so once setHotplugHandler returns the
        // old handler is not running any more.
        std::lock_guard lock(m_handlerMutex);
        if (!m_handler)
            return;
        const auto handler = m_handler; // the handler may replace itself
        handler(event);
    }

    // Where libusb offers no hotplug: compare successive device lists.
    void rememberListedDevices()
    {
        DeviceList list(m_context->ctx);
        for (libusb_device* device : list)
            m_lastListed.push_back(libusb_ref_device(device));
    }

    void runListPolling()
    {
        for (;;) {
            {
                std::unique_lock lock(m_stopMutex);
                // True means that the transport is ending; false means that 500 ms have passed and
                // a comparison is due. The predicate keeps a chance wake-up from starting a round
                // early.
                if (m_stopWake.wait_for(lock, kListPollInterval, [this] { return m_stop; }))
                    return;
            }
            std::vector<libusb_device*> now;
            {
                // Each device gets a reference of its own before the list is freed. The devices of
                // the previous round are still referenced as well, so equal pointers in the two
                // lists mean the same device and not a reused address.
                DeviceList list(m_context->ctx);
                for (libusb_device* device : list)
                    now.push_back(libusb_ref_device(device));
            }
            auto contains = [](const std::vector<libusb_device*>& devices, libusb_device* device) {
                return std::find(devices.begin(), devices.end(), device) != devices.end();
            };
            // Removals are reported before arrivals, so a device that came back as a new one
            // between two lists shows first as gone and then as attached.
            for (libusb_device* device : m_lastListed)
                if (!contains(now, device))
                    deliver({false, false});
            for (libusb_device* device : now)
                if (!contains(m_lastListed, device))
                    deliver({true, !dfuInterfacesOf(device).empty()});
            // Released only after both comparisons; the references in `now` pass to m_lastListed
            // and serve the next round.
            for (libusb_device* device : m_lastListed)
                libusb_unref_device(device);
            m_lastListed = std::move(now);
        }
    }

    std::shared_ptr<Context> m_context;
    bool m_hasHotplug = false;
    libusb_hotplug_callback_handle m_callback = 0;
    std::thread m_thread;

    std::mutex m_stopMutex;
    std::condition_variable m_stopWake;
    bool m_stop = false;

    std::mutex m_cacheMutex;                       // guards m_known and m_nextAttachId
    std::map<libusb_device*, KnownDevice> m_known; // each key holds a reference
    std::uint64_t m_nextAttachId = 0;

    std::mutex m_pendingMutex;
    std::vector<PendingEvent> m_pending;

    std::recursive_mutex m_handlerMutex; // the handler may call setHotplugHandler
    std::function<void(const HotplugEvent&)> m_handler;

    std::vector<libusb_device*> m_lastListed; // list-polling thread only
};

std::shared_ptr<Transport> makeTransport(std::string* error, LibusbTransport::Notices notices)
{
    auto context = std::make_shared<Context>();
    const int rc = libusb_init(&context->ctx);
    if (rc != LIBUSB_SUCCESS) {
        // Leaves nothing for the Context destructor to shut down, since libusb did not start.
        context->ctx = nullptr;
        if (error)
            *error = std::string("libusb could not start: ") + libusb_error_name(rc);
        return nullptr;
    }
    return std::make_shared<LibusbTransport>(std::move(context), notices);
}

} // namespace

std::shared_ptr<Transport> makeLibusbTransport(std::string* error)
{
    return makeTransport(error, LibusbTransport::Notices::LibusbHotplug);
}

std::shared_ptr<Transport> makeLibusbTransportWithListPolling(std::string* error)
{
    return makeTransport(error, LibusbTransport::Notices::ListPolling);
}

} // namespace kivo::usb
