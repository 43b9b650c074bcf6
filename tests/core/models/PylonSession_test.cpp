/*
 * Covers how sessions and log entries are stored: JSON round trips, what decoding refuses or
 * tolerates, date handling and the direct text writer. Faults in a session's own keys throw, while
 * a message that cannot be read is left out with a reason and the rest of the session is kept.
 * Most tests start from sampleSession and change one thing, so a failure points to that change.
 * The last test ties the text writer to the tree form byte for byte, so the two have to change
 * together.
 */
#include "core/models/PylonLogEntry.hpp"
#include "core/models/PylonSession.hpp"
#include "core/models/PylonSessionText.hpp"

#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

using namespace zerva;

namespace {

// Dereferences the parse result unchecked, so it may only be given texts that parse.
Timestamp at(const char* iso) {
    return *Dates::parseIso8601(iso);
}

// The times are whole seconds because writing drops anything finer, and a fraction would break the
// round-trip comparison.
PylonSession sampleSession() {
    PylonSession s;
    s.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    s.agentID = "codex";
    s.title = "登录页";
    s.cwd = "/home/a/proj";
    s.model = "gpt-5";
    s.provider = "openai";
    s.externalSessionID = "thread-1";
    s.createdAt = at("2025-03-01T10:00:00Z");
    s.updatedAt = at("2025-03-01T10:05:00Z");
    s.revision = 7;
    s.generation = 2;
    // Members are filled by position, so reordering the fields of PylonMessage breaks these lines.
    // The user message leaves its four optionals unset; the tool message sets them all, with
    // reasoning empty, to cover both forms.
    PylonMessage user{"m1", PylonMessage::Role::user, "fix it", {}, {}, {}, {}, at("2025-03-01T10:01:00Z")};
    PylonMessage tool{"m2",        PylonMessage::Role::tool,  "ok", "", "shell", "call-1",
                      "completed", at("2025-03-01T10:02:00Z")};
    s.messages = {user, tool};
    return s;
}

} // namespace

TEST(PylonSession, RoundTripKeepsEveryFieldAndEmptyOptionals) {
    PylonSession s = sampleSession();
    Json j = s;
    EXPECT_EQ(j["createdAt"], "2025-03-01T10:00:00Z");
    EXPECT_EQ(j["messages"][1]["role"], "tool");
    EXPECT_EQ(j["messages"][1]["reasoning"], ""); // present-but-empty stays present
    EXPECT_FALSE(j["messages"][0].contains("reasoning"));
    EXPECT_EQ(decodePylonSession(j), s);

    // An unset id leaves the key out, while an empty one is written, so the difference survives on
    // disk.
    s.externalSessionID.reset();
    EXPECT_FALSE(Json(s).contains("externalSessionID"));
    s.externalSessionID = "";
    EXPECT_EQ(Json(s)["externalSessionID"], "");
}

TEST(PylonSession, WritesWholeSecondsOnly) {
    PylonSession s = sampleSession();
    // The 750 ms are cut off, not rounded; rounding would give 10:05:01.
    s.updatedAt = at("2025-03-01T10:05:00Z") + std::chrono::milliseconds(750);
    EXPECT_EQ(Json(s)["updatedAt"], "2025-03-01T10:05:00Z");
}

// No default stands in for a missing or mistyped key of the session itself, so a damaged session
// is refused and not loaded with invented values.
TEST(PylonSession, StrictDecodingOfTheSessionsOwnKeysFailsTheWholeSession) {
    struct Case {
        const char* what;
        // Edits the JSON of a valid session, so each row contains a single fault and the exception
        // can only come from that.
        std::function<void(Json&)> damage;
    } cases[] = {
        {"no generation", [](Json& j) { j.erase("generation"); }},
        {"no provider", [](Json& j) { j.erase("provider"); }},
        {"revision as text", [](Json& j) { j["revision"] = "7"; }},
        {"null title", [](Json& j) { j["title"] = nullptr; }},
        {"date without a zone", [](Json& j) { j["createdAt"] = "2025-03-01T10:00:00"; }},
        {"date in another form", [](Json& j) { j["updatedAt"] = "01/03/2025 10:00"; }},
        {"messages not a list", [](Json& j) { j["messages"] = Json::object(); }},
        {"not an object", [](Json& j) { j = Json::array(); }},
    };
    for (const auto& c : cases) {
        Json j = sampleSession();
        c.damage(j);
        EXPECT_THROW(decodePylonSession(j), DecodeError) << c.what;
    }
}

