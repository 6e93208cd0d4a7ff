// The real services where they can run without a person or hardware: the
// interface list and notices over a transport, and the folder search.
#include "dfulib/dfu_backend.h"
#include "platform/system_services.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using kivo::platform::TransportDeviceInterfaces;

// A transport that lists what the test says and raises hotplug events on demand.
class ListingTransport : public kivo::usb::Transport {
public:
    std::vector<kivo::usb::DfuInterfaceInfo> interfaces;
    // Kept in the open so that a test can raise events by calling it, from any thread it likes.
    std::function<void(const kivo::usb::HotplugEvent&)> handler;

    std::vector<kivo::usb::DfuInterfaceInfo> enumerateDfuInterfaces() override { return interfaces; }
    // No test here talks to a device, so opening one simply reports that it isn't there.
    kivo::usb::UsbResult<std::unique_ptr<kivo::usb::DeviceConnection>> open(const std::string&) override
    {
        return kivo::usb::UsbStatus::NotFound;
    }
    // Takes an empty function too, which is how a registration is ended.
    void setHotplugHandler(std::function<void(const kivo::usb::HotplugEvent&)> h) override { handler = std::move(h); }
    kivo::usb::Clock& clock() override { return m_clock; }

private:
    kivo::usb::VirtualClock m_clock;
};

// Installs a transport for one test and puts back the previous one afterwards.
struct InstalledTransport {
    // Must stay declared before the installation, which is initialised from it. Destruction runs
    // the other way round, so the installation is undone while the transport still exists.
    std::shared_ptr<ListingTransport> transport = std::make_shared<ListingTransport>();
    kivo::dfu::ScopedTransport installed{transport};
};

// What the handler was given, and the thread it ran on, noted for checking after delivery.
struct Notice {
    std::uint32_t code;
    std::uint32_t deviceType;
    Qt::HANDLE thread;
};

TEST(TransportInterfaces, ListIsUnavailableWithoutATransport)
{
    // Installing null hides any transport that was active before, for the length of this test.
    const kivo::dfu::ScopedTransport noTransport(nullptr);
    TransportDeviceInterfaces interfaces;
    // No value means that the list could not be had, which differs from an empty list with no
    // devices in it.
    EXPECT_FALSE(interfaces.present().has_value());
}

TEST(TransportInterfaces, MapsEachInterfaceAndFlagsUnreadablePaths)
{
    InstalledTransport installed;
    const std::string guid = "#{3fe809ab-fb91-4cb5-a643-69670d52366e}";
    // The cases are a plain entry, one without a description, an empty path, and paths on either
    // side of the length limit: 259 characters pass and 260 fail.
    installed.transport->interfaces = {
        {"usb-1-1:1.0" + guid, std::string("Board"), true, 1},
        {"usb-1-2:1.0" + guid, std::nullopt, true, 2},
        {"", std::string("Gone"), true, 3},
        {std::string(260, 'p'), std::string("Long"), true, 4},
        {std::string(259, 'p'), std::string("Longest"), true, 5},
    };
    TransportDeviceInterfaces interfaces;
    const auto entries = interfaces.present();
    ASSERT_TRUE(entries.has_value());
    // Entries whose path can't be used are flagged, not dropped, so the positions still match the
    // input.
    ASSERT_EQ(entries->size(), 5u);
    EXPECT_EQ((*entries)[0].path, "usb-1-1:1.0" + guid);
    EXPECT_EQ((*entries)[0].description, std::optional<std::string>("Board"));
    EXPECT_FALSE((*entries)[0].detailFails);
    EXPECT_FALSE((*entries)[1].description.has_value());
    EXPECT_TRUE((*entries)[2].detailFails);
    EXPECT_TRUE((*entries)[3].detailFails);
    EXPECT_FALSE((*entries)[4].detailFails);
}

TEST(TransportInterfaces, HotplugFromAnotherThreadArrivesOnThisThreadAsNotices)
{
    InstalledTransport installed;
    // Declared outside the block because the handler refers to it and the count is checked again
    // after the services are gone.
    std::vector<Notice> notices;
    {
        TransportDeviceInterfaces interfaces;
        interfaces.setNoticeHandler([&](std::uint32_t code, const kivo::platform::DeviceChangeHeader* header) {
            // A missing header is noted as 99, so it can't be mistaken for a header whose type is
            // 0.
            notices.push_back({code, header ? header->deviceType : 99u, QThread::currentThreadId()});
        });
        // Setting up the services must have registered with the transport; calling an empty
        // function below would throw.
        ASSERT_TRUE(installed.transport->handler);
        std::thread backend([&] {
            // The first flag tells arrival from removal, the second whether the event concerns an
            // interface. The three calls give an interface arrival, another arrival with type 0,
            // and a removal.
            installed.transport->handler({true, true});
            installed.transport->handler({true, false});
            installed.transport->handler({false, false});
        });
        // Waiting for the thread means all three events are queued before the check, and that the
        // vector isn't read while another thread could write to it.
        backend.join();
        EXPECT_TRUE(notices.empty()); // nothing runs on the backend's thread
        // Delivers the queued events on the calling thread, in the order they were raised.
        QCoreApplication::sendPostedEvents();

        ASSERT_EQ(notices.size(), 3u);
        EXPECT_EQ(notices[0].code, kivo::platform::kDeviceArrival);
        EXPECT_EQ(notices[0].deviceType, kivo::platform::kDeviceTypeInterface);
        EXPECT_EQ(notices[1].code, kivo::platform::kDeviceArrival);
        // Being 0 and not 99, this also shows that the notice came with a header.
        EXPECT_EQ(notices[1].deviceType, 0u);
        EXPECT_EQ(notices[2].code, kivo::platform::kDeviceRemoveComplete);
        for (const Notice& n : notices)
            EXPECT_EQ(n.thread, QThread::currentThreadId());

        // An event raised and not yet delivered when the services go away is dropped.
        installed.transport->handler({false, false});
    }
    // Gives the event raised at the end of the block its chance to arrive; the count must stay at
    // 3.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(notices.size(), 3u);
    EXPECT_FALSE(installed.transport->handler); // unregistered with the services
}

