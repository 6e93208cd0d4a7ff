// Interface paths as values: the dialog keeps them in upper case, the
// enumeration delivers them in lower case, and both must name the same
// interface; paths that differ in anything but ASCII letter case must not.
#include "usb/interface_path.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using kivo::usb::InterfacePath;

const std::string kListed = "usb-1-1.4:1.0#{3fe809ab-fb91-4cb5-a643-69670d52366e}";

struct PathCase {
    const char* what;
    std::string other;
    bool same;
};

void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.what;
}

class InterfacePathEquality : public ::testing::TestWithParam<PathCase> {};

TEST_P(InterfacePathEquality, IgnoresOnlyAsciiLetterCase)
{
    const PathCase& c = GetParam();
    const InterfacePath listed(kListed);
    const InterfacePath other(c.other);
    EXPECT_EQ(listed == other, c.same);
    EXPECT_EQ(other == listed, c.same);
    // The ordering agrees: equal paths are equivalent, others are not.
    EXPECT_EQ(listed <=> other == 0, c.same);
    EXPECT_EQ(other.text(), c.other) << "the text is kept as given";
}

const PathCase kPathCases[] = {
    {"the same text", kListed, true},
    {"upper case, as the dialog keeps it", "USB-1-1.4:1.0#{3FE809AB-FB91-4CB5-A643-69670D52366E}", true},
    {"mixed case", "Usb-1-1.4:1.0#{3Fe809aB-fb91-4cb5-A643-69670d52366e}", true},
    {"another port", "usb-1-1.5:1.0#{3fe809ab-fb91-4cb5-a643-69670d52366e}", false},
    {"another interface", "usb-1-1.4:1.1#{3fe809ab-fb91-4cb5-a643-69670d52366e}", false},
    {"the run-time class", "usb-1-1.4:1.0#{cb979912-5029-420a-aeb1-34fc0a7d5726}", false},
    {"a prefix of it", "usb-1-1.4:1.0#{3fe809ab-fb91-4cb5-a643-69670d52366e", false},
    {"a longer text", kListed + " ", false},
    {"the empty text", "", false},
    // Only ASCII letters have a case: '@' and '`' sit next to 'A' and 'a',
    // and a byte above 0x7F is not folded whatever the locale says.
    {"'@' is not a letter", "usb-1-1.4:1.0#{3fe809ab-fb91-4cb5-a643-69670d52366@}", false},
    {"a byte above 0x7F", "usb-1-1.4:1.0#{3fe809ab-fb91-4cb5-a643-69670d52366\xC5}", false},
};

INSTANTIATE_TEST_SUITE_P(Table, InterfacePathEquality, ::testing::ValuesIn(kPathCases));

TEST(InterfacePath, UpperTextFoldsOnlyAsciiLetters)
{
    EXPECT_EQ(InterfacePath(kListed).upperText(), "USB-1-1.4:1.0#{3FE809AB-FB91-4CB5-A643-69670D52366E}");
    EXPECT_EQ(InterfacePath("a`z{\xE9}").upperText(), "A`Z{\xE9}");
}

TEST(InterfacePath, KeysOneMapEntryPerInterface)
{
    std::map<InterfacePath, int> entries;
    entries[InterfacePath(kListed)] = 1;
    entries[InterfacePath("USB-1-1.4:1.0#{3FE809AB-FB91-4CB5-A643-69670D52366E}")] = 2;
    entries[InterfacePath("usb-1-1.5:1.0#{3fe809ab-fb91-4cb5-a643-69670d52366e}")] = 3;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at(InterfacePath("Usb-1-1.4:1.0#{3FE809ab-fb91-4cb5-a643-69670d52366e}")), 2);
    EXPECT_EQ(entries.begin()->first.text(), kListed) << "the first text given stays the key's";
    // Letter case does not decide the order; other bytes compare as unsigned.
    EXPECT_LT(InterfacePath("usb-1"), InterfacePath("USB-2"));
    EXPECT_LT(InterfacePath("USB-1"), InterfacePath("usb-2"));
    EXPECT_LT(InterfacePath("usb-1"), InterfacePath("usb-1\xC5"));
}

} // namespace
