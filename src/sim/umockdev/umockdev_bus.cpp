#include "sim/umockdev/umockdev_bus.h"

#include "sim/umockdev/usbfs_handler.h"

#include <umockdev.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kivo::sim {

namespace {

constexpr std::uint8_t kBus = 1;
constexpr int kUsbDeviceMajor = 189;
constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";

struct Slot {
    std::shared_ptr<SimDevice> device;
    std::string sysPath; // "/sys/devices/..."
    std::string devNode; // "/dev/bus/usb/001/NNN"
    UMockdevIoctlBase* handler = nullptr;
};

std::string hexBytes(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    char two[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

} // namespace

struct UmockdevBus::Impl {
    UMockdevTestbed* testbed = nullptr;
    mutable std::mutex mutex; // guards slots and nextDeviceNumber
    std::map<std::uint8_t, Slot> slots;
    int nextDeviceNumber = 2; // 1 is the root hub
    // Unplug faults and re-enumerations (a detach into DFU mode) fire on
    // umockdev's worker thread, inside a request the handler is answering:
    // that thread only files the request, and the removal (which waits for
    // the worker) is done on a thread of our own.
    using Time = std::chrono::steady_clock::time_point;
    struct BusRequest {
        std::weak_ptr<SimDevice> device;
        bool plugAgain = false; // re-enumerate at the same port rather than only pull out
        Time plugAt{};          // not before then (a device slow to come back)
    };
    std::mutex requestMutex; // guards unplugRequests and stopping
    std::condition_variable wake;
    std::vector<BusRequest> unplugRequests;
    bool stopping = false;
    std::thread remover;
    // Boards pulled out, to come back at their port once their time comes;
    // held here meanwhile, as nothing else may hold them (remover thread only).
    struct ComingBack {
        std::shared_ptr<SimDevice> device;
        std::uint8_t port = 0;
        Time plugAt{};
    };
    std::vector<ComingBack> comingBack;

    void removeLocked(std::uint8_t port)
    {
        const auto it = slots.find(port);
        if (it == slots.end())
            return;
        Slot& slot = it->second;
        slot.device->setUnplugHandler({});
        slot.device->setReenumerateHandler({});
        umockdev_testbed_uevent(testbed, slot.sysPath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, slot.sysPath.c_str());
        umockdev_testbed_detach_ioctl(testbed, slot.devNode.c_str(), nullptr);
        g_object_unref(slot.handler);
        slots.erase(it);
    }

    // Adds the device's record at `port` and sends "add"; mutex held.
    std::string plugLocked(std::shared_ptr<SimDevice> device, std::uint8_t port);

    void runRemover()
    {
        for (;;) {
            std::vector<BusRequest> requests;
            {
                std::unique_lock lock(requestMutex);
                const auto due = [this] {
                    return std::any_of(comingBack.begin(), comingBack.end(), [](const ComingBack& waiting) {
                        return waiting.plugAt <= std::chrono::steady_clock::now();
                    });
                };
                const auto ready = [&] { return stopping || !unplugRequests.empty() || due(); };
                if (comingBack.empty()) {
                    wake.wait(lock, ready);
                } else {
                    const auto next =
                        std::min_element(comingBack.begin(), comingBack.end(),
                                         [](const ComingBack& a, const ComingBack& b) { return a.plugAt < b.plugAt; });
                    wake.wait_until(lock, next->plugAt, ready);
                }
                if (stopping)
                    return;
                requests.swap(unplugRequests);
            }
            std::lock_guard lock(mutex);
            for (const auto& request : requests) {
                const auto device = request.device.lock();
                for (auto& [port, slot] : slots) {
                    if (slot.device == device) {
                        const std::uint8_t at = port;
                        removeLocked(at);
                        if (request.plugAgain)
                            comingBack.push_back({device, at, request.plugAt});
                        break;
                    }
                }
            }
            const auto now = std::chrono::steady_clock::now();
            for (auto it = comingBack.begin(); it != comingBack.end();) {
                if (it->plugAt > now) {
                    ++it;
                    continue;
                }
                try {
                    // A device plugged in at that port meanwhile keeps it.
                    if (slots.count(it->port) == 0)
                        plugLocked(it->device, it->port);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "simulated bus: the device could not come back: %s\n", e.what());
                }
                it = comingBack.erase(it);
            }
        }
    }
};

UmockdevBus::UmockdevBus() : m_impl(std::make_unique<Impl>())
{
    if (!umockdevActive())
        throw std::runtime_error("umockdev's preload library is not active in this process");
    m_impl->testbed = umockdev_testbed_new();
    m_impl->remover = std::thread([impl = m_impl.get()] { impl->runRemover(); });
}

UmockdevBus::~UmockdevBus()
{
    {
        std::lock_guard lock(m_impl->requestMutex);
        m_impl->stopping = true;
    }
    m_impl->wake.notify_all();
    m_impl->remover.join();
    std::lock_guard lock(m_impl->mutex);
    while (!m_impl->slots.empty())
        m_impl->removeLocked(m_impl->slots.begin()->first);
    g_object_unref(m_impl->testbed);
}

std::string UmockdevBus::plug(std::shared_ptr<SimDevice> device, std::uint8_t port)
{
    if (port < 1 || port > 127)
        throw std::invalid_argument("root port must be 1..127");
    std::lock_guard lock(m_impl->mutex);
    m_impl->removeLocked(port);
    return m_impl->plugLocked(std::move(device), port);
}

std::string UmockdevBus::Impl::plugLocked(std::shared_ptr<SimDevice> device, std::uint8_t port)
{
    const int number = nextDeviceNumber;
    nextDeviceNumber = number >= 127 ? 2 : number + 1;

    char devNode[32];
    std::snprintf(devNode, sizeof devNode, "/dev/bus/usb/%03u/%03d", unsigned(kBus), number);
    const std::string name = std::to_string(kBus) + "-" + std::to_string(port);
    const std::string sysPath = "/sys/devices/kivo-sim/usb" + std::to_string(kBus) + "/" + name;
    const int minor = (kBus - 1) * 128 + (number - 1);

    std::vector<std::uint8_t> descriptors = device->deviceDescriptor();
    const std::vector<std::uint8_t> config = device->configDescriptor();
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    const int configurationValue = config.size() > 5 ? config[5] : 1;

    // Newlines in a name would break the record's line format.
    std::string product = device->config().product;
    for (char& c : product)
        if (c == '\n' || c == '\r')
            c = ' ';

    const std::string record = "P: " + sysPath.substr(4) + "\n" + "N: " + std::string(devNode + 5) + "\n" +
                               "E: SUBSYSTEM=usb\n"
                               "E: DEVTYPE=usb_device\n"
                               "E: DEVNAME=" +
                               devNode + "\n" + "A: busnum=" + std::to_string(kBus) + "\n" +
                               "A: devnum=" + std::to_string(number) + "\n" +
                               "A: speed=12\n"
                               "A: dev=" +
                               std::to_string(kUsbDeviceMajor) + ":" + std::to_string(minor) + "\n" +
                               "A: bConfigurationValue=" + std::to_string(configurationValue) + "\n" +
                               "A: product=" + product + "\n" + "H: descriptors=" + hexBytes(descriptors) + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("umockdev refused the device record: " + message);
    }
    Slot slot{device, sysPath, devNode, newUsbfsHandler(device)};
    if (!umockdev_testbed_attach_ioctl(testbed, devNode, slot.handler, &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        umockdev_testbed_remove_device(testbed, sysPath.c_str());
        g_object_unref(slot.handler);
        throw std::runtime_error("umockdev could not take the device node: " + message);
    }
    const auto fileRequest =
        [impl = this, weak = std::weak_ptr<SimDevice>(device)](bool plugAgain, std::chrono::milliseconds after = {}) {
            {
                std::lock_guard lock(impl->requestMutex);
                impl->unplugRequests.push_back({weak, plugAgain, std::chrono::steady_clock::now() + after});
            }
            impl->wake.notify_all();
        };
    device->setUnplugHandler([fileRequest] { fileRequest(false); });
    // The same board comes back at the same port, in its new mode; after a
    // detach into DFU mode as late as it is made to, or never.
    device->setReenumerateHandler([fileRequest, weak = std::weak_ptr<SimDevice>(device)] {
        const auto board = weak.lock();
        if (!board)
            return;
        const SimConfig config = board->config();
        if (!config.dfuMode)
            fileRequest(true);
        else
            fileRequest(config.detach.comesBack, config.detach.comesBackAfter);
    });
    slots[port] = slot;
    umockdev_testbed_uevent(testbed, sysPath.c_str(), "add");
    return devNode;
}

void UmockdevBus::unplug(std::uint8_t port)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->removeLocked(port);
}

