// kivo-dfu info: the ids, CRC, targets and elements of a .dfu file (or the
// image size of a plain DFU file), as a report or one JSON object.
#include "file_commands.h"
#include "file_failures.h"
#include "messages.h"
#include "text_output.h"

#include "dfulib/dfu_container.h"

#include <nlohmann/json.hpp>

#include <map>
#include <span>
#include <variant>

namespace kivo::dfutool {

using namespace dfu;
using namespace file_failures;

namespace {

// The JSON "format" of each kind of file.
constexpr const char* kFormat11a = "1.1a";
constexpr const char* kFormatPlain = "plain";

// Names are bytes, not necessarily UTF-8: invalid sequences become U+FFFD
// and everything is written as ASCII, so the output stays JSON.
std::string asJson(const nlohmann::ordered_json& report)
{
    return report.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

std::ostream& idsLine(std::ostream& out, std::uint16_t vendor, std::uint16_t product, std::uint16_t device)
{
    return out << "vendor " << hex(vendor, 4) << ", product " << hex(product, 4) << ", device " << hex(device, 4)
               << '\n';
}

// A plain file has no targets: the JSON keeps the container's fields (an
// empty "targets") and adds the image's size.
void showPlain(const PlainDfuFile& file, std::uint32_t crc, bool json, std::ostream& out)
{
    if (json) {
        nlohmann::ordered_json report;
        report["vendor"] = file.vendor;
        report["product"] = file.product;
        report["device"] = file.device;
        report["targets"] = nlohmann::ordered_json::array();
        report["format"] = kFormatPlain;
        report["size"] = file.image.size();
        out << asJson(report) << '\n';
        return;
    }
    idsLine(out, file.vendor, file.product, file.device)
        << "CRC " << hex(crc, 8) << ": ok\n"
        << "plain DFU file: one image of " << file.image.size() << (file.image.size() == 1 ? " byte" : " bytes")
        << ", no addresses (the device decides where it goes)\n";
}

// The report of the file at `path` on `out` (one JSON object with `json`),
// warnings on `err`.
std::optional<FileFailure> showInfo(const std::string& path, bool json, std::ostream& out, std::ostream& err)
{
    std::string why;
    const std::optional<SharedBytes> bytes = readWholeFile(path, &why);
    if (!bytes)
        return fileError(printable(why));
    const std::optional<AnyDfuFile> file = parseAnyDfu(*bytes, &why);
    if (!file)
        return fileError(messages::fileProblem(printable(path), why));
    const std::uint32_t crc = dfuCrc(std::span(*bytes).first(bytes->size() - 4));
    if (const PlainDfuFile* plain = std::get_if<PlainDfuFile>(&*file)) {
        showPlain(*plain, crc, json, out);
        return std::nullopt;
    }
    const DfuFileModel* model = &std::get<DfuFileModel>(*file);
    // On standard error, so the report and the JSON keep their form.
    std::map<std::uint8_t, std::uint32_t> imagesPerAlternate;
    for (const DfuTarget& target : model->targets)
        ++imagesPerAlternate[target.alternate];
    for (const auto& [alternate, count] : imagesPerAlternate)
        if (count > 1)
            err << messages::kPrefix << messages::severalImagesWarning(printable(path), count, alternate) << '\n';

    if (json) {
        nlohmann::ordered_json report;
        report["vendor"] = model->vendor;
        report["product"] = model->product;
        report["device"] = model->device;
        report["targets"] = nlohmann::ordered_json::array();
        for (const DfuTarget& target : model->targets) {
            nlohmann::ordered_json entry;
            entry["alternate"] = target.alternate;
            entry["name"] = target.name;
            entry["elements"] = nlohmann::ordered_json::array();
            for (const DataBlock& element : target.elements)
                entry["elements"].push_back({{"address", element.address}, {"size", element.data.size()}});
            report["targets"].push_back(std::move(entry));
        }
        report["format"] = kFormat11a;
        out << asJson(report) << '\n';
        return std::nullopt;
    }

    idsLine(out, model->vendor, model->product, model->device)
        << "CRC " << hex(crc, 8) << ": ok\n"
        << model->targets.size() << (model->targets.size() == 1 ? " target\n" : " targets\n");
    for (std::size_t t = 0; t < model->targets.size(); ++t) {
        const DfuTarget& target = model->targets[t];
        out << "target " << t << ": alternate " << unsigned{target.alternate} << ", name \"" << printable(target.name)
            << "\", " << target.elements.size() << (target.elements.size() == 1 ? " element\n" : " elements\n");
        for (std::size_t e = 0; e < target.elements.size(); ++e)
            out << "  element " << e << ": address " << hex(target.elements[e].address, 8) << ", size "
                << target.elements[e].data.size() << '\n';
    }
    return std::nullopt;
}

} // namespace

int infoCommand(const InfoOptions& options, CommandIo& io)
{
    return endFileCommand(io, showInfo(*options.file, options.json, io.out, io.err));
}

} // namespace kivo::dfutool