// Losing one message is preferred to losing the conversation. Contrast the session's own keys in
// the test above, where a single fault throws.
TEST(PylonSession, AMessageThatDoesNotDecodeIsLeftOutWithItsReason) {
    struct Case {
        const char* what;
        std::function<void(Json&)> damage;
        // Matched as a part of the reported text, so some rows pin the full wording and others
        // only the key or the message's index.
        const char* reason; // of messages[0] or messages[1]
    } cases[] = {
        {"unknown role", [](Json& j) { j["messages"][0]["role"] = "tool_call"; },
         "messages[0]: key \"role\": unknown role tool_call"},
        {"role in capitals", [](Json& j) { j["messages"][0]["role"] = "User"; }, "unknown role User"},
        {"message without content", [](Json& j) { j["messages"][1].erase("content"); }, "messages[1]: "},
        {"numeric date", [](Json& j) { j["messages"][0]["createdAt"] = 762516000; }, "createdAt"},
        {"date no form reads", [](Json& j) { j["messages"][1]["createdAt"] = "yesterday"; },
         "messages[1]: key \"createdAt\": not an ISO-8601 date: yesterday"},
        {"tool name as number", [](Json& j) { j["messages"][1]["toolName"] = 3; }, "toolName"},
        {"not an object", [](Json& j) { j["messages"][0] = 5; }, "messages[0]: "},
    };
    for (const auto& c : cases) {
        Json j = sampleSession();
        c.damage(j);
        // Receives one line per message left out. The argument is optional, as the strict test
        // above calls without it.
        std::vector<std::string> skipped;
        PylonSession s = decodePylonSession(j, &skipped);
        ASSERT_EQ(s.messages.size(), 1u) << c.what;
        // Must hold before skipped[0] is read on the next line.
        ASSERT_EQ(skipped.size(), 1u) << c.what;
        EXPECT_NE(skipped[0].find(c.reason), std::string::npos) << c.what << ": " << skipped[0];
        // Shows that the session's own fields are still filled in when one of its messages is
        // dropped.
        EXPECT_EQ(s.revision, 7) << c.what;
    }
}

