// The per-thread reason of the last failing call of the file library and the
// mapping calls, read back through DFUFILE_LastError().
#pragma once

#include "dfulib/dfu_types.h"

#include <string>

namespace kivo::dfu {

// Records `why` for this thread and returns `status`, so a failing call can
// end with `return failWith(DFU_ERROR_FILE, "...")`.
DfuStatus failWith(DfuStatus status, std::string why);

// The reason recorded last on this thread ("" when none).
const std::string& lastError();

} // namespace kivo::dfu
