#include "sim/umockdev/usbfs_handler.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace kivo::sim::usbfs {

// What one client (one open file of the node) has in flight.
struct ClientUrbs {
    std::deque<gulong> reapable;    // client addresses of completed URBs, in order
    std::vector<gulong> unanswered; // URBs the device does not answer (a timeout fault)
};

struct HandlerState;
using Request = void (*)(HandlerState&, UMockdevIoctlClient*); // completes the client

struct HandlerState {
    std::shared_ptr<SimDevice> device;
    std::mutex mutex; // guards clients and the board's queue
    std::map<UMockdevIoctlClient*, ClientUrbs> clients;

    // The board's own thread and the requests handed to it, in order; each
    // holds a reference to its client until it is completed.
    std::condition_variable queued;
    std::deque<std::pair<UMockdevIoctlClient*, Request>> requests;
    bool closed = false;
    std::thread board;

    void start()
    {
        board = std::thread([this] { carryOutRequests(); });
    }

    // False once closed: the caller answers ENODEV itself.
    bool hand(UMockdevIoctlClient* client, Request request)
    {
        {
            std::lock_guard lock(mutex);
            if (closed)
                return false;
            g_object_ref(client);
            requests.emplace_back(client, request);
        }
        queued.notify_one();
        return true;
    }

    void carryOutRequests()
    {
        for (;;) {
            std::pair<UMockdevIoctlClient*, Request> next;
            {
                std::unique_lock lock(mutex);
                queued.wait(lock, [this] { return closed || !requests.empty(); });
                if (requests.empty())
                    return; // closed, and all handed over are answered
                next = requests.front();
                requests.pop_front();
            }
            next.second(*this, next.first);
            g_object_unref(next.first);
        }
    }

    void close()
    {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        queued.notify_one();
        if (board.joinable() && board.get_id() != std::this_thread::get_id())
            board.join();
    }
};

constexpr std::size_t kSetupSize = 8;

} // namespace kivo::sim::usbfs

// The GObject type, in the C style GLib expects.
struct KivoUsbfsHandler {
    UMockdevIoctlBase parent;
    kivo::sim::usbfs::HandlerState* state;
};
struct KivoUsbfsHandlerClass {
    UMockdevIoctlBaseClass parent_class;
};

G_DEFINE_TYPE(KivoUsbfsHandler, kivo_usbfs_handler, UMOCKDEV_TYPE_IOCTL_BASE)

namespace kivo::sim::usbfs {

namespace {

KivoUsbfsHandler* asHandler(UMockdevIoctlBase* base)
{
    return reinterpret_cast<KivoUsbfsHandler*>(base);
}

int errnoFor(usb::UsbStatus status)
{
    switch (status) {
    case usb::UsbStatus::Ok: return 0;
    case usb::UsbStatus::Stall: return EPIPE;
    case usb::UsbStatus::Timeout: return ETIMEDOUT;
    case usb::UsbStatus::NoDevice: return ENODEV;
    case usb::UsbStatus::NotFound: return ENOENT;
    case usb::UsbStatus::Access: return EACCES;
    case usb::UsbStatus::Busy: return EBUSY;
    case usb::UsbStatus::Unsupported: return ENOTTY;
    case usb::UsbStatus::Error: break;
    }
    return EIO;
}

usb::ControlSetup parseSetup(const std::uint8_t* bytes)
{
    usb::ControlSetup setup;
    setup.requestType = bytes[0];
    setup.request = bytes[1];
    setup.value = static_cast<std::uint16_t>(bytes[2] | (bytes[3] << 8));
    setup.index = static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8));
    setup.length = static_cast<std::uint16_t>(bytes[6] | (bytes[7] << 8));
    return setup;
}

// Bytes of the data stage moved: all of an OUT stage once the device took
// it, what the device answered of an IN stage.
std::size_t movedBytes(const usb::ControlSetup& setup, std::size_t answered)
{
    const bool in = (setup.requestType & 0x80) != 0;
    return in ? std::min<std::size_t>(answered, setup.length) : setup.length;
}

// The memory the ioctl argument points to, copied from the client; written
// back when the request completes.
UMockdevIoctlData* resolveArg(UMockdevIoctlClient* client, std::size_t size)
{
    return umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, nullptr);
}

void complete(UMockdevIoctlClient* client, int error)
{
    umockdev_ioctl_client_complete(client, error ? -1 : 0, error);
}

