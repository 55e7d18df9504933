/*
 * Pins down how the JSON layer prints numbers, reads members, refuses bad text and cleans strings.
 * Trees are held in JsonPtr, while printed text is a separate allocation that the tests return
 * through freeJsonText. Most tests build or parse a small tree and compare either the printed text
 * or the value read back by key.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

#include "json/json_parser.h"

// Returning a std::string copies the text out of the local buffer before that buffer goes away.
static std::string numberText(double d)
{
    char buf[80];
    return formatJsonNumber(d, buf, sizeof buf);
}

// Integral values print without a fraction, other values of moderate size with one decimal, and
// the rest in exponent form. So 15.44 gives "15.4" and 0.04 rounds to "0.0", while 1e-7 and 1e9 +
// 0.5 take the exponent. In 1e60 + 0.5 the half is lost in the double, which leaves an integral
// value.
TEST(JsonNumberText, FormsInOrder)
{
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {15, "15"},
        {15.0, "15"},
        {15.44, "15.4"},
        {0.04, "0.0"},
        {-2.5, "-2.5"},
        {0, "0"},
        {-2147483648.0, "-2147483648"},
        {2147483647.0, "2147483647"},
        {2147483648.0, "2147483648"},  // just above the 32-bit range, integral
        {-2147483649.0, "-2147483649"},
        {1e9 + 0.5, "1.000000e+09"},
        {1e-7, "1.000000e-07"},
        {41.5, "41.5"},
        {12.3, "12.3"},
        {1e60 + 0.5, "1.000000e+60"},  // integral but too large for the fixed form
    };
    for (const Case& c : cases)
        EXPECT_EQ(numberText(c.value), c.text) << c.value;
}

// JSON has no spelling for NaN or infinity, so printing them as such would make the whole reply
// unparsable.
TEST(JsonNumberText, NonFiniteValuesStayValidJson)
{
    EXPECT_EQ(numberText(NAN), "null");
    EXPECT_EQ(numberText(INFINITY), "null");
}

TEST(JsonNumberText, MembersPrintInTheAgentsForms)
{
    JsonPtr obj(createJsonObject());
    addJsonObjectDoubleItem(obj.get(), "a", 15.0);
    addJsonObjectDoubleItem(obj.get(), "b", 15.44);
    addJsonObjectIntItem(obj.get(), "c", -7);
    addJsonObjectLongLongUintItem(obj.get(), "d", 4294967296ULL);
    // The largest 64-bit unsigned value must keep all its digits. Passed through a double it would
    // round up to 18446744073709551616.
    addJsonObjectLongLongUintItem(obj.get(), "e", 18446744073709551615ULL);
    addJsonObjectLongLongUintItem(obj.get(), "f", 0);
    char* text = printJsonUnformatted(obj.get());
    EXPECT_STREQ(text, R"({"a":15,"b":15.4,"c":-7,"d":4294967296,"e":18446744073709551615,"f":0})");
    freeJsonText(text);
}

// Integer reads drop the fraction toward zero, so 7.9 gives 7 and -7.9 gives -7, and booleans
// count as 1 and 0. A string such as "5" is not converted. Since a missing key also gives 0,
// callers cannot tell it from a real zero by this call alone.
TEST(JsonAccess, ReadsMembersWithoutRegardToCase)
{
    JsonPtr root(
        parseJsonString(R"({"Method":"x","N":7.9,"Neg":-7.9,"T":true,"F":false,"S":"5","Big":1e12})"));
    ASSERT_TRUE(root);
    EXPECT_STREQ(getJsonStringValueForKey(root.get(), "method"), "x");
    EXPECT_EQ(getJsonIntValueForKey(root.get(), "n"), 7);
    EXPECT_EQ(getJsonIntValueForKey(root.get(), "neg"), -7);
    EXPECT_EQ(getJsonIntValueForKey(root.get(), "t"), 1);
    EXPECT_EQ(getJsonIntValueForKey(root.get(), "f"), 0);
    EXPECT_EQ(getJsonIntValueForKey(root.get(), "s"), 0);
    EXPECT_EQ(getJsonIntValueForKey(root.get(), "missing"), 0);
    EXPECT_EQ(getJsonIntValueForKey(root.get(), "big"), 2147483647);  // saturates, never wraps
    EXPECT_EQ(getJsonStringValueForKey(root.get(), "n"), nullptr);
    EXPECT_EQ(getJsonObjectIntValue(nullptr), 0);
}

// Anything after the value except white space is refused, so "{}x" fails while the trailing space
// and newline of the last case pass.
TEST(JsonAccess, RefusesTextThatIsNotOneJsonValue)
{
    for (const char* bad : {"", "{", "{}x", "[1,]", "{\"a\":}", "nul"}) {
        JsonPtr root(parseJsonString(bad));
        EXPECT_FALSE(root) << bad;
    }
    EXPECT_EQ(parseJsonString(nullptr), nullptr);
    JsonPtr ok(parseJsonString(" {\"a\":1} \n"));
    EXPECT_TRUE(ok);
}

// A parser that recurses once per bracket must stop at a depth limit, or 100000 levels would
// exhaust the stack before it could return null.
TEST(JsonAccess, DeepNestingIsRefusedNotACrash)
{
    std::string deep(100000, '[');
    JsonPtr root(parseJsonString(deep.c_str()));
    EXPECT_FALSE(root);
}

// A numeric id is skipped without an error, leaving the reply with no id member at all. The string
// id is copied with its quotes.
TEST(JsonAccess, CopiesOnlyStringIds)
{
    JsonPtr numeric(parseJsonString(R"({"id":7})"));
    JsonPtr text(parseJsonString(R"({"id":"7"})"));
    JsonPtr a(initJsonRpcObject()), b(initJsonRpcObject());
    copyJsonStringItem(numeric.get(), a.get(), "id");
    copyJsonStringItem(text.get(), b.get(), "id");
    char* ta = printJsonUnformatted(a.get());
    char* tb = printJsonUnformatted(b.get());
    EXPECT_STREQ(ta, R"({"jsonrpc":"2.0"})");
    EXPECT_STREQ(tb, R"({"jsonrpc":"2.0","id":"7"})");
    freeJsonText(ta);
    freeJsonText(tb);
}

// Texts added to a reply become valid UTF-8: well-formed sequences stay, each
// byte that starts none becomes U+FFFD.
TEST(JsonAccess, TextsAddedAreMadeValidUtf8)
{
    // Replacement goes byte by byte and not once per broken sequence: the cut-short "\xE2\x82"
    // yields two U+FFFD, each three bytes long (EF BF BD). Cleaned text can therefore be up to
    // three times as long as the input.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},
        {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"Caf\xE9", "Caf\xEF\xBF\xBD"},                                            // Latin-1
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong NUL
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},                                // cut short
        {"\x80x", "\xEF\xBF\xBDx"},                                                // lone continuation
    };
    for (const Case& c : cases) {
        JsonPtr o(createJsonObject());
        addJsonObjectStringItem(o.get(), "t", c.in);
        EXPECT_STREQ(getJsonStringValueForKey(o.get(), "t"), c.out) << c.in;
    }
}
