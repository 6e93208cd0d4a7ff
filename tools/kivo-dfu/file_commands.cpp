// The file commands' dispatch, as kivo-dfu runs it and the fuzz target
// calls it.
#include "file_commands.h"

#include "command_line.h"
#include "device_commands.h"
#include "messages.h"
#include "text_output.h"

#include <new>

namespace kivo::dfutool {

int runFileCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const std::atomic<bool>& stop)
{
    std::optional<FileFailure> failure;
    try {
        if (args.empty())
            failure = FileFailure{kFileExitUsage, messages::kNoCommand};
        else if (args[0] == "info")
            failure = infoCommand({args.begin() + 1, args.end()}, out, err);
        else if (args[0] == "make")
            failure = makeCommand({args.begin() + 1, args.end()}, out, stop);
        else
            failure = FileFailure{kFileExitUsage, messages::unknownCommand(printable(args[0], NonAscii::Escape))};
    } catch (const std::bad_alloc&) {
        failure = FileFailure{kFileExitError, messages::kOutOfMemory};
    }
    if (!failure)
        return 0;
    // A stopped make has nothing to say: the caller ends by the signal.
    if (failure->exitCode == kExitStopped)
        return failure->exitCode;
    err << messages::kPrefix << failure->message << '\n';
    // The usage names every command.
    if (failure->exitCode == kFileExitUsage && failure->showUsage)
        err << messages::kFileUsage << deviceUsage();
    return failure->exitCode;
}

} // namespace kivo::dfutool
