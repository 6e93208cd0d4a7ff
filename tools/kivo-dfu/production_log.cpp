#include "production_log.h"

#include "messages.h"
#include "text_output.h"

#include "os/append_file.h"
#include "os/files.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <utility>

namespace kivo::dfutool {

std::unique_ptr<ProductionLog> ProductionLog::open(const std::string& name, LogContext context, std::string* why)
{
    const std::string printableName = printable(name, NonAscii::Keep);
    const int descriptor = os::openForAppending(name);
    if (descriptor < 0) {
        *why =
            messages::logNotWritable(printableName, messages::withReason(messages::kCannotBeOpenedForAppending, errno));
        return nullptr;
    }
    // A pipe, a terminal or a device has no disk to sync (and says so with
    // an error); a regular file must reach its disk.
    os::FileKind kind;
    const bool onDisk = !os::fileKind(descriptor, &kind) || kind.regular;
    return std::unique_ptr<ProductionLog>(new ProductionLog(printableName, std::move(context), descriptor, onDisk));
}

ProductionLog::ProductionLog(std::string printableName, LogContext context, int descriptor, bool onDisk)
    : m_printableName(std::move(printableName)), m_context(std::move(context)), m_descriptor(descriptor),
      m_onDisk(onDisk)
{}

ProductionLog::~ProductionLog()
{
    os::closeFile(m_descriptor);
}

bool ProductionLog::append(const nlohmann::ordered_json& result, std::chrono::system_clock::time_point endedAt,
                           std::string* why)
{
    nlohmann::ordered_json line = result;
    line["time"] = os::utcTimestamp(endedAt);
    line["station"] = m_context.station;
    line["file"] = m_context.file;
    line["fileSha256"] = m_context.fileSha256;
    // As kivo-dfu's results are printed: ASCII, so no byte of a name can
    // break the line.
    const std::string text = line.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + '\n';

    const std::lock_guard lock(m_writing);
    if (!os::appendAll(m_descriptor, text.data(), text.size())) {
        *why = messages::logLineNotWritten(m_printableName, messages::withReason(messages::kWriteFailed, errno));
        return false;
    }
    if (m_onDisk && !os::syncToDisk(m_descriptor)) {
        *why = messages::logLineNotWritten(m_printableName, messages::withReason(messages::kNotSyncedToDisk, errno));
        return false;
    }
    return true;
}

} // namespace kivo::dfutool
