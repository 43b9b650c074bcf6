/*
 * Holds SessionDigest::decode, which reads a digest straight from a session file's text, to the
 * result of the longer route through a parsed JSON value and a decoded session. Small builders
 * splice raw JSON fragments into a known good file, so a test can state just the member it
 * changes. The texts then go through both routes and the two optionals are compared, which covers
 * refusal as well as content. A table of named cases fixes which texts must be accepted, a few
 * tests spell out expected field values by hand, and a seeded random run damages good files to
 * reach inputs the table does not list.
 */
#include "core/storage/SessionDigest.hpp"

#include <gtest/gtest.h>
#include <random>

using namespace zerva;

namespace {

// What the general path makes of a file: the whole JSON value, the strict decoding, then the digest.
std::optional<SessionDigest> generalDigest(std::string_view text) {
    // A syntax error shows up here as an empty result, while a well-formed value with wrong fields
    // shows up below as a DecodeError. Both become nullopt, so the comparison does not depend on
    // which stage refused the text.
    auto json = loose::parse(text);
    if (!json) return std::nullopt;
    try {
        // SessionDigest::of sees only the decoded session, from which bad messages are already
        // gone. Their number has to be carried over from this list, or files with a left-out
        // message would report no skips on this side.
        std::vector<std::string> skipped;
        SessionDigest digest = SessionDigest::of(decodePylonSession(*json, &skipped));
        digest.skippedMessages = static_cast<int64_t>(skipped.size());
        return digest;
    } catch (const DecodeError&) {
        // Only DecodeError counts as a refusal. An exception of another type leaves this function
        // and fails the running test instead of passing for a file that does not decode.
        return std::nullopt;
    }
}

// The texts here are tied to the literal expectations in KeepsTheFieldsTheIndexReads: three
// messages, mixed case that must come out folded, a line break inside the second content, and
// "ran" as the last one. The null reasoning and the unknown nested "extra" make even the base file
// exercise values that must be passed over without harm.
const std::string kMessages =
    R"([{"id": "m1", "role": "assistant", "content": "Hello THERE", "createdAt": "2025-01-02T03:04:05Z"},)"
    R"( {"id": "m2", "role": "user", "content": "First User line\nSecond", "createdAt": "2025-01-02T03:04:06Z",)"
    R"(  "reasoning": null},)"
    R"( {"id": "m3", "role": "tool", "content": "ran", "toolName": "bash", "toolCallID": "c1",)"
    R"(  "toolStatus": "ok", "createdAt": "2025-01-02T03:04:07Z", "extra": {"nested": [1, 2.5, true]}}])";

// A session file assembled from raw JSON members, in order; later members of one key repeat it.
using Members = std::vector<std::pair<std::string, std::string>>;

// Each second element is raw JSON, so strings carry their own quotes and numbers do not. Revision
// 5 is asserted by value in a later test.
Members baseMembers() {
    return {{"id", R"("s-1")"},
            {"agentID", R"("codex")"},
            {"title", R"("A Title")"},
            {"cwd", R"("/home/u/p")"},
            {"model", R"("")"},
            {"provider", R"("codex")"},
            {"createdAt", R"("2025-01-02T03:04:05Z")"},
            {"updatedAt", R"("2025-01-02T03:04:09Z")"},
            {"revision", "5"},
            {"generation", "1"},
            {"messages", kMessages}};
}

// Nothing is escaped or checked, which lets callers write malformed values, or keys that
// themselves contain escapes. The id comes first in the base file, and the text starts with a bare
// "{", so callers can insert another member at position 1.
std::string assemble(const Members& members) {
    std::string out = "{";
    for (const auto& [key, raw] : members) {
        // Only the opening brace is present before the first member, so a length above 1 means a
        // separator is due.
        if (out.size() > 1) out += ", ";
        out += "\"" + key + "\": " + raw;
    }
    return out + "}";
}

// The base file with `key` given `raw` (added at the end when absent; an empty `raw` removes the key).
std::string with(const std::string& key, const std::string& raw) {
    Members members = baseMembers();
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
    if (it == members.end())
        members.emplace_back(key, raw);
    else if (raw.empty())
        members.erase(it);
    else
        it->second = raw;
    return assemble(members);
}

// Replaces all three base messages, so what the digest keeps comes from this one message alone.
std::string withMessage(const std::string& rawMessage) {
    return with("messages", "[" + rawMessage + "]");
}

// `extra` is spliced in just before the closing brace, so it must be empty or start with a comma.
// It also lands after the role, which is how a case repeats that key and overrides "user".
// `content` is raw JSON and needs its own quotes; passing null or a broken string is allowed.
std::string message(const std::string& extra, const std::string& content = R"("x")") {
    return R"({"id": "m", "role": "user", "content": )" + content +
           R"(, "createdAt": "2025-01-02T03:04:05Z")" + extra + "}";
}

// nested(2) gives "[[]]"; depth must not be negative. The table's limits count the containers
// around the value: a top-level member sits inside one object, so 1 + 255 = 256 levels pass and
// 257 do not. Inside a message there are three (file object, messages array, message object), so 3
// + 253 = 256 passes and nested(254) fails.
std::string nested(int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

struct Case {
    std::string name;
    std::string text;
    // Speaks of the file as a whole. A file whose only message is bad still has true here, because
    // that message is dropped and the rest decodes.
    bool decodes;
};

// Several cases call insert(1, ...) on a finished file, which puts a member right after the
// opening brace and so ahead of the base's own member of that key. The base value is then the
// later one and must win. The NUL in the "text after a NUL byte" case is added as a one-character
// std::string, since a NUL inside a plain literal would end the literal's conversion there.
std::vector<Case> cases() {
    // Integer fields accept any notation with a whole value that fits int64: 5.0 and 1e2 pass, 5.5
    // does not. The two large floats lie on either side of 2^63, about 9.22e18, so 9.1e18 passes
    // and 9.3e18 fails. 1e-400 passes although too small for a double, while 1e400 fails the file
    // even in a member the digest does not read.
    const std::string base = assemble(baseMembers());
    return {
        {"base", base, true},
        {"pretty printed by the writer", dumpPretty(*loose::parse(base)), true},
        {"byte order mark", "\xEF\xBB\xBF" + base, true},
        {"broken byte order mark", "\xEF\xBB" + base, false},
        {"white space around", " \r\n\t" + base + "\n\n ", true},
        {"form feed is no white space", base + "\f", false},
        {"text after a NUL byte", base + std::string(1, '\0') + "{{garbage", true},
        {"text after the object", base + " x", false},
        {"two objects", base + base, false},
        {"empty", "", false},
        {"an array", "[" + base + "]", false},
        {"null", "null", false},
        {"truncated", base.substr(0, base.size() - 1), false},
        {"trailing comma", base.substr(0, base.size() - 1) + ",}", false},
        {"comment", "/* c */" + base, false},
        // Strings: escapes, \u sequences, surrogate pairs (a lone half read as U+FFFD), UTF-8 checks.
        {"simple escapes", with("title", R"("q\" b\\ s\/ \b\f\n\r\t end")"), true},
        {"unicode escapes", with("title", R"("\u00e9\u00C9 \u4e2d \u0041")"), true},
        {"surrogate pair", with("title", R"("smile \ud83d\ude00!")"), true},
        {"lone high surrogate", with("title", R"("\ud83d")"), true},
        {"high surrogate then text", with("title", R"("\ud83dx")"), true},
        {"high surrogate then a letter escape", with("title", R"("\ud83d\u0041")"), true},
        {"lone low surrogate", with("title", R"("\ude00")"), true},
        {"short hex", with("title", R"("\u00e")"), false},
        {"bad hex", with("title", R"("\u00g1")"), false},
        {"unknown escape", with("title", R"("\x41")"), false},
        {"escaped NUL in content", withMessage(message("", R"("a\u0000b")")), true},
        {"raw NUL in a string", with("title", std::string("\"a") + '\0' + "b\""), false},
        {"raw control character", with("title", "\"a\x01\""), false},
        {"raw tab", with("title", "\"a\tb\""), false},
        {"multi-byte text",
         withMessage(message("", "\"\xC3\x89"
                                 "COLE Stra\xC3\x9F"
                                 "e \xCE\xA3\xCE\x91 \xF0\x9F\x98\x80\"")),
         true},
        {"overlong encoding", with("title", "\"\xC0\x80\""), false},
        {"encoded surrogate", with("title", "\"\xED\xA0\x80\""), false},
        {"beyond U+10FFFF", with("title", "\"\xF4\x90\x80\x80\""), false},
        {"lone continuation byte", with("title", "\"\x80\""), false},
        {"truncated sequence", with("title", "\"\xE4\xB8\""), false},
        {"highest code point", with("title", "\"\xF4\x8F\xBF\xBF\""), true},
        {"escaped key", with("t\\u0069tle", R"("by escape")"), true},
        // Numbers.
        {"integral float", with("revision", "5.0"), true},
        {"exponent", with("revision", "1e2"), true},
        {"negative zero", with("revision", "-0"), true},
        {"negative zero float", with("revision", "-0.0"), true},
        {"fraction", with("revision", "5.5"), false},
        {"largest int64", with("revision", "9223372036854775807"), true},
        {"beyond int64", with("revision", "9223372036854775808"), false},
        {"smallest int64", with("generation", "-9223372036854775808"), true},
        {"below int64", with("generation", "-9223372036854775809"), false},
        {"beyond uint64", with("revision", "18446744073709551616"), false},
        {"large integral float", with("revision", "9.1e18"), true},
        {"too large float", with("revision", "9.3e18"), false},
        {"overflowing number elsewhere", with("extra", "1e400"), false},
        {"long integer elsewhere", with("extra", std::string(400, '9')), false},
        {"underflowing number", with("revision", "1e-400"), true},
        {"revision as text", with("revision", R"("5")"), false},
        {"revision true", with("revision", "true"), false},
        {"leading zero", with("revision", "05"), false},
        {"bare point", with("revision", "5."), false},
        {"leading point", with("revision", ".5"), false},
        {"plus sign", with("revision", "+5"), false},
        {"lone minus", with("revision", "-"), false},
        {"empty exponent", with("revision", "1e"), false},
        {"signed exponent", with("revision", "1E+1"), true},
        // Fields.
        {"no id", with("id", ""), false},
        {"null title", with("title", "null"), false},
        {"numeric cwd", with("cwd", "3"), false},
        {"external id", with("externalSessionID", R"("ext-9")"), true},
        {"null external id", with("externalSessionID", "null"), true},
        {"numeric external id", with("externalSessionID", "9"), false},
        {"fractional date", with("updatedAt", R"("2025-01-02T03:04:05.5Z")"), true},
        {"offset date", with("createdAt", R"("2025-01-02T11:04:05+08:00")"), true},
        {"date without a zone", with("updatedAt", R"("2025-01-02T03:04:05")"), false},
        {"date in lower case", with("updatedAt", R"("2025-01-02t03:04:05z")"), false},
        {"impossible date", with("createdAt", R"("2025-02-30T03:04:05Z")"), false},
        {"no revision", with("revision", ""), false},
        {"no messages", with("messages", ""), false},
        {"null messages", with("messages", "null"), false},
        {"messages object", with("messages", "{}"), false},
        {"no message", with("messages", "[]"), true},
        // A message that does not decode is left out, the others kept.
        {"message not an object", with("messages", "[5]"), true},
        {"message null", with("messages", "[null]"), true},
        {"message without date", withMessage(R"({"id": "m", "role": "user", "content": "x"})"), true},
        {"message date with fraction and offset",
         withMessage(
             R"({"id": "m", "role": "user", "content": "x", "createdAt": "2025-01-02T03:04:05.25-01:30"})"),
         true},
        {"message date no form reads",
         withMessage(R"({"id": "m", "role": "user", "content": "x", "createdAt": "yesterday"})"), true},
        {"bad messages among good ones",
         with("messages", "[5, " + message("") +
                              R"(, {"id": "m", "role": "bogus", "content": "y", )"
                              R"("createdAt": "2025-01-02T03:04:05Z"}, )" +
                              message("", R"("last")") + "]"),
         true},
        {"a broken value inside a message still fails the file", withMessage(message(R"(, "x": [1,])")),
         false},
        {"message unknown role",
         withMessage(R"({"id": "m", "role": "User", "content": "x", )"
                     R"("createdAt": "2025-01-02T03:04:05Z"})"),
         true},
        {"message numeric id",
         withMessage(R"({"id": 1, "role": "user", "content": "x", )"
                     R"("createdAt": "2025-01-02T03:04:05Z"})"),
         true},
        {"message null content", withMessage(message("", "null")), true},
        {"message numeric tool name", withMessage(message(R"(, "toolName": 3)")), true},
        {"message null tool status", withMessage(message(R"(, "toolStatus": null)")), true},
        {"message fields of every role",
         "{\"id\":\"r\",\"agentID\":\"a\",\"title\":\"\",\"cwd\":\"\",\"model\":\"\",\"provider\":\"\","
         "\"createdAt\":\"2025-01-02T03:04:05Z\",\"updatedAt\":\"2025-01-02T03:04:05Z\",\"revision\":1,"
         "\"generation\":1,\"messages\":[" +
             message(R"(, "role": "reasoning")") + "," + message(R"(, "role": "system")") + "]}",
         true},
        // Duplicate keys: the last one counts.
        {"title twice", with("title", R"("first")").insert(1, R"("title": "dropped", )"), true},
        {"messages twice, the first broken", with("messages", kMessages).insert(1, R"("messages": [5], )"),
         true},
        {"messages twice, the last with a bad message",
         with("messages", "[5]").insert(1, R"("messages": [], )"), true},
        {"message role twice", withMessage(message(R"(, "role": "bogus", "role": "assistant")")), true},
        {"message role twice, last bad", withMessage(message(R"(, "role": "assistant", "role": 4)")), true},
        // Values the digest does not read are still checked.
        {"unknown nested values", with("extra", R"({"a": [1, {"b": null}, "c\n"], "d": false, "e": {}})"),
         true},
        {"broken unknown value", with("extra", R"({"a": [1, }])"), false},
        {"bad literal", with("extra", "tru"), false},
        {"bad literal in a message", withMessage(message(R"(, "x": nul)")), false},
        {"nested as deep as allowed", with("extra", nested(255)), true},
        {"nested too deep", with("extra", nested(256)), false},
        {"deep inside a message", withMessage(message(R"(, "x": )" + nested(253))), true},
        {"too deep inside a message", withMessage(message(R"(, "x": )" + nested(254))), false},
        // What the digest keeps of the messages.
        {"no user message",
         withMessage(R"({"id": "m", "role": "assistant", "content": "Only me", )"
                     R"("createdAt": "2025-01-02T03:04:05Z"})"),
         true},
        {"long last message",
         withMessage(message("", "\"" + std::string(130, 'A') + "\\r\\n" + std::string(5, 'b') +
                                     "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB" + std::string(200, 'c') +
                                     "\"")),
         true},
    };
}

TEST(SessionDigest, DecodesExactlyWhatTheGeneralPathDecodes) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::optional<SessionDigest> general = generalDigest(c.text);
        // Checks the general path against the table first, since two routes that were wrong in the
        // same way would still agree with each other. Being an ASSERT, a mismatch ends the test
        // and the remaining cases do not run.
        ASSERT_EQ(general.has_value(), c.decodes) << "the table is wrong about the general path";
        // Two empty optionals compare equal, and an empty one never equals a filled one, so this
        // single line covers both acceptance and content.
        EXPECT_EQ(SessionDigest::decode(c.text), general);
    }
}

TEST(SessionDigest, KeepsTheFieldsTheIndexReads) {
    std::optional<SessionDigest> d = SessionDigest::decode(
        with("title", R"("T\u00e9 \ud83d\ude00")").insert(1, R"("externalSessionID": "e", )"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->summary.title, "T\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(d->summary.revision, 5);
    EXPECT_EQ(d->summary.externalSessionID, "e");
    EXPECT_EQ(d->summary.messageCount(), 3);
    // The count of 3 has to survive without the messages themselves, which the summary does not
    // hold.
    EXPECT_TRUE(d->summary.messages.empty());
    EXPECT_FALSE(d->summary.summaryFirstUserMarksRoom);
    // Each content is folded to lower case and followed by a line break. The second message brings
    // its own break as well, so three messages give four lines. Title and tool name do not appear.
    EXPECT_EQ(d->searchText, "hello there\nfirst user line\nsecond\nran\n");
    EXPECT_EQ(d->lastMessageSnippet, "ran");
}

// A room's session is told apart by its first user message, wherever the marker sits in it; the summary
// keeps the answer, both from the file and from the decoded session.
TEST(SessionDigest, TellsARoomsSessionByItsFirstUserMessage) {
    // The marker sits behind 100000 other characters, so an answer taken from a shortened copy of
    // the message would miss it.
    const std::string deep = "\"" + std::string(100000, 'a') + " [Zerva-Space] rest\"";
    const std::string assistant = R"({"id": "a", "role": "assistant", "content": "[Zerva-Space]", )"
                                  R"("createdAt": "2025-01-02T03:04:05Z"})";
    struct Row {
        const char* name;
        std::string messages;
        // The expected answer, written by hand. In the third row the first user message is a plain
        // "x", which settles the matter as false although a later user message holds the marker.
        bool room;
    } rows[] = {
        {"marker deep in the first user message", "[" + message("", deep) + "]", true},
        {"after an assistant message", "[" + assistant + ", " + message("", deep) + "]", true},
        {"only in a later user message", "[" + message("") + ", " + message("", deep) + "]", false},
        {"only in an assistant message", "[" + assistant + "]", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = with("messages", row.messages);
        std::optional<SessionDigest> fromFile = SessionDigest::decode(file);
        ASSERT_TRUE(fromFile);
        EXPECT_EQ(fromFile->summary.summaryFirstUserMarksRoom, row.room);
        // The hand-written answer above is checked only on the decoded file; this comparison
        // extends it to the digest made from the full session.
        EXPECT_EQ(generalDigest(file), fromFile);
    }
}

TEST(SessionDigest, CountsTheMessagesLeftOut) {
    // The number 5 is not an object and "bogus" is no known role, so two of the three entries drop
    // out. Neither may leave a trace in the message count or the search text.
    std::optional<SessionDigest> d = SessionDigest::decode(
        with("messages", "[5, " + message("", R"("kept one")") +
                             R"(, {"id": "m", "role": "bogus", )"
                             R"("content": "gone", "createdAt": "2025-01-02T03:04:05Z"}])"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->summary.messageCount(), 1);
    EXPECT_EQ(d->skippedMessages, 2);
    EXPECT_EQ(d->searchText, "kept one\n");
    EXPECT_EQ(SessionDigest::decode(assemble(baseMembers()))->skippedMessages, 0);
}

// Damaged copies of real files: bytes dropped, replaced, inserted or cut off, each decoded both ways.
TEST(SessionDigest, AgreesWithTheGeneralPathOnDamagedFiles) {
    // The seeds differ in what an edit can hit: compact text, white space between tokens, escapes
    // and surrogate pairs, and nested values the digest does not read. Each must decode undamaged,
    // or its rounds would mostly test refusal.
    std::vector<std::string> seeds = {assemble(baseMembers()),
                                      dumpPretty(*loose::parse(assemble(baseMembers()))),
                                      with("title", R"("\u00e9 \ud83d\ude00 \"q\"")"),
                                      with("extra", R"({"a": [1e5, -0.5, {"b": null}], "c": true})")};
    // Weighted towards bytes that carry meaning in JSON, so that an edit often changes structure,
    // an escape or a number. The NUL is appended as a char because the literal would stop at it;
    // the high bytes make broken or altered UTF-8 sequences and pieces of a byte order mark.
    const std::string alphabet = std::string("{}[]\",:\\/u0123456789eE.-+ \n\tabfnrtxdDuU") + '\0' +
                                 "\x80\xC3\xA9\xED\xF0\xEF\xBB\xBF";
    // With a fixed seed, std::mt19937 yields the same numbers on each run, so a failing text comes
    // back when the test is repeated. Adding or removing a draw in the loop shifts all later
    // rounds.
    std::mt19937 random(37);
    int decoded = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = seeds[static_cast<size_t>(round) % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 3);
        // A cut at position 0 leaves nothing to edit, and taking the remainder by a size of zero
        // below would be undefined, so the edits stop there.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            // The position is always that of an existing byte, which keeps erase and replace in
            // range. An insertion therefore goes before some byte and never after the last.
            const size_t at = random() % text.size();
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 4) {
            case 0:
                text.erase(at, 1);
                break;
            case 1:
                text[at] = c;
                break;
            case 2:
                text.insert(at, 1, c);
                break;
            default:
                // Keeps the first `at` bytes, like a file whose writing was cut short.
                text.resize(at);
                break;
            }
        }
        const std::optional<SessionDigest> general = generalDigest(text);
        // Stops at the first disagreement and prints the damaged text, which can then be added to
        // the table as a named case.
        ASSERT_EQ(SessionDigest::decode(text), general) << text;
        decoded += general ? 1 : 0;
    }
    // Both outcomes were exercised.
    EXPECT_GT(decoded, 1000);
    // Together the bounds demand at least 1001 accepted and 1001 refused texts out of 20000.
    // Without them, seeds or edits that made nearly all texts fail would let the comparison pass
    // on empty results alone.
    EXPECT_LT(decoded, 19000);
}

} // namespace
