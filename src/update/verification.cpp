// The read-back after programming and its comparison with the file, as the
// update sequence reports them.

#include "dialog/update_dialog.h"

#include "update/update_texts.h"

#include <QLabel>

namespace texts = kivo::update_texts;
using kivo::sequence::Event;
using kivo::sequence::Problem;

void UpdateDialog::StartVerify(const Event& event)
{
    if (event.kind == Event::Kind::PhaseStarted) {
        m_operationLabel->setText(texts::kVerify);
        return;
    }
    // The file is scanned again for the reference; a file that cannot be
    // opened any more has no image either.
    if (event.problem == Problem::FileChanged) {
        // Nothing was verified: the label stays as after a failed comparison.
        MessageBox(texts::kFileChangedNotVerified);
        m_operationLabel->setText(texts::kVerify);
        return;
    }
    if (event.problem == Problem::FileUnreadable)
        MessageBox(texts::kVerifyFileUnreadable);
    if (event.problem == Problem::FileUnreadable || event.problem == Problem::NoImage)
        MessageBox(texts::kNoImageToVerify);
    else
        MessageBox(texts::kVerifyLaunchError);
    // As the design has it: the label says "Verify" and the bar stays where
    // programming left it; the boxes have told that nothing was verified.
    m_operationLabel->setText(texts::kVerify);
}

void UpdateDialog::CompareImages(const kivo::sequence::Comparison& comparison)
{
    using Outcome = kivo::sequence::Comparison::Outcome;
    switch (comparison.outcome) {
    case Outcome::ReadBackCountUnreadable: MessageBox(texts::kNoReadElements); return;
    case Outcome::ReadBackUnreadable: MessageBox(texts::kNoReadData); return;
    case Outcome::ReferenceUnreadable: MessageBox(texts::kNoSourceData); return;
    case Outcome::Mismatch:
        // A different length or element count counts as much as a different byte.
        MessageBox(texts::kDataNotMatching);
        MessageBox(texts::kVerifyFail);
        return;
    case Outcome::Match:
        m_operationLabel->setText(texts::kVerifySuccessfulLabel);
        MessageBox(texts::kVerifySuccessful);
        return;
    }
}
