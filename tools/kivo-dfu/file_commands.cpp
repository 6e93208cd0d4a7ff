// How a file command's failure ends it.
#include "file_commands.h"

#include "device_commands.h"
#include "messages.h"

namespace kivo::dfutool {

int endFileCommand(CommandIo& io, const std::optional<FileFailure>& failure)
{
    if (!failure)
        return 0;
    // A stopped make has nothing to say: the program ends by the signal.
    if (failure->exitCode == kExitStopped)
        return failure->exitCode;
    io.err << messages::kPrefix << failure->message << '\n';
    io.commandLineError = failure->exitCode == kFileExitUsage && failure->showUsage;
    return failure->exitCode;
}

} // namespace kivo::dfutool
