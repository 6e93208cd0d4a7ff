// How info and make read their arguments, shared by the two (internal to
// kivo-dfu): the usual conventions, "--opt=value" and "--", over parsers
// that stay by hand because make's --alt groups depend on their order.
#pragma once

#include "file_commands.h"
#include "text_output.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::dfutool::file_arguments {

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

// An option as written, not an operand: "-x" or "--xyz" ("-" alone is an
// operand: standard output, for make's OUT).
inline bool isOptionWord(const std::string& arg)
{
    return arg.size() > 1 && arg[0] == '-';
}

// Names inside a .dfu file are arbitrary bytes.
inline std::string printable(const std::string& text)
{
    return dfutool::printable(text, NonAscii::Escape);
}

// "--opt=value" as "--opt" "value" for the options that take one; after
// "--" every argument is an operand. Operands that look like an option
// are marked by kOperand so the parsers take them as such.
inline constexpr const char* kOperand = "\x01";

inline std::vector<std::string> splitArguments(const std::vector<std::string>& args,
                                               std::span<const std::string_view> withValue)
{
    std::vector<std::string> split;
    bool operandsOnly = false;
    for (const std::string& arg : args) {
        const std::size_t equals = arg.find('=');
        if (operandsOnly) {
            split.push_back(isOptionWord(arg) ? std::string(kOperand).append(arg) : arg);
        } else if (arg == "--") {
            operandsOnly = true;
        } else if (arg.rfind("--", 0) == 0 && equals != std::string::npos &&
                   std::find(withValue.begin(), withValue.end(), std::string_view(arg).substr(0, equals)) !=
                       withValue.end()) {
            split.push_back(arg.substr(0, equals));
            split.push_back(arg.substr(equals + 1));
        } else {
            split.push_back(arg);
        }
    }
    return split;
}

inline std::string operand(const std::string& arg)
{
    return arg.rfind(kOperand, 0) == 0 ? arg.substr(1) : arg;
}

inline bool asksForHelp(const std::vector<std::string>& args)
{
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; });
}

} // namespace kivo::dfutool::file_arguments
