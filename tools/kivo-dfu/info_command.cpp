// kivo-dfu info: the ids, CRC, targets and elements of a .dfu file, as a
// report or one JSON object.
#include "file_arguments.h"
#include "file_commands.h"
#include "messages.h"
#include "text_output.h"

#include "dfulib/dfu_container.h"

#include <nlohmann/json.hpp>

#include <map>
#include <span>

namespace kivo::dfutool {

using namespace dfu;
using namespace file_arguments;

std::optional<FileFailure> infoCommand(const std::vector<std::string>& givenArgs, std::ostream& out, std::ostream& err)
{
    const std::vector<std::string> args = splitArguments(givenArgs, {});
    if (asksForHelp(args)) {
        out << messages::kInfoHelp;
        return std::nullopt;
    }
    std::optional<std::string> path;
    bool json = false;
    for (const std::string& arg : args) {
        if (arg == "--json")
            json = true;
        else if (arg.rfind("--", 0) == 0 || path)
            return usage(messages::unexpectedArgument(printable(operand(arg))));
        else
            path = operand(arg);
    }
    if (!path)
        return usage(messages::kInfoNeedsFile);

    std::string why;
    const std::optional<SharedBytes> bytes = readWholeFile(*path, &why);
    if (!bytes)
        return fileError(printable(why));
    const std::optional<DfuFileModel> model = parseDfu(*bytes, &why);
    if (!model)
        return fileError(messages::fileProblem(printable(*path), why));
    const std::uint32_t crc = dfuCrc(std::span(*bytes).first(bytes->size() - 4));
    // On standard error, so the report and the JSON keep their form.
    std::map<std::uint8_t, std::uint32_t> imagesPerAlternate;
    for (const DfuTarget& target : model->targets)
        ++imagesPerAlternate[target.alternate];
    for (const auto& [alternate, count] : imagesPerAlternate)
        if (count > 1)
            err << messages::kPrefix << messages::severalImagesWarning(printable(*path), count, alternate) << '\n';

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
        // Names are bytes, not necessarily UTF-8: invalid sequences become
        // U+FFFD and everything is written as ASCII, so the output stays JSON.
        out << report.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) << '\n';
        return std::nullopt;
    }

    out << "vendor " << hex(model->vendor, 4) << ", product " << hex(model->product, 4) << ", device "
        << hex(model->device, 4) << '\n'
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

} // namespace kivo::dfutool
