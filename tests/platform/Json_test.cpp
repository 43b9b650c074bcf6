/*
 * Checks two ways of reading members from a JSON value, and the functions that parse and dump
 * whole texts. The strict readers give no value for an absent or null member and throw a
 * DecodeError on a wrong type, while the loose ones turn an unexpected type into no value. The
 * parsing tests hold several entry points against each other: parse is the reference for
 * parseTaking, which has to give the same result even when it takes a long string out of the text
 * in place. parseChecked adds whether a text was refused for its depth.
 */
#include "platform/Json.hpp"

#include <gtest/gtest.h>

using namespace zerva;

TEST(StrictJson, AbsentAndNullAreNoValue) {
    Json j = Json::parse(R"({"a": null})");
    EXPECT_EQ(strict::optString(j, "a"), std::nullopt);
    EXPECT_EQ(strict::optString(j, "b"), std::nullopt);
    // The same null member that optString reads as no value has to throw when the string is
    // required.
    EXPECT_THROW(strict::reqString(j, "a"), DecodeError);
}

TEST(StrictJson, WrongTypesFailAndNameTheKey) {
    struct Case {
        const char* json;
        // The readers are called just for their exception, so the lambdas drop the result. Each
        // row uses the key "k", which lets one search in the catch block serve the whole table.
        std::function<void(const Json&)> read;
    } cases[] = {
        {R"({"k": 1})", [](const Json& j) { strict::optBool(j, "k"); }},
        {R"({"k": "true"})", [](const Json& j) { strict::optBool(j, "k"); }},
        {R"({"k": "18787"})", [](const Json& j) { strict::optInt(j, "k"); }},
        {R"({"k": 1.5})", [](const Json& j) { strict::optInt(j, "k"); }},
        {R"({"k": 7})", [](const Json& j) { strict::optString(j, "k"); }},
        {R"({"k": ["a", 1]})", [](const Json& j) { strict::optStringArray(j, "k"); }},
        {R"({"k": {"a": 1}})", [](const Json& j) { strict::optStringMap(j, "k"); }},
        {R"({"k": []})", [](const Json& j) { strict::optObject(j, "k"); }},
    };
    for (const auto& c : cases) {
        Json j = Json::parse(c.json);
        try {
            c.read(j);
            // Reached when the reader returned without throwing. ADD_FAILURE is not fatal, so the
            // remaining rows still run.
            ADD_FAILURE() << "no error for " << c.json;
        } catch (const DecodeError& e) {
            // The search includes the quotation marks around the key, so a bare letter k elsewhere
            // in the message does not satisfy it.
            EXPECT_NE(std::string(e.what()).find("\"k\""), std::string::npos) << e.what();
        }
    }
}

TEST(StrictJson, IntegralNumbersReadAsIntegers) {
    Json j = Json::parse(R"({"a": 18787, "b": 5.0, "c": 2.5})");
    EXPECT_EQ(strict::optInt(j, "a"), 18787);
    // 5.0 is written as a floating-point number but has no fraction, so it reads as 5; the 1.5 in
    // the table above is refused.
    EXPECT_EQ(strict::optInt(j, "b"), 5);
    EXPECT_EQ(strict::optDouble(j, "a"), 18787.0);
    EXPECT_EQ(strict::optDouble(j, "c"), 2.5);
}

TEST(LooseJson, UnexpectedTypesReadAsAbsent) {
    // As a boolean, the number 1 reads as true and 0 as false, but 2 gives no value. As an
    // integer, 3.0 reads as 3.
    Json j = Json::parse(R"({"s": 1, "b": 1, "z": 0, "t": true, "two": 2, "f": 3.0, "x": "y"})");
    EXPECT_EQ(loose::string(j, "s"), std::nullopt);
    EXPECT_EQ(loose::boolean(j, "b"), true);
    EXPECT_EQ(loose::boolean(j, "z"), false);
    EXPECT_EQ(loose::boolean(j, "t"), true);
    EXPECT_EQ(loose::boolean(j, "two"), std::nullopt);
    EXPECT_EQ(loose::integer(j, "f"), 3);
    EXPECT_EQ(loose::integer(j, "x"), std::nullopt);
    EXPECT_EQ(loose::object(j, "x"), nullptr);
}

