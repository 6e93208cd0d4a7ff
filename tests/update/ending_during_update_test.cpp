// Ending the dialog (Exit, Escape, the close box, Enter) while a real update
// runs on the simulated device: the user is asked first; "No" leaves the
// update running untouched, "Yes" stops it before the dialog ends.
#include "dialog_rig.h"

#include "../dialog/ending_cases.h"
#include "update/update_texts.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace kivo::test {
namespace {

using ending_cases::EndingCase;

// A dialog whose update has started (its erase is running), shown so that
// keys and clicks reach it.
struct Updating {
    Updating()
    {
        dfu::DfuFileModel model;
        model.targets.push_back(makeTarget(0, {makeBlock(kFlashStart, 5000)}));
        rig.writeFirmware("KIVO100_app.dfu", model);
        rig.start();
        EXPECT_TRUE(rig.browseAndSelect("KIVO100_app.dfu"));
        QObject::connect(&rig.dialog(), &QDialog::finished, [this](int result) { endings.push_back(result); });
        rig.dialog().show();
        rig.dialog().OnUpdate();
        EXPECT_TRUE(rig.dialog().isOperationRunning());
        EXPECT_TRUE(rig.takeBoxes().empty());
    }
    DialogRig rig;
    std::vector<int> endings;
};

class EndingDuringUpdate : public ::testing::TestWithParam<EndingCase> {};

TEST_P(EndingDuringUpdate, AsksAndStaysWhenTheAnswerIsNo)
{
    Updating u;
    const std::uint64_t running = u.rig.dialog().runningOperation();
    u.rig.boxes().setAnswer(false);
    GetParam().act(u.rig.dialog());
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(u.rig.boxes().boxes().size(), 1u);
    EXPECT_TRUE(u.rig.boxes().boxes()[0].question);
    EXPECT_EQ(u.rig.boxes().boxes()[0].caption, u.rig.dialog().ApplicationTitle());
    EXPECT_EQ(u.rig.boxes().boxes()[0].text, "An update is still running. Stop it and close the program?\n"
                                             "The device stays in DFU mode and can be updated again.");
    EXPECT_TRUE(u.endings.empty());
    EXPECT_TRUE(u.rig.dialog().isVisible());
    EXPECT_EQ(u.rig.dialog().runningOperation(), running);
    // The update goes on to its end.
    EXPECT_TRUE(u.rig.runUntilIdle());
}

TEST_P(EndingDuringUpdate, LeavesWhenTheAnswerIsYesAfterStoppingTheUpdate)
{
    Updating u;
    u.rig.boxes().setAnswer(true);
    GetParam().act(u.rig.dialog());
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(u.rig.boxes().boxes().size(), 1u);
    EXPECT_EQ(u.endings, std::vector{GetParam().result});
    EXPECT_FALSE(u.rig.dialog().isOperationRunning()); // stopped before leaving
    // Nothing drives the device any more.
    const std::uint64_t requests = u.rig.device().controlRequestCount();
    u.rig.tick();
    EXPECT_EQ(u.rig.device().controlRequestCount(), requests);
}

// The update ends while the question is open: its result box comes once the
// question is answered, not over it; "Yes" then leaves with nothing to stop,
// "No" stays.
TEST_P(EndingDuringUpdate, AnUpdateThatEndsWhileAskedShowsItsResultAfterTheQuestion)
{
    for (bool leave : {false, true}) {
        SCOPED_TRACE(leave ? "answered yes" : "answered no");
        Updating u;
        u.rig.boxes().setAnswer(leave);
        std::size_t boxesWhileAsked = 0;
        u.rig.boxes().setWhileOpen([&](const platform::ScriptedMessageBoxes::Box& box) {
            if (!box.question)
                return;
            EXPECT_TRUE(u.rig.runUntilIdle());
            boxesWhileAsked = u.rig.boxes().boxes().size();
        });
        GetParam().act(u.rig.dialog());
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(boxesWhileAsked, 1u);
        ASSERT_EQ(u.rig.boxes().boxes().size(), 2u);
        EXPECT_TRUE(u.rig.boxes().boxes()[0].question);
        EXPECT_EQ(u.rig.boxes().boxes()[1].text, update_texts::kVerifySuccessful);
        EXPECT_EQ(u.endings.size(), leave ? 1u : 0u);
        EXPECT_FALSE(u.rig.dialog().isOperationRunning());
    }
}

INSTANTIATE_TEST_SUITE_P(Dialog, EndingDuringUpdate, ::testing::ValuesIn(ending_cases::kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kivo::test