// USBDEVFS_SUBMITURB: a control URB carries the setup packet and then the
// data stage in one buffer. The answer is ready at once (to be reaped), unless
// the device gives none: then it waits for the client's DISCARDURB.
int submitUrb(HandlerState& state, UMockdevIoctlClient* client)
{
    UMockdevIoctlData* urbData = resolveArg(client, sizeof(usbdevfs_urb));
    if (!urbData)
        return EFAULT;
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    if (urb->type != USBDEVFS_URB_TYPE_CONTROL || (urb->endpoint & 0x7F) != 0)
        return EINVAL;
    if (urb->buffer_length < static_cast<int>(kSetupSize) || urb->buffer_length > static_cast<int>(kSetupSize + 0xFFFF))
        return EINVAL;
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                            static_cast<gsize>(urb->buffer_length), nullptr);
    if (!buffer)
        return EFAULT;
    usb::ControlSetup setup = parseSetup(buffer->data);
    if (setup.length > urb->buffer_length - kSetupSize)
        return EINVAL;

    std::size_t actual = 0;
    const usb::UsbStatus status = state.device->control(setup, buffer->data + kSetupSize, &actual);
    if (status == usb::UsbStatus::NoDevice)
        return ENODEV;

    std::lock_guard lock(state.mutex);
    ClientUrbs& urbs = state.clients[client];
    if (status == usb::UsbStatus::Timeout) {
        urbs.unanswered.push_back(urbData->client_addr);
        return 0;
    }
    urb->status = -errnoFor(status);
    urb->actual_length = status == usb::UsbStatus::Ok ? static_cast<int>(movedBytes(setup, actual)) : 0;
    urbs.reapable.push_back(urbData->client_addr);
    return 0;
}

// USBDEVFS_REAPURB(NDELAY): hands back the address of the oldest completed URB.
int reapUrb(HandlerState& state, UMockdevIoctlClient* client)
{
    std::lock_guard lock(state.mutex);
    ClientUrbs& urbs = state.clients[client];
    if (urbs.reapable.empty())
        return state.device->unplugged() ? ENODEV : EAGAIN;
    UMockdevIoctlData* slot = resolveArg(client, sizeof(gulong));
    if (!slot)
        return EFAULT;
    std::memcpy(slot->data, &urbs.reapable.front(), sizeof(gulong));
    urbs.reapable.pop_front();
    return 0;
}

// USBDEVFS_DISCARDURB: the client gave up waiting (its timeout); the URB
// completes as cancelled, as the kernel does it.
int discardUrb(HandlerState& state, UMockdevIoctlClient* client)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    gulong address = 0;
    std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, static_cast<std::size_t>(arg->data_len)));
    std::lock_guard lock(state.mutex);
    ClientUrbs& urbs = state.clients[client];
    const auto it = std::find(urbs.unanswered.begin(), urbs.unanswered.end(), address);
    if (it == urbs.unanswered.end())
        return EINVAL;
    UMockdevIoctlData* urbData = resolveArg(client, sizeof(usbdevfs_urb));
    if (!urbData)
        return EFAULT;
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    urb->status = -ENOENT;
    urb->actual_length = 0;
    urbs.unanswered.erase(it);
    urbs.reapable.push_back(address);
    return 0;
}

// USBDEVFS_CONTROL: a synchronous control transfer; returns the bytes moved.
void controlTransfer(HandlerState& state, UMockdevIoctlClient* client)
{
    UMockdevIoctlData* ctrlData = resolveArg(client, sizeof(usbdevfs_ctrltransfer));
    if (!ctrlData)
        return complete(client, EFAULT);
    auto* ctrl = reinterpret_cast<usbdevfs_ctrltransfer*>(ctrlData->data);
    usb::ControlSetup setup{ctrl->bRequestType, ctrl->bRequest, ctrl->wValue, ctrl->wIndex, ctrl->wLength};
    std::uint8_t* data = nullptr;
    if (setup.length > 0) {
        UMockdevIoctlData* buffer =
            umockdev_ioctl_data_resolve(ctrlData, offsetof(usbdevfs_ctrltransfer, data), setup.length, nullptr);
        if (!buffer)
            return complete(client, EFAULT);
        data = buffer->data;
    }
    std::size_t actual = 0;
    const usb::UsbStatus status = state.device->control(setup, data, &actual);
    if (status != usb::UsbStatus::Ok)
        return complete(client, errnoFor(status));
    umockdev_ioctl_client_complete(client, static_cast<glong>(movedBytes(setup, actual)), 0);
}

int setInterface(HandlerState& state, UMockdevIoctlClient* client)
{
    UMockdevIoctlData* arg = resolveArg(client, sizeof(usbdevfs_setinterface));
    if (!arg)
        return EFAULT;
    const auto* request = reinterpret_cast<const usbdevfs_setinterface*>(arg->data);
    if (request->interface != 0)
        return EINVAL; // the simulated device has one interface
    return state.device->setAlternateSetting(static_cast<int>(request->altsetting)) ? 0 : EINVAL;
}