TEST(LooseJson, ObjectLines) {
    // Spaces around the object and a trailing carriage return, as left when CRLF text is split at
    // the line feed, do not matter. Other text before the brace does, as the last case shows.
    EXPECT_TRUE(loose::parseObjectLine("  {\"a\":1}  \r"));
    EXPECT_FALSE(loose::parseObjectLine("[1,2]"));
    EXPECT_FALSE(loose::parseObjectLine("{broken"));
    EXPECT_FALSE(loose::parseObjectLine("text {\"a\":1}"));
}

TEST(JsonDump, PrettySortedAndCompactNeverThrowsOnBadUtf8) {
    Json j = {{"b", 1}, {"a", {{"d", 1}, {"c", 2}}}};
    // The value is built in the order b, a and d, c, so the expected text shows the sorting at
    // both levels. The final line feed belongs to the result.
    EXPECT_EQ(dumpPretty(j), "{\n  \"a\": {\n    \"c\": 2,\n    \"d\": 1\n  },\n  \"b\": 1\n}\n");
    // The byte 0xFF occurs nowhere in well-formed UTF-8. The check covers the absence of an
    // exception, not the text produced.
    Json bad = std::string("\xff ok");
    EXPECT_NO_THROW(dumpCompact(bad));
}

TEST(JsonDump, AppendedCompactTextIsDumpCompactsByteForByte) {
    std::string longText;
    // Whole units are appended, so the text ends at 200000 bytes or a little more, with escapes
    // and multi-byte characters recurring all through it.
    while (longText.size() < 200000)
        longText += "第一段 \"quoted\" back\\slash\ttab\nline \x01\x1f e\u0301 \U0001F469\u200D\U0001F4BB ";
    const Json values[] = {
        Json(),
        Json(true),
        Json(-12),
        Json(18446744073709551615ull),
        Json(0.1),
        Json(1e300),
        Json("plain"),
        Json(std::string("bad \xC3 byte \xFF end \xF0\x9F\x98")),
        Json(longText),
        Json::array(),
        Json::object(),
        Json{
            {"z", 1}, {"a", {{"nested", Json::array({1, "two", nullptr, Json::object()})}}}, {"m", longText}},
    };
    for (const Json& value : values) {
        // Starting from a non-empty string shows that appendCompact adds to the text and does not
        // overwrite it.
        std::string out = "prefix:";
        appendCompact(out, value);
        EXPECT_EQ(out, "prefix:" + dumpCompact(value)) << dumpCompact(value).substr(0, 80);
    }
}

