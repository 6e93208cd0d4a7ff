// How info and make say why they end without their result (internal to
// kivo-dfu): the failures they return and the texts they name.
#pragma once

#include "file_commands.h"
#include "text_output.h"

#include <string>

namespace kivo::dfutool::file_failures {

inline FileFailure usage(const std::string& message)
{
    return {kFileExitUsage, message};
}

inline FileFailure fileError(const std::string& message)
{
    return {kFileExitError, message};
}

// Status kFileExitUsage for what an input holds, not for how the command
// line is written: no usage under the line.
inline FileFailure inputRefused(const std::string& message)
{
    return {kFileExitUsage, message, false};
}

// Names inside a .dfu file are arbitrary bytes.
inline std::string printable(const std::string& text)
{
    return dfutool::printable(text, NonAscii::Escape);
}

} // namespace kivo::dfutool::file_failures
