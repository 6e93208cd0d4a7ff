// kivo-dfu flash: the file's image programmed, read back and compared and,
// with --leave, the device told to leave DFU mode, all by the update
// sequence; on a 1.1a device the .dfu file's image for one alternate
// setting (erased first), on a plain DFU 1.1 device the plain file's image.
// One board's work is board_flash.h's; this file chooses the device, shows
// the progress and prints the result. With --all every DFU-mode device
// attached is flashed at once (boards.h).
#include "board_flash.h"
#include "boards.h"

namespace kivo::dfutool {

using namespace device;

int flashCommand(const FlashOptions& options, CommandIo& io)
{
    int exit = kExitDone;
    const std::optional<FlashStart> start = startFlash(options, io, &exit);
    if (!start)
        return exit;
    const FlashFile& file = start->file;
    ProductionLog* const log = start->log.get();
    if (options.all)
        return flashAll(file, options, log, io);

    const std::optional<Interface> device = chooseTarget(options, options.json, io, &exit, false);
    if (!device)
        return exit;
    BoardFlash board(file, options, *device, io.stop);
    if (board.start()) {
        ProgressReport progress(io, DFU_Transport()->clock());
        drive(board, io, progress, [](const Event&) {});
    }
    const Ending ending = board.ending();
    const std::optional<std::string> notRecorded = logEnding(log, ending);
    const int status = print(io, options.json, ending);
    if (!notRecorded)
        return status;
    // The result stands, its record does not: an output not written.
    io.err << *notRecorded << '\n';
    return status == kExitDone ? kExitFileRefused : status;
}

} // namespace kivo::dfutool