TEST(JsonDepth, NestingBeyondTheLimitIsRefusedBeforeAnythingIsBuilt) {
    // Wraps the scalar 1 in depth containers: nested(2, "[", "]") gives [[1]]. The scalar is not a
    // level of its own, since kMaxJsonDepth pairs are still accepted.
    auto nested = [](int depth, const std::string& open, const std::string& close) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += open;
        text += "1";
        for (int i = 0; i < depth; ++i)
            text += close;
        return text;
    };
    // Inside quotes the brackets are plain characters, so an array holding this string is one
    // level deep.
    const std::string deepString = "\"" + std::string(10000, '[') + "\"";
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"arrays at the limit", nested(kMaxJsonDepth, "[", "]"), true},
        {"arrays one past the limit", nested(kMaxJsonDepth + 1, "[", "]"), false},
        {"objects at the limit", nested(kMaxJsonDepth, "{\"a\":", "}"), true},
        {"objects one past the limit", nested(kMaxJsonDepth + 1, "{\"a\":", "}"), false},
        {"mixed one past the limit", "{\"id\":" + nested(kMaxJsonDepth, "[", "]") + "}", false},
        {"brackets inside strings", "[" + deepString + "]", true},
        {"escaped quotes keep the string open", "[\"\\\"" + std::string(300, '{') + "\"]", true},
        {"a million deep", nested(1000000, "[", "]"), false},
        {"unclosed and deep", std::string(1000000, '['), false},
        {"a scalar", "7", true},
        // The parser reads up to a NUL byte; what follows is neither read nor counted.
        {"deep text after a NUL", std::string("4\0", 2) + nested(kMaxJsonDepth + 1, "[", "]"), true},
    };
    for (const Case& c : cases) {
        loose::ParseOutcome outcome = loose::parseChecked(c.text);
        EXPECT_EQ(outcome.value.has_value(), c.accepted) << c.name;
        // A refused row has to be refused for its depth. That includes the unclosed row, which is
        // also malformed: depth is reported there, not the syntax error.
        EXPECT_EQ(outcome.tooDeep, !c.accepted) << c.name;
        EXPECT_EQ(loose::parse(c.text).has_value(), c.accepted) << c.name;
    }
    // Syntax errors are not depth errors.
    EXPECT_FALSE(loose::parseChecked("[1,").tooDeep);
    EXPECT_FALSE(loose::parseChecked("[1,").value);
    // The line form used by every agent stream parser refuses the same lines.
    EXPECT_TRUE(loose::parseObjectLine("{\"a\":" + nested(kMaxJsonDepth - 1, "[", "]") + "}"));
    // The object around the arrays takes one level, so kMaxJsonDepth - 1 arrays still fit inside
    // it and kMaxJsonDepth are one too many.
    EXPECT_FALSE(loose::parseObjectLine("{\"a\":" + nested(kMaxJsonDepth, "[", "]") + "}"));
}

TEST(LooseJson, ParseTakingGivesWhatParseGives) {
    const std::string body(70000, 'a');
    const std::string wide = "\xE4\xB8\xAD" + body; // a long value with a character of three bytes
    auto quoted = [](const std::string& inner) { return "\"" + inner + "\""; };
    // The rows carry no expected result, because whatever parse returns is the reference. Accepted
    // and refused texts can therefore share the table.
    struct Case {
        std::string name;
        std::string text;
    } cases[] = {
        {"short text", R"({"a":"b","n":[1,2]})"},
        {"long value", R"({"id":1,"params":{"text":)" + quoted(body) + "}}"},
        {"long value with escapes",
         R"({"text":)" + quoted("\\n\\t\\\"\\\\\\/\\b\\f\\r\\u00e9\\u4e2d\\ud83d\\ude00" + body) + "}"},
        {"escaped quotes only", R"({"text":)" + quoted(std::string(70000, ' ') + "\\\"\\\"") + "}"},
        {"raw UTF-8", R"({"text":)" + quoted(wide) + "}"},
        {"two long values", "[" + quoted(body) + "," + quoted(body + "b") + "]"},
        {"a long key", "{" + quoted(body) + ":1}"},
        {"a long key and a shorter value", "{" + quoted(body + "k") + ":" + quoted(body) + "}"},
        {"a duplicate key replaces the long value", R"({"t":)" + quoted(body) + R"(,"t":2})"},
        {"a long scalar text", quoted(body)},
        {"white space around", " \n{ \"text\" : " + quoted(body) + " } \n"},
        {"a control character", R"({"text":)" + quoted(body + "\x01") + "}"},
        {"a bad escape", R"({"text":)" + quoted(body + "\\x") + "}"},
        {"a short unicode escape", R"({"text":)" + quoted(body + "\\u12") + "}"},
        {"a lone high surrogate", R"({"text":)" + quoted(body + "\\ud83dx") + "}"},
        {"a lone low surrogate", R"({"text":)" + quoted(body + "\\ude00") + "}"},
        {"ill-formed UTF-8", R"({"text":)" + quoted(body + "\xC0\xAF") + "}"},
        {"an encoded surrogate", R"({"text":)" + quoted(body + "\xED\xA0\x80") + "}"},
        {"bad text after the value", R"({"text":)" + quoted(body) + "} x"},
        {"bad text before the value", R"({"text" )" + quoted(body) + "}"},
        {"an unclosed value", R"({"text":")" + body},
        {"a NUL before the value", std::string("1\0", 2) + quoted(body + "\\x")},
        {"nested too deep around it", std::string(300, '[') + quoted(body) + std::string(300, ']')},
    };
    for (const Case& c : cases) {
        std::optional<Json> expected = loose::parse(c.text);
        // Two empty optionals compare equal, so a text refused by parse has to be refused here
        // too. The case is const, so no call can consume the text that the next one needs.
        EXPECT_EQ(loose::parseTaking(c.text), expected) << c.name;
        // An empty value does not tell a depth refusal from a syntax error, so the flag is
        // compared separately.
        EXPECT_EQ(loose::parseCheckedTaking(c.text).tooDeep, loose::parseChecked(c.text).tooDeep) << c.name;
    }
}

