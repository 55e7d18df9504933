// What the log writes of texts from outside: control characters as escapes.
#include <gtest/gtest.h>

#include <string>

#include "linux/log.h"

namespace {

struct Case {
    std::string text;
    const char* escaped;
};

TEST(LogEscapes, ControlCharactersOfOutsideTextBecomeEscapes)
{
    const Case cases[] = {
        {"dxGetAbout", "dxGetAbout"},
        {"dxFoo\n2027-01-01T00:00:00Z Connected to ws://attacker.example/",
         "dxFoo\\n2027-01-01T00:00:00Z Connected to ws://attacker.example/"},
        {"a\rb\tc", "a\\rb\\tc"},
        {"clear\x1b[2J", "clear\\x1b[2J"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        // C1 in UTF-8 (U+009B, the one-byte CSI); other non-ASCII stays.
        {"csi\xc2\x9b"
         "2J",
         "csi\\u009b2J"},
        {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},
        {"trailing \xc2", "trailing \xc2"},
        // A backslash is no line break: it stays.
        {"already \\n escaped", "already \\n escaped"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeLogText(c.text), c.escaped) << c.escaped;
        EXPECT_EQ(findLogControl(c.text) == std::string_view::npos, c.text == c.escaped) << c.escaped;
    }
}

TEST(LogEscapes, TheSearchFindsAControlAtEveryPositionOfAWord)
{
    // The search goes eight bytes at a time: every offset, in a word and in
    // the tail, and a C1 character split across two words.
    for (size_t at = 0; at < 20; ++at) {
        std::string text(20, 'x');
        text[at] = '\n';
        EXPECT_EQ(findLogControl(text), at);
    }
    std::string split(7, 'x');
    split += "\xc2\x85";
    EXPECT_EQ(findLogControl(split), 7u);
    EXPECT_EQ(findLogControl(std::string(64, 'x')), std::string_view::npos);
}

}  // namespace
