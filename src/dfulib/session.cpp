/*
 * Vets a device from its description, then opens it and keeps it claimed for one use. check()
 * hands its DeviceInfo to open(), which builds the Session only once the USB steps have succeeded,
 * so a new Session starts with a claimed connection. DFU-mode uses work through the engine made in
 * the constructor; a Detach session has none and sends its requests straight over the connection.
 * What an engine learns about early polls is saved before it is destroyed.
 */
#include "dfulib/session.h"

#include "dfulib/device_quirks.h"
#include "dfulib/dfu_backend.h"
#include "dfulib/dfu_protocol.h"
#include "dfulib/mapping.h"
#include "dfulib/plain_protocol.h"
#include "usb/dfu_class.h"

#include <chrono>
#include <utility>

namespace kivo::dfu {

std::optional<MappingHandle> deviceMapping(const DeviceInfo& device)
{
    MappingHandle mapping = 0;
    // The zero test comes first, so DFUMAP_CreateMapping is not called with a transfer size of 0.
    if (device.functional.transferSize == 0 ||
        DFUMAP_CreateMapping(device.layouts, device.functional.transferSize, &mapping) != DFU_SUCCESS)
        return std::nullopt;
    return mapping;
}

std::variant<std::shared_ptr<const DeviceInfo>, Refusal> Session::check(const SessionRequest& request)
{
    // A device whose strings did not all arrive is read again at once a few
    // times, then taken without them (a plain device has no layout strings).
    RefusalReason why = RefusalReason::Gone;
    std::shared_ptr<const DeviceInfo> device = dfu::deviceInfo(request.path, &why, MissingStrings::TakeAsItIs);
    if (!device)
        return Refusal{why};
    if (const std::optional<RefusalReason> refused =
            checkDevice(*device).refusalFor(request.use, Spoken::ExtendedAndPlain))
        return Refusal{*refused};
    // Alternates count from 0: with an alternateCount of 2, 0 and 1 pass and 2 is refused. Detach
    // selects none, so its value is not looked at.
    if (request.use != DeviceUse::Detach && request.alternate >= device->alternateCount)
        return Refusal{RefusalReason::NoSuchAlternate};
    return device;
}

std::variant<std::unique_ptr<Session>, Refusal> Session::open(const SessionRequest& request)
{
    auto checked = check(request);
    if (const Refusal* refused = std::get_if<Refusal>(&checked))
        return *refused;
    return open(request, std::get<std::shared_ptr<const DeviceInfo>>(std::move(checked)));
}

// `checked` must not be null. An early return after the open destroys the connection with its
// unique_ptr, so a refusal leaves nothing for the caller to release.
std::variant<std::unique_ptr<Session>, Refusal> Session::open(const SessionRequest& request,
                                                              std::shared_ptr<const DeviceInfo> checked)
{
    std::shared_ptr<usb::Transport> transport = DFU_Transport();
    if (!transport)
        return Refusal{RefusalReason::Gone};
    auto opened = transport->open(checked->path.text());
    if (!opened)
        return refusalOfSetup(opened.status());
    std::unique_ptr<usb::DeviceConnection> connection = std::move(*opened);
    const int interfaceNumber = static_cast<int>(checked->interfaceNumber);
    usb::UsbResult<void> ready = connection->claimInterface(interfaceNumber);
    // Runs only after a successful claim; otherwise `ready` keeps the claim's status, and that
    // decides the refusal below.
    if (ready && request.use != DeviceUse::Detach)
        ready = connection->setAlternateSetting(interfaceNumber, request.alternate);
    if (!ready)
        return refusalOfSetup(ready.status());
    // Read before the constructor call, whose arguments move `checked` away and are evaluated in
    // no fixed order.
    const DfuProtocol protocol = checkDevice(*checked).protocol;
    return std::unique_ptr<Session>(
        new Session(request, std::move(checked), protocol, std::move(transport), std::move(connection)));
}

Session::Session(SessionRequest request, std::shared_ptr<const DeviceInfo> device, DfuProtocol protocol,
                 std::shared_ptr<usb::Transport> transport, std::unique_ptr<usb::DeviceConnection> connection)
    : m_request(std::move(request)), m_device(std::move(device)), m_protocol(protocol),
      m_transport(std::move(transport)), m_connection(std::move(connection))
{
    // The request and device parameters have been moved from by now, so the body reads the
    // members.
    if (m_request.use == DeviceUse::Detach)
        return;
    const auto interfaceNumber = static_cast<std::uint16_t>(m_device->interfaceNumber);
    const std::uint16_t transferSize = m_device->functional.transferSize;
    if (m_protocol == DfuProtocol::Plain) {
        m_engine = std::make_unique<PlainDfuEngine>(*m_connection, m_transport->clock(), interfaceNumber, transferSize,
                                                    m_device->functional.attributes.manifestationTolerant, m_stop);
        return;
    }
    // A device that once misbehaved on an early poll is honoured from the start.
    const PollingRule rule = m_request.rule == PollingRule::EarlyWhenAnswered && misbehavesOnEarlyPoll(*m_device)
                                 ? PollingRule::HonourTimeouts
                                 : m_request.rule;
    m_engine =
        std::make_unique<DfuEngine>(*m_connection, m_transport->clock(), interfaceNumber, transferSize, rule, m_stop);
}

Session::~Session()
{
    // The engine must still exist when it is asked about its polls, and it works over the
    // connection, so it goes before the connection does.
    rememberQuirks();
    m_engine.reset();
    m_connection.reset();
}

void Session::rememberQuirks()
{
    if (m_engine && m_engine->misbehavedOnEarlyPoll())
        rememberEarlyPollMisbehaviour(*m_device);
}

DetachSent Session::detach()
{
    namespace ud = usb::dfu;
    DetachSent sent;
    const auto interfaceNumber = static_cast<std::uint16_t>(m_device->interfaceNumber);
    // The device waits for the reset at most its wDetachTimeOut; the request
    // asks for exactly that.
    const usb::ControlSetup request{ud::kRequestOut, ud::kDetach, m_device->functional.detachTimeout, interfaceNumber,
                                    0};
    // A failed DETACH does not end the function. With willDetach unset, a timeout is recorded in
    // `unanswered` and the reset is still considered; with willDetach set, it is recorded and no
    // reset is sent.
    const usb::UsbStatus detached = m_connection->control(request, nullptr, std::chrono::seconds(1)).status();
    if (detached != usb::UsbStatus::Ok)
        sent.unanswered = usb::toString(detached);
    // One that will not detach by itself switches on a reset, unless it is
    // gone already; a reset that cannot make it enumerate again is not sent.
    if (!m_device->functional.attributes.willDetach && detached != usb::UsbStatus::NoDevice) {
        if (!resetReenumerates()) {
            sent.replugNeeded = true;
            return sent;
        }
        // NoDevice is no failure here: the device is gone from the bus, so resetFailed stays
        // empty.
        const usb::UsbStatus reset = m_connection->resetDevice().status();
        if (reset != usb::UsbStatus::Ok && reset != usb::UsbStatus::NoDevice)
            sent.resetFailed = usb::toString(reset);
    }
    return sent;
}

} // namespace kivo::dfu
