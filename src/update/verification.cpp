// The read-back after programming and its comparison with the file.

#include "dialog/update_dialog.h"

#include "dfulib/dfufile.h"
#include "dfulib/dfuops.h"
#include "update/launch_support.h"
#include "update/update_texts.h"

#include <QLabel>

#include <cstring>
#include <vector>

namespace texts = kivo::update_texts;
using kivo::update::ReleaseImage;

namespace {

// The data of one element, fetched with the two-call protocol: the length
// first, then a buffer of exactly that length.
bool FetchElement(ImageHandle image, std::uint32_t index, std::vector<std::uint8_t>* data)
{
    ImageElement element{};
    if (DFUFILE_GetImageElement(image, index, &element) != DFU_SUCCESS)
        return false;
    data->assign(element.dataLength, 0);
    if (data->empty())
        return true;
    const std::uint32_t length = element.dataLength;
    element = ImageElement{};
    element.dataLength = length;
    element.data = data->data();
    return DFUFILE_GetImageElement(image, index, &element) == DFU_SUCCESS && element.dataLength == length;
}

} // namespace

void UpdateDialog::StartVerify()
{
    bool opened = false;
    ImageHandle selected = FindAlternateZeroImage(m_filePath, &opened);
    if (!opened)
        MessageBox(texts::kVerifyFileUnreadable);
    if (selected == 0) {
        MessageBox(texts::kNoImageToVerify);
        return;
    }

    OperationContext record;
    const bool recordMade = kivo::update::MakeLaunchRecord(m_devicePath, DFU_OP_UPLOAD, &record);
    ReleaseImage(&m_sourceImage);
    DFUFILE_FilterImageForOperation(selected, m_mapping, DFU_OP_UPLOAD, 0);
    record.image = selected;
    // The reference is copied after the filter, so it describes exactly the
    // ranges the read-back fills.
    const bool copied = DFUFILE_DuplicateImage(selected, &m_sourceImage) == DFU_SUCCESS;
    if (recordMade && copied && DFUOPS_LaunchOperation(&record, &m_operation) == DFU_SUCCESS)
        return;

    m_operation = 0;
    ReleaseImage(&selected);
    ReleaseImage(&m_sourceImage);
    MessageBox(texts::kVerifyLaunchError);
}

void UpdateDialog::CompareImages(ImageHandle readBack)
{
    bool allFetched = true;
    bool mismatch = false;

    std::uint32_t count = 0;
    if (DFUFILE_GetImageNbElement(readBack, &count) != DFU_SUCCESS) {
        MessageBox(texts::kNoReadElements);
        allFetched = false;
    }

    std::vector<std::uint8_t> readData;
    std::vector<std::uint8_t> referenceData;
    for (std::uint32_t i = 0; allFetched && !mismatch && i < count; ++i) {
        if (!FetchElement(readBack, i, &readData)) {
            MessageBox(texts::kNoReadData);
            allFetched = false;
        } else if (!FetchElement(m_sourceImage, i, &referenceData)) {
            MessageBox(texts::kNoSourceData);
            allFetched = false;
        } else if (readData != referenceData) {
            // A different length counts as a mismatch as much as a different byte.
            mismatch = true;
            MessageBox(texts::kDataNotMatching);
        }
    }

    // Reference elements beyond the read-back's would otherwise go unchecked.
    std::uint32_t referenceCount = 0;
    if (allFetched && !mismatch) {
        if (DFUFILE_GetImageNbElement(m_sourceImage, &referenceCount) != DFU_SUCCESS) {
            MessageBox(texts::kNoSourceData);
            allFetched = false;
        } else if (referenceCount != count) {
            mismatch = true;
            MessageBox(texts::kDataNotMatching);
        }
    }

    ReleaseImage(&m_sourceImage);

    if (!allFetched)
        return;
    if (mismatch) {
        MessageBox(texts::kVerifyFail);
        return;
    }
    m_operationLabel->setText(texts::kVerifySuccessfulLabel);
    MessageBox(texts::kVerifySuccessful);
}