TEST(LooseJson, ParseTakingMovesTheLongValueInsteadOfCopyingIt) {
    std::string text = R"({"params":{"text":")" + std::string(100000, 'x') + R"("}})";
    // Taken before the move and used afterwards just as an address to compare with. The text is
    // far too long for a small-string buffer, so moving it can hand over the heap block.
    const char* bytes = text.data();
    std::optional<Json> value = loose::parseTaking(std::move(text));
    ASSERT_TRUE(value);
    // get_ref gives a reference to the string inside the value. A copy would have its own buffer
    // and defeat the address check.
    const std::string& taken = (*value)["params"]["text"].get_ref<const std::string&>();
    EXPECT_EQ(taken, std::string(100000, 'x'));
    // The x characters start at offset 19 of the text, after {"params":{"text":", yet the value
    // starts at the address of the buffer itself. The characters have to be shifted to the front
    // of that buffer, which the value then owns.
    EXPECT_EQ(taken.data(), bytes);
}

// A text cut between the halves of a pair (a JavaScript string is cut by the UTF-16 unit) escapes a lone
// surrogate: that character becomes U+FFFD and the rest is read, whether the string is parsed as usual or
// taken from a long text in place. Pairs, and a backslash escaped before "ud800", stay as they are.
TEST(LooseJson, ALoneSurrogateEscapeIsReplacedRatherThanTheTextRefused) {
    const std::string replacement = "\xEF\xBF\xBD";
    const struct {
        std::string literal;
        std::string decoded;
    } cases[] = {
        {R"(a\ud800b)", "a" + replacement + "b"},
        {R"(a\udc00)", "a" + replacement},
        {R"(\ud83d\ude00 \ud83d)", "\xF0\x9F\x98\x80 " + replacement},
        {R"(\ud800\ud83d\ude00)", replacement + "\xF0\x9F\x98\x80"},
        {R"(\\ud800)", "\\ud800"},
        {R"(\ud800")", ""}, // not JSON after all: still refused
    };
    const std::string pad(70000, 'x'); // long enough to be taken in place
    for (const auto& c : cases) {
        // Each literal runs twice, once in a short string and once behind 70000 characters, to
        // cover both ways of decoding.
        for (const std::string& start : {std::string(), pad}) {
            const std::string text = R"({"type":"text_delta","text":")" + start + c.literal + R"("})";
            std::optional<Json> parsed = loose::parse(text);
            std::optional<Json> taken = loose::parseTaking(text);
            if (c.decoded.empty()) {
                EXPECT_FALSE(parsed) << c.literal;
                EXPECT_FALSE(taken) << c.literal;
                // Both optionals are empty here, and the checks below would dereference them.
                continue;
            }
            ASSERT_TRUE(parsed) << c.literal;
            ASSERT_TRUE(taken) << c.literal;
            EXPECT_EQ((*parsed)["text"], start + c.decoded) << c.literal;
            EXPECT_EQ((*taken)["text"], start + c.decoded) << c.literal;
            EXPECT_EQ((*parsed)["type"], "text_delta");
        }
    }
    // Nothing in this text is lone: the first two escapes form a pair, and the second backslash
    // pair is an escaped backslash followed by the plain letters ud800. With nothing to replace,
    // the result tests as false.
    EXPECT_FALSE(loose::withLoneSurrogatesReplaced(R"({"t":"\ud83d\ude00 \\ud800"})"));
}
