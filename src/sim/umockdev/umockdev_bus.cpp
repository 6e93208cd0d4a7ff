/*
 * Mirrors a simulated bus into a umockdev testbed, so that boards on the root ports of bus 1
 * appear as usbfs device nodes. The bus's listener only queues events; one applier thread takes
 * them in order, adds or removes the nodes, and plugs in boards that are due to come back. plug()
 * and unplug() change the bus and then sleep until the applier has dealt with their attach id. The
 * preload library must be loaded before a bus is made, which reexecUnderUmockdev() arranges by
 * restarting the program.
 */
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
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kivo::sim {

namespace {

constexpr std::uint8_t kBus = 1;
constexpr int kUsbDeviceMajor = 189;
constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";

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

// The root port of bus 1 a place is, or 0.
std::uint8_t rootPortOf(const BusPlace& place)
{
    // 0 can mean none because ports start at 1: bus 1 with ports {3} gives 3, while {3, 2}, behind
    // a hub, gives 0.
    return place.bus == kBus && place.ports.size() == 1 && place.ports[0] >= 1 && place.ports[0] <= 127 ? place.ports[0]
                                                                                                        : 0;
}

} // namespace

// One board's node in the testbed.
struct TestbedNode {
    std::uint64_t attachId = 0;
    std::string sysPath; // "/sys/devices/..."
    std::string devNode; // "/dev/bus/usb/001/NNN"
    UMockdevIoctlBase* handler = nullptr;
};

// While the applier runs, it alone adds and removes testbed devices; the destructor does so only
// after joining it.
struct UmockdevBus::Impl {
    SimBus bus;
    UMockdevTestbed* testbed = nullptr;
    std::uint64_t listener = 0;

    mutable std::mutex mutex; // guards what follows
    // Serves the applier and the callers of plug() and unplug() alike, so it needs notify_all:
    // notify_one could wake a waiter whose condition has not changed.
    std::condition_variable changed;
    std::deque<BusEvent> events; // to apply to the testbed, in order
    bool stopping = false;
    std::map<std::uint8_t, TestbedNode> nodes; // by root port; written by the applier only
    // What plug() and unplug() wait for, by attach id: a node made (its
    // name, until plug() takes it or the node goes; or umockdev's reason
    // for refusing it), a node taken away (only those an unplug() awaits).
    std::map<std::uint64_t, std::string> made;
    std::map<std::uint64_t, std::string> refused;
    std::set<std::uint64_t> awaitedRemovals;
    std::set<std::uint64_t> takenAway;
    // Arrivals come in attach id order: every one up to this is applied.
    std::uint64_t arrivalsApplied = 0;
    int nextDeviceNumber = 2; // 1 is the root hub; applier only
    std::thread applier;

    explicit Impl(SimBus::Options options) : bus(usb::realClock(), options) {}

    // Locks the mutex, so nothing here may change the bus while holding it.
    void takeEvent(const BusEvent& event)
    {
        {
            std::lock_guard lock(mutex);
            events.push_back(event);
        }
        changed.notify_all();
    }

    // Applies the bus's events to the testbed, and plugs in the boards that
    // come back once their time has come.
    void runApplier()
    {
        for (;;) {
            std::deque<BusEvent> todo;
            {
                std::unique_lock lock(mutex);
                const auto ready = [this] { return stopping || !events.empty(); };
                // Asked again each round, since the events just applied may have changed it. The
                // value is taken as time since steady_clock's epoch: 5,000,000 microseconds means
                // a deadline 5 s after it.
                if (const std::optional<usb::Micros> next = bus.nextComeBack())
                    changed.wait_until(lock,
                                       std::chrono::steady_clock::time_point(
                                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(*next)),
                                       ready);
                else
                    changed.wait(lock, ready);
                if (stopping)
                    return;
                // Taking the whole queue lets apply() run unlocked, which it needs as it locks the
                // mutex itself.
                todo.swap(events);
            }
            for (const BusEvent& event : todo)
                apply(event);
            // Arrivals raised here go into the queue, and the next round finds it filled and does
            // not wait.
            bus.plugThoseDue();
        }
    }

    void apply(const BusEvent& event)
    {
        const BusAttachment& attachment = *event.attachment;
        const std::uint8_t port = rootPortOf(attachment.place());
        if (event.kind == BusEvent::Kind::Left) {
            std::optional<TestbedNode> gone;
            {
                std::lock_guard lock(mutex);
                const auto it = nodes.find(port);
                // The port alone is not enough: the departure of a board that was refused must not
                // take the node of another one there.
                if (it != nodes.end() && it->second.attachId == attachment.attachId()) {
                    gone = it->second;
                    nodes.erase(it);
                }
            }
            if (gone)
                removeNode(*gone);
            // Only now, with the node gone from the testbed, is unplug() told. Erasing the name
            // makes a plug() still waiting for it return an empty string.
            std::lock_guard lock(mutex);
            made.erase(attachment.attachId());
            if (awaitedRemovals.count(attachment.attachId()) != 0)
                takenAway.insert(attachment.attachId());
            changed.notify_all();
            return;
        }
        std::string refusal;
        std::optional<TestbedNode> node;
        if (port == 0) {
            refusal = "the emulated bus has only the root ports of bus 1";
        } else {
            // An exception leaving the thread would end the program, so it becomes a refusal for
            // plug() to throw.
            try {
                node = addNode(attachment, port);
            } catch (const std::exception& e) {
                refusal = e.what();
            }
        }
        if (!node) {
            std::fprintf(stderr, "simulated bus: the device could not be plugged in: %s\n", refusal.c_str());
            // Takes the refused board off the bus again so that bus and testbed agree. The id is
            // compared because another board may have its place by now.
            if (const auto there = bus.at(attachment.place()); there && there->attachId() == attachment.attachId())
                bus.unplug(attachment.place());
        }
        std::lock_guard lock(mutex);
        if (node) {
            nodes[port] = *node;
            made[attachment.attachId()] = node->devNode;
        } else {
            refused[attachment.attachId()] = refusal;
        }
        // Counts refused arrivals too, and changes under the same lock as their result, so plug()
        // cannot see its id reached before the outcome is stored.
        arrivalsApplied = std::max(arrivalsApplied, attachment.attachId());
        changed.notify_all();
    }

    // Adds the board's record at `port` and sends "add".
    TestbedNode addNode(const BusAttachment& attachment, std::uint8_t port);

    // The remove notice names the sysfs path, so it goes out while the record is still there. The
    // handler's reference is dropped last; the node must not be used afterwards.
    void removeNode(const TestbedNode& node)
    {
        closeUsbfsHandler(node.handler);
        umockdev_testbed_uevent(testbed, node.sysPath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, node.sysPath.c_str());
        umockdev_testbed_detach_ioctl(testbed, node.devNode.c_str(), nullptr);
        g_object_unref(node.handler);
    }
};

UmockdevBus::UmockdevBus(SimBus::Options options) : m_impl(std::make_unique<Impl>(options))
{
    // Thrown before the thread exists: the destructor does not run for a constructor that throws,
    // so a running thread would never be joined.
    if (!umockdevActive())
        throw std::runtime_error("umockdev's preload library is not active in this process");
    m_impl->testbed = umockdev_testbed_new();
    Impl* impl = m_impl.get();
    m_impl->listener = m_impl->bus.listen([impl](const BusEvent& event) { impl->takeEvent(event); });
    m_impl->applier = std::thread([impl] { impl->runApplier(); });
}

UmockdevBus::~UmockdevBus()
{
    // The order matters: no new events, then the applier stopped and joined, then the nodes it no
    // longer touches. stopping is set under the mutex, or the applier could miss the change and go
    // to sleep after the notify.
    m_impl->bus.stopListening(m_impl->listener);
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    m_impl->changed.notify_all();
    m_impl->applier.join();
    for (const auto& [port, node] : m_impl->nodes)
        m_impl->removeNode(node);
    m_impl->nodes.clear();
    g_object_unref(m_impl->testbed);
}

std::string UmockdevBus::plug(std::shared_ptr<SimDevice> device, std::uint8_t port)
{
    if (port < 1 || port > 127)
        throw std::invalid_argument("root port must be 1..127");
    const std::uint64_t id = m_impl->bus.plug(std::move(device), BusPlace{kBus, {port}})->attachId();
    std::unique_lock lock(m_impl->mutex);
    // At least, not equal: the applier may be past this arrival already, for example at 7 while
    // this call waits for 5.
    m_impl->changed.wait(lock, [&] { return m_impl->arrivalsApplied >= id; });
    if (const auto refused = m_impl->refused.find(id); refused != m_impl->refused.end()) {
        const std::string reason = refused->second;
        m_impl->refused.erase(refused);
        throw std::runtime_error("umockdev refused the device: " + reason);
    }
    // Empty when the device is gone again already (an unplug fault at once).
    const auto made = m_impl->made.find(id);
    if (made == m_impl->made.end())
        return {};
    const std::string node = made->second;
    m_impl->made.erase(made);
    return node;
}

TestbedNode UmockdevBus::Impl::addNode(const BusAttachment& attachment, std::uint8_t port)
{
    const int number = nextDeviceNumber;
    nextDeviceNumber = number >= 127 ? 2 : number + 1;

    char devNode[32];
    std::snprintf(devNode, sizeof devNode, "/dev/bus/usb/%03u/%03d", unsigned(kBus), number);
    const std::string name = std::to_string(kBus) + "-" + std::to_string(port);
    const std::string sysPath = "/sys/devices/kivo-sim/usb" + std::to_string(kBus) + "/" + name;
    // Each bus has 128 minors, counted from device number 1: number 5 on bus 1 gives
    // /dev/bus/usb/001/005 and minor 4.
    const int minor = (kBus - 1) * 128 + (number - 1);

    const SimDevice& device = *attachment.board();
    std::vector<std::uint8_t> descriptors = device.deviceDescriptor();
    const std::vector<std::uint8_t> config = device.configDescriptor();
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    const int configurationValue = config.size() > 5 ? config[5] : 1;

    // Newlines in a name would break the record's line format.
    std::string product = attachment.product();
    for (char& c : product)
        if (c == '\n' || c == '\r')
            c = ' ';

    // P takes the path without /sys and N the node without /dev/, hence the 4 and 5 characters
    // cut: port 3 gives /devices/kivo-sim/usb1/1-3.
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
    TestbedNode node{attachment.attachId(), sysPath, devNode, newUsbfsHandler(attachment.board())};
    if (!umockdev_testbed_attach_ioctl(testbed, devNode, node.handler, &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        umockdev_testbed_remove_device(testbed, sysPath.c_str());
        g_object_unref(node.handler);
        throw std::runtime_error("umockdev could not take the device node: " + message);
    }
    // Sent last, so a listener that opens the node at once finds its ioctl handler in place.
    umockdev_testbed_uevent(testbed, sysPath.c_str(), "add");
    return node;
}

void UmockdevBus::unplug(std::uint8_t port)
{
    const BusPlace place{kBus, {port}};
    const std::shared_ptr<const BusAttachment> there = m_impl->bus.at(place);
    if (there) {
        // Registered before the unplug: the applier might finish the removal first, and records it
        // only when someone waits. The lock ends with this block because the bus's event needs the
        // mutex.
        std::lock_guard lock(m_impl->mutex);
        m_impl->awaitedRemovals.insert(there->attachId());
    }
    m_impl->bus.unplug(place);
    if (!there)
        return;
    const std::uint64_t id = there->attachId();
    std::unique_lock lock(m_impl->mutex);
    m_impl->changed.wait(lock, [&] { return m_impl->takenAway.count(id) != 0; });
    m_impl->takenAway.erase(id);
    m_impl->awaitedRemovals.erase(id);
}

bool UmockdevBus::plugged(std::uint8_t port) const
{
    // Answers for the testbed, which follows the bus with a delay: a board just plugged in through
    // bus() may not count yet.
    std::lock_guard lock(m_impl->mutex);
    return m_impl->nodes.count(port) != 0;
}

std::string UmockdevBus::deviceNodeFile(std::uint8_t port) const
{
    std::lock_guard lock(m_impl->mutex);
    const auto it = m_impl->nodes.find(port);
    if (it == m_impl->nodes.end())
        return {};
    gchar* root = umockdev_testbed_get_root_dir(m_impl->testbed);
    std::string file = std::string(root) + it->second.devNode;
    g_free(root);
    return file;
}

SimBus& UmockdevBus::bus()
{
    return m_impl->bus;
}

bool umockdevActive()
{
    // umockdev_in_mock_environment() is true only once a testbed exists; what
    // matters here is whether the preload library is loaded at all.
    void* preload = dlopen(kPreloadLibrary, RTLD_NOW | RTLD_NOLOAD);
    // A successful dlopen adds a reference even with RTLD_NOLOAD; this gives it back.
    if (preload)
        dlclose(preload);
    return preload != nullptr;
}

// Comes back only on failure, with the reason; on success execv() replaces the program, which
// starts over from main().
std::string reexecUnderUmockdev(char** argv)
{
    const char* current = std::getenv("LD_PRELOAD");
    // Listed already yet not loaded: restarting once more would change nothing and could go on for
    // ever.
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
