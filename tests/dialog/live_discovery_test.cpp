// Discovery end to end over the real interface service: the simulated
// device plugged into the in-process transport, its hotplug events posted to
// the dialog's thread, the refreshes and the device check they lead to.
#include "dfulib/dfu_backend.h"
#include "dialog_rig.h"
#include "platform/system_services.h"
#include "sim/sim_transport.h"

#include <gtest/gtest.h>

using namespace dialog_test;

namespace {

TEST(LiveDiscovery, PlugAndUnplugReachTheDialogThroughHotplug)
{
    // The transport and the simulated device share this one clock, so both see the same virtual
    // time.
    auto clock = std::make_shared<kivo::usb::VirtualClock>();
    auto transport = std::make_shared<kivo::sim::SimTransport>(clock);
    const kivo::dfu::ScopedTransport transportInstalled(transport);
    {
        // The inner block destroys the dialog and its services while the transport is still
        // installed.
        auto boxes = std::make_shared<kivo::platform::ScriptedMessageBoxes>();
        auto services = kivo::platform::scriptedServices(nullptr, boxes);
        // Replaces the scripted interface list with the real one; the message boxes stay scripted
        // so that none can block the test.
        services.devices = std::make_shared<kivo::platform::TransportDeviceInterfaces>();
        UpdateDialog dialog(services);
        dialog.OnInit();
        auto label = [&](int id) { return qobject_cast<QLabel*>(dialog.control(id))->text(); };
        // QPixmap has no equality operator, so the pictures are compared as images.
        auto shows = [&](const QIcon& icon) {
            return qobject_cast<QLabel*>(dialog.control(UpdateDialog::IDC_DEVICE_ICON))->pixmap().toImage() ==
                   Rig::image(icon);
        };
        ASSERT_EQ(label(UpdateDialog::IDC_DEVICE), "No device");

        auto device = std::make_shared<kivo::sim::SimDevice>(kivo::sim::SimConfig{}, clock);
        const std::string path = transport->attach(device);
        // Attaching only queues the notice. Until posted events are delivered the dialog still
        // shows the state from OnInit.
        QCoreApplication::sendPostedEvents(); // the arrival notice

        // The dialog keeps the path in upper case, unlike the one the transport returned.
        EXPECT_EQ(dialog.devicePath(), QString::fromStdString(path).toUpper().toStdString());
        EXPECT_EQ(dialog.deviceDescription(), device->config().product);
        EXPECT_TRUE(shows(dialog.deviceIcon()));
        // The label shows the configured name, while the description above is the product text.
        // The name and an enabled Browse button follow from a device check that passed.
        EXPECT_EQ(label(UpdateDialog::IDC_DEVICE), QString::fromStdString(device->config().name));
        EXPECT_TRUE(dialog.control(UpdateDialog::IDC_BROWSE)->isEnabled());

        transport->detach(device);
        QCoreApplication::sendPostedEvents(); // the removal notice

        EXPECT_EQ(dialog.deviceDescription(), "No device");
        EXPECT_TRUE(shows(dialog.noDeviceIcon()));
        EXPECT_EQ(label(UpdateDialog::IDC_DEVICE), "No device");
        EXPECT_FALSE(dialog.control(UpdateDialog::IDC_BROWSE)->isEnabled());
        // Neither plugging in nor unplugging an idle device is reported in a box.
        EXPECT_TRUE(boxes->boxes().empty());
    }
}

} // namespace