TEST(FolderSearch, ListsMatchingFilesAndFoldersIgnoringCase)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The first two names match apart from case. The others miss by a leading dot, by a different
    // stem, and by an ending after .dfu.
    for (const char* file : {"Board_v1.DFU", "board_v2.dfu", ".BOARD_hidden.dfu", "other.dfu", "board_v3.dfu.bak"}) {
        QFile f(dir.filePath(file));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir(dir.path()).mkdir("BOARD_folder.dfu"));

    kivo::platform::QtFolderSearch search;
    // The pattern is the last part of a path given in the file system's own encoding. The results
    // are bare names without the folder.
    auto found = search.find(QFile::encodeName(dir.path()).toStdString() + "/board*.dfu");
    // The order of the search isn't part of the check. Sorting by bytes puts capitals first, hence
    // BOARD, Board, board.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"BOARD_folder.dfu", "Board_v1.DFU", "board_v2.dfu"}));

    // A dot file is found only when the pattern itself begins with the dot.
    auto hidden = search.find(QFile::encodeName(dir.path()).toStdString() + "/.board*.dfu");
    EXPECT_EQ(hidden, std::vector<std::string>{".BOARD_hidden.dfu"});
    // A folder that doesn't exist gives an empty result, the same as one with no match.
    EXPECT_TRUE(search.find(QFile::encodeName(dir.path()).toStdString() + "/missing/board*.dfu").empty());
}

// Acts on the message box once it is open (it runs its own event loop).
void whenBoxOpens(std::function<void(QMessageBox&)> act)
{
    // Call this before opening the box, since opening blocks until the box is closed. The timer
    // then fires inside the box's own loop. The action is captured by value because this function
    // has returned by that time.
    QTimer::singleShot(0, [act] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
                return act(*box);
        whenBoxOpens(act); // not shown yet: look again on the next turn of its loop
    });
}

TEST(QtBoxes, ShowTheDecodedTextPlainWithOneOkButtonAndNoIcon)
{
    QString caption, text;
    // The starting values differ from the expected ones, so the checks fail if the action never
    // ran.
    Qt::TextFormat format = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::Warning;
    qsizetype buttons = 0;
    whenBoxOpens([&](QMessageBox& box) {
        caption = box.windowTitle();
        text = box.text();
        format = box.textFormat();
        icon = box.icon();
        buttons = box.buttons().size();
        // Comes last because it closes the box and lets show return; everything needed has been
        // copied out by then.
        box.button(QMessageBox::Ok)->click();
    });
    kivo::platform::QtMessageBoxes().show("kivo-update", "Update finish!\n\r<b>VERIFY FAIL!!!</b>");
    EXPECT_EQ(caption, "kivo-update");
    // The carriage return after the line break is gone, while the tags remain as ordinary
    // characters because the format is plain text.
    EXPECT_EQ(text, "Update finish!\n<b>VERIFY FAIL!!!</b>");
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(icon, QMessageBox::NoIcon);
    EXPECT_EQ(buttons, 1);
}

TEST(QtBoxes, QuestionIsYesOnlyWhenYesIsChosen)
{
    // Besides the two buttons, this covers dismissing the box and pressing whichever button is the
    // default. Both must count as no, so a careless Enter can't agree to the question.
    const struct {
        const char* name;
        std::function<void(QMessageBox&)> answer;
        bool yes;
    } cases[] = {
        {"yes", [](QMessageBox& box) { box.button(QMessageBox::Yes)->click(); }, true},
        {"no", [](QMessageBox& box) { box.button(QMessageBox::No)->click(); }, false},
        {"escape", [](QMessageBox& box) { box.reject(); }, false},
        {"default", [](QMessageBox& box) { box.defaultButton()->click(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Arranged anew for each case, because one call answers one box.
        whenBoxOpens(c.answer);
        EXPECT_EQ(kivo::platform::QtMessageBoxes().askYesNo("kivo-update", "Stop?"), c.yes);
    }
}

} // namespace
