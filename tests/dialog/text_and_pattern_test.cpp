// The decoding of the program's byte texts for the screen, and the folder
// search's name patterns.
#include "platform/display_text.h"
#include "platform/name_pattern.h"

#include <gtest/gtest.h>

namespace {

TEST(DisplayText, DecodesEachKindOfTextCorrectly)
{
    const struct {
        const char* name;
        std::string bytes;
        QString shown;
    } cases[] = {
        {"program text in Windows-1250",
         "Nie znaleziono urz\xB9"
         "dzenia",
         QString::fromUtf8("Nie znaleziono urządzenia")},
        {"Windows-1250 letters across the code page", "\x8A\x9F\xA3\xEA\xFE", QString::fromUtf8("ŠźŁęţ")},
        {"UTF-8 file name", "\xC5\xBC\xC3\xB3\xC5\x82w.dfu", QString::fromUtf8("żółw.dfu")},
        {"line feed then carriage return", "Update finish!\n\r(No verify)", "Update finish!\n(No verify)"},
        {"undefined byte",
         "a\x81"
         "b",
         QString("a") + QChar(QChar::ReplacementCharacter) + "b"},
        {"embedded zero kept", std::string("a\0b", 3), QString(QStringLiteral("a")) + QChar(0) + "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kivo::platform::textForDisplay(c.bytes), c.shown);
    }
}

TEST(NamePattern, MatchesAsTheFolderSearchDoes)
{
    const struct {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"BOARD*.dfu", "BOARD_v1.dfu", true},
        {"BOARD*.dfu", "board_v1.DFU", true}, // letter case ignored
        {"BOARD*.dfu", "BOARD.dfu", true},    // '*' may be empty
        {"BOARD*.dfu", "BOARD_v1.dfu.bak", false},
        {"BOARD*.dfu", "XBOARD.dfu", false},
        {"BOARD*.dfu", "BOARD_v1.dfx", false},
        {"*.dfu", ".dfu", true},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a*b*c", "aXbYbZc", true}, // back-tracking over a false start
        {"a*b*c", "aXbYcZ", false},
        {"A?.dfu", "AB.dfu", false}, // '?' is a plain character
        {"A?.dfu", "A?.dfu", true},
        {"\xC5\xBC*", "\xC5\xBColw", true}, // bytes outside ASCII compare as they are
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        EXPECT_EQ(kivo::platform::matchesNamePattern(c.pattern, c.name), c.matches);
    }
}

TEST(NamePattern, LongHostileNamesStayCheap)
{
    // Exponential back-tracking would never finish on this; a linear matcher does at once.
    const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*b";
    const std::string name(20000, 'a');
    EXPECT_FALSE(kivo::platform::matchesNamePattern(pattern, name));
}

} // namespace
