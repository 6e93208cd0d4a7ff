// Pieces shared by the three places that launch an operation (the erase in
// StartUpgrade, programming in the monitor, the read-back in StartVerify).
#pragma once

#include "dfulib/dfu_types.h"

#include <string>

class UpdateDialog;

namespace kivo::update {

// A launch record from all zeros with the two GUIDs, the operation code and
// the device path. False when the path does not fit the record's 259
// characters: such a record would name another device, so it is not made.
bool MakeLaunchRecord(const std::string& devicePath, std::int32_t operation, OperationContext* record);

// Releases the image when there is one and forgets the handle, so a second
// call does nothing.
void ReleaseImage(ImageHandle* image);

// After a launch that did not start: nothing runs, so the Operation label and
// the progress bar go back to idle; the status field gets the launch error and
// the user a box with it, followed by `detail` (may be empty).
void ReportLaunchRefused(UpdateDialog& dialog, const std::string& detail);

} // namespace kivo::update