bool UmockdevBus::plugged(std::uint8_t port) const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->slots.count(port) != 0;
}

std::string UmockdevBus::deviceNodeFile(std::uint8_t port) const
{
    std::lock_guard lock(m_impl->mutex);
    const auto it = m_impl->slots.find(port);
    if (it == m_impl->slots.end())
        return {};
    gchar* root = umockdev_testbed_get_root_dir(m_impl->testbed);
    std::string file = std::string(root) + it->second.devNode;
    g_free(root);
    return file;
}

bool umockdevActive()
{
    // umockdev_in_mock_environment() is true only once a testbed exists; what
    // matters here is whether the preload library is loaded at all.
    void* preload = dlopen(kPreloadLibrary, RTLD_NOW | RTLD_NOLOAD);
    if (preload)
        dlclose(preload);
    return preload != nullptr;
}

std::string reexecUnderUmockdev(char** argv)
{
    const char* current = std::getenv("LD_PRELOAD");
    if (current && std::strstr(current, kPreloadLibrary))
        return std::string(kPreloadLibrary) + " is in LD_PRELOAD but did not load (is umockdev installed?)";
    std::string preload = kPreloadLibrary;
    if (current && *current)
        preload = std::string(current) + ":" + preload;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // A sanitizer build wants its runtime first; the preload comes before it here.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);
    execv("/proc/self/exe", argv);
    return std::string("could not restart under umockdev: ") + std::strerror(errno);
}

} // namespace kivo::sim