TEST(PylonSession, DatesAreReadWithAFractionOrAnOffsetAndWrittenInWholeSecondsUTC) {
    struct Case {
        const char* text;
        const char* whole; // as written again
        // The fraction stays in the decoded value but is lost when written. The offsets are
        // applied too: 18:00 at +08:00 and 05:30 at -0430 are both 10:00 UTC.
        int64_t micros;    // the fraction kept
    } cases[] = {
        {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00Z", 0},
        {"2025-03-01T10:00:00.5Z", "2025-03-01T10:00:00Z", 500000},
        {"2025-03-01T18:00:00+08:00", "2025-03-01T10:00:00Z", 0},
        {"2025-03-01T05:30:00.123456-0430", "2025-03-01T10:00:00Z", 123456},
    };
    for (const auto& c : cases) {
        Json j = sampleSession();
        j["createdAt"] = c.text;
        j["messages"][0]["createdAt"] = c.text;
        PylonSession s = decodePylonSession(j);
        EXPECT_EQ(s.createdAt, at(c.whole) + std::chrono::microseconds(c.micros)) << c.text;
        // Session and message dates must follow the same rules, so the same text has to give the
        // same instant in both places.
        EXPECT_EQ(s.messages.at(0).createdAt, s.createdAt) << c.text;
        EXPECT_EQ(Json(s)["messages"][0]["createdAt"], c.whole) << c.text;
    }
}

TEST(PylonSession, LenientWhereAllowed) {
    Json j = sampleSession();
    // The key must be present, but its value has no lower bound of one: zero is accepted.
    j["generation"] = 0;
    // Null means unset for an optional field, whereas a null title fails the session. The unknown
    // key added below is ignored.
    j["externalSessionID"] = nullptr;
    j["messages"][1]["toolStatus"] = nullptr;
    j["messages"][0]["role"] = "reasoning";
    j["somethingNew"] = true;
    PylonSession s = decodePylonSession(j);
    EXPECT_EQ(s.generation, 0);
    EXPECT_EQ(s.externalSessionID, std::nullopt);
    EXPECT_EQ(s.messages[1].toolStatus, std::nullopt);
    EXPECT_EQ(s.messages[0].role, PylonMessage::Role::reasoning);
}

TEST(PylonSession, EqualityIsOrderSensitive) {
    PylonSession a = sampleSession(), b = sampleSession();
    EXPECT_EQ(a, b);
    // The same two messages remain, only swapped, so this fails if equality ever compares them as
    // a set.
    std::swap(b.messages[0], b.messages[1]);
    EXPECT_NE(a, b);
}

TEST(PylonMessage, RolesParseExactly) {
    // Each role's text must parse back to that role; the capitalised "Assistant" below shows that
    // case counts.
    for (auto r : {PylonMessage::Role::user, PylonMessage::Role::assistant, PylonMessage::Role::reasoning,
                   PylonMessage::Role::tool, PylonMessage::Role::system})
        EXPECT_EQ(PylonMessage::roleFrom(PylonMessage::roleText(r)), r);
    EXPECT_EQ(PylonMessage::roleFrom("Assistant"), std::nullopt);
    EXPECT_EQ(PylonMessage::roleFrom(""), std::nullopt);
}

TEST(PylonLogEntry, IdentityAndLevels) {
    PylonLogEntry a = PylonLogEntry::make(PylonLogEntry::Level::warning, "WS", "closed");
    // A copy keeps the id, so it is equal. The id takes part in equality, and make gives a new one
    // on each call, even for identical content.
    PylonLogEntry b = a;
    EXPECT_EQ(a, b);
    b.id = "other";
    EXPECT_NE(a, b);
    EXPECT_NE(PylonLogEntry::make(PylonLogEntry::Level::info, "WS", "x").id,
              PylonLogEntry::make(PylonLogEntry::Level::info, "WS", "x").id);
    for (auto l : {PylonLogEntry::Level::info, PylonLogEntry::Level::success, PylonLogEntry::Level::warning,
                   PylonLogEntry::Level::error})
        EXPECT_EQ(PylonLogEntry::levelFrom(PylonLogEntry::levelText(l)), l);
    EXPECT_EQ(PylonLogEntry::levelFrom("Error"), std::nullopt);
}

// writePylonSession writes straight from the session without building a JSON tree. Its output must
// still match dumpPretty of the tree in key order, indentation, escapes and omitted optionals, so
// a field added to one form has to be added to the other.
TEST(PylonSession, TextFormIsTheBytesOfTheTreesDump) {
    const std::string longLine(3000, 'x');
    struct Case {
        const char* what;
        std::function<void(PylonSession&)> change;
    } cases[] = {
        {"sample", [](PylonSession&) {}},
        {"no messages, no external id",
         [](PylonSession& s) {
             s.messages.clear();
             s.externalSessionID.reset();
         }},
        {"escapes and control characters",
         [](PylonSession& s) {
             s.title = "a \"q\" \\ \t\r\n\x01\x1f end";
             s.messages[0].content = "line\nline\r\n\"x\"\b\f";
         }},
        {"long texts borrowed or copied",
         [&](PylonSession& s) {
             s.messages[0].content = longLine;
             // The newline between the long runs has to be escaped, so this text cannot go out as
             // one unchanged block the way the plain longLine can.
             s.messages[1].content = longLine + "\n" + longLine;
             s.messages[1].reasoning = "思考 " + longLine;
         }},
        {"invalid UTF-8 replaced", [](PylonSession& s) { s.messages[0].content = "ok \xff\xc3( \xe2\x82"; }},
        {"counters at their limits",
         [](PylonSession& s) {
             // The extremes check number output. INT64_MIN has no positive counterpart, so code
             // that negates before printing would overflow.
             s.revision = INT64_MAX;
             s.generation = INT64_MIN;
         }},
    };
    for (const Case& c : cases) {
        // A fresh sample for each row keeps one row's changes out of the next.
        PylonSession s = sampleSession();
        c.change(s);
        // Borrowing may change how the writer holds long texts but not a byte of the result, so
        // both settings are compared with the same dump.
        for (bool borrowing : {false, true}) {
            JsonPrettyWriter out(0, borrowing);
            writePylonSession(out, s);
            EXPECT_EQ(out.takeText(), dumpPretty(Json(s))) << c.what << (borrowing ? " (borrowing)" : "");
        }
    }
}