int claimInterface(HandlerState& state, UMockdevIoctlClient* client, bool claim)
{
    UMockdevIoctlData* arg = resolveArg(client, sizeof(unsigned int));
    if (!arg)
        return EFAULT;
    unsigned int number = 0;
    std::memcpy(&number, arg->data, sizeof number);
    if (number != 0)
        return EINVAL;
    return claim && state.device->claimedByAnotherProgram() ? EBUSY : 0;
}

// The requests the board's thread carries out; each completes its client.
void submitOnBoard(HandlerState& state, UMockdevIoctlClient* client)
{
    complete(client, submitUrb(state, client));
}

void discardOnBoard(HandlerState& state, UMockdevIoctlClient* client)
{
    complete(client, discardUrb(state, client));
}

void setInterfaceOnBoard(HandlerState& state, UMockdevIoctlClient* client)
{
    complete(client, setInterface(state, client));
}

void resetOnBoard(HandlerState& state, UMockdevIoctlClient* client)
{
    complete(client, state.device->busReset() ? 0 : ENODEV);
}

// Hands a request to the board's thread (ENODEV once its node is going).
void handToBoard(HandlerState& state, UMockdevIoctlClient* client, Request request)
{
    if (!state.hand(client, request))
        complete(client, ENODEV);
}

gboolean handleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client)
{
    HandlerState& state = *asHandler(base)->state;
    const gulong request = umockdev_ioctl_client_get_request(client);
    // Reaping stays possible after an unplug so that URBs in flight complete.
    if (state.device->unplugged() && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY) {
        complete(client, ENODEV);
        return TRUE;
    }
    switch (request) {
    case USBDEVFS_SUBMITURB: handToBoard(state, client, submitOnBoard); break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: complete(client, reapUrb(state, client)); break;
    case USBDEVFS_DISCARDURB: handToBoard(state, client, discardOnBoard); break;
    case USBDEVFS_CONTROL: handToBoard(state, client, controlTransfer); break;
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = resolveArg(client, sizeof(std::uint32_t));
        if (caps)
            std::memset(caps->data, 0, sizeof(std::uint32_t));
        complete(client, caps ? 0 : EFAULT);
        break;
    }
    case USBDEVFS_CLAIMINTERFACE: complete(client, claimInterface(state, client, true)); break;
    case USBDEVFS_RELEASEINTERFACE: complete(client, claimInterface(state, client, false)); break;
    case USBDEVFS_DISCONNECT_CLAIM: {
        // Another program's claim is not a kernel driver to disconnect.
        UMockdevIoctlData* arg = resolveArg(client, sizeof(usbdevfs_disconnect_claim));
        complete(client, !arg                                                                      ? EFAULT
                         : reinterpret_cast<usbdevfs_disconnect_claim*>(arg->data)->interface != 0 ? EINVAL
                         : state.device->claimedByAnotherProgram()                                 ? EBUSY
                                                                                                   : 0);
        break;
    }
    case USBDEVFS_SETINTERFACE: handToBoard(state, client, setInterfaceOnBoard); break;
    case USBDEVFS_RESET: handToBoard(state, client, resetOnBoard); break;
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT: complete(client, 0); break;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        complete(client, ENODATA); // no kernel driver is bound
        break;
    default: complete(client, ENOTTY); break;
    }
    return TRUE;
}

void clientVanished(UMockdevIoctlBase* base, UMockdevIoctlClient* client)
{
    HandlerState& state = *asHandler(base)->state;
    std::lock_guard lock(state.mutex);
    state.clients.erase(client);
}

} // namespace

} // namespace kivo::sim::usbfs

static void kivo_usbfs_handler_finalize(GObject* object)
{
    kivo::sim::usbfs::HandlerState* state = reinterpret_cast<KivoUsbfsHandler*>(object)->state;
    state->close();
    delete state;
    G_OBJECT_CLASS(kivo_usbfs_handler_parent_class)->finalize(object);
}

static void kivo_usbfs_handler_class_init(KivoUsbfsHandlerClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = kivo_usbfs_handler_finalize;
    klass->parent_class.handle_ioctl = kivo::sim::usbfs::handleIoctl;
    klass->parent_class.client_vanished = kivo::sim::usbfs::clientVanished;
}

static void kivo_usbfs_handler_init(KivoUsbfsHandler* self)
{
    self->state = new kivo::sim::usbfs::HandlerState;
}

namespace kivo::sim {

UMockdevIoctlBase* newUsbfsHandler(std::shared_ptr<SimDevice> device)
{
    auto* handler = static_cast<KivoUsbfsHandler*>(g_object_new(kivo_usbfs_handler_get_type(), nullptr));
    handler->state->device = std::move(device);
    handler->state->start();
    return UMOCKDEV_IOCTL_BASE(handler);
}

void closeUsbfsHandler(UMockdevIoctlBase* handler)
{
    reinterpret_cast<KivoUsbfsHandler*>(handler)->state->close();
}

} // namespace kivo::sim
