// kivo-dfu's table of commands: the manual page names every command and
// option it declares.
#include "command_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kivo::test {
namespace {

namespace tool = dfutool;

// ---- the manual page ----

// Every command of the table and each option it declares has its place in
// the manual page: an entry whose tag names the option, either among the
// options (naming the command among those it serves) or in the command's
// own entry.
TEST(DeclaredOptions, AreAllInTheManualPage)
{
    std::ifstream in(KIVO_DFU_MAN_PAGE);
    std::string page{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(page.empty());
    for (std::size_t at = page.find("\\-"); at != std::string::npos; at = page.find("\\-", at))
        page.erase(at, 1);
    const auto tagAt = [&](std::size_t at) { return page.substr(at + 5, page.find('\n', at + 5) - at - 5) + " "; };
    const auto entries = [&](std::size_t from, std::size_t to) {
        std::vector<std::size_t> found;
        for (std::size_t at = page.find("\n.TP\n", from); at < to; at = page.find("\n.TP\n", at + 1))
            found.push_back(at);
        return found;
    };
    const auto namesOption = [](const std::string& tag, const std::string& option) {
        return tag.find(option + " ") != std::string::npos || tag.find(option + "\"") != std::string::npos;
    };
    for (const tool::Command* command : tool::commandTable()) {
        const std::string name = command->name();
        SCOPED_TRACE(name);
        if (command->family() == tool::Family::Program) {
            bool found = false;
            for (std::size_t at : entries(0, std::string::npos))
                found = found || (namesOption(tagAt(at), name) &&
                                  (!command->alias() || namesOption(tagAt(at), command->alias())));
            EXPECT_TRUE(found);
            continue;
        }
        EXPECT_NE(page.find(".B kivo-dfu " + name + "\n"), std::string::npos);
        // The command's own entry, and the entries nested in it.
        std::size_t own = std::string::npos, ownEnd = std::string::npos;
        for (std::size_t at : entries(0, std::string::npos)) {
            const std::string tag = tagAt(at);
            if (tag == ".B " + name + " " || tag.rfind(".BI \"" + name + " ", 0) == 0) {
                own = at;
                const std::size_t next = page.find("\n.TP\n", at + 1), nested = page.find("\n.RS\n", at);
                ownEnd = nested < next ? page.find("\n.RE\n", nested) : next;
            }
        }
        ASSERT_NE(own, std::string::npos) << "no entry for the command";
        for (const tool::OptionInfo* option : command->options()) {
            bool found = false;
            for (std::size_t at : entries(0, std::string::npos)) {
                const bool nestedInOwn = at > own && at < ownEnd;
                found = found || (namesOption(tagAt(at), option->name) &&
                                  (nestedInOwn || page.substr(at, 200).find(name) != std::string::npos));
            }
            EXPECT_TRUE(found) << option->name << " of " << name;
        }
    }
}

} // namespace
} // namespace kivo::test
