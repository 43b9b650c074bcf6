// The merge of stored and native histories, the folding of the session list, and the per-session route
// split through handleHTTP.
#include "RouterFixture.hpp"

#include <string>
#include <vector>

using namespace zerva;
using namespace zerva::testing;

namespace {

using Role = PylonMessage::Role;

// A message named by its id; `content` defaults to the id so that equal ids mean equal text.
PylonMessage msg(const std::string& id, Role role, int64_t second, std::string content = "") {
    PylonMessage m;
    m.id = id;
    m.role = role;
    // An explicit content lets a native copy share text with a stored message under another id:
    // msg("nA", ..., "A") has the same text as msg("A", ...).
    m.content = content.empty() ? id : content;
    // The second is an offset from a fixed base, so rows can use small numbers and their
    // differences decide the order.
    m.createdAt = Dates::fromUnixSeconds(1'700'000'000.0 + static_cast<double>(second));
    return m;
}

// Reduces messages to their ids in order, which shows both which copy was kept and where it
// landed.
std::vector<std::string> idsOf(const std::vector<PylonMessage>& messages) {
    std::vector<std::string> ids;
    for (const PylonMessage& m : messages)
        ids.push_back(m.id);
    return ids;
}

struct MergeCase {
    const char* name;
    std::vector<PylonMessage> stored, native;
    // An input handed to the merge, not something it works out from the two lists.
    bool diverged;
    std::vector<std::string> expected;
};

// If one side is empty, the other is returned. Without divergence the longer list is taken whole,
// with native winning a tie. With divergence, the leading messages equal in role and text come
// from native, and the remaining tails are merged by time with stored first on equal times. For
// example, stored times 2, 4, 8 and native times 1, 3 give N1, S1, N2, S2, S3.
TEST(SessionMessageMerge, Table) {
    // Native copies of a shared message carry an "n" id prefix but the same role and text.
    const MergeCase cases[] = {
        {"stored empty gives native", {}, {msg("nA", Role::user, 1)}, true, {"nA"}},
        {"native empty gives stored", {msg("A", Role::user, 1)}, {}, true, {"A"}},
        {"same history, longer stored wins",
         {msg("A", Role::user, 1), msg("B", Role::assistant, 2)},
         {msg("nA", Role::user, 1)},
         false,
         {"A", "B"}},
        {"same history, longer native wins",
         {msg("A", Role::user, 1)},
         {msg("nA", Role::user, 1), msg("nB", Role::assistant, 2)},
         false,
         {"nA", "nB"}},
        {"same history, equal length gives native",
         {msg("A", Role::user, 1), msg("C", Role::user, 9)},
         {msg("nA", Role::user, 1), msg("nD", Role::user, 3)},
         false,
         {"nA", "nD"}},
        {"diverged: shared prefix from native, tails by time",
         {msg("A", Role::user, 1), msg("B", Role::assistant, 2), msg("C", Role::user, 9)},
         {msg("nA", Role::user, 1, "A"), msg("nB", Role::assistant, 2, "B"), msg("D", Role::user, 5)},
         true,
         {"nA", "nB", "D", "C"}},
        {"diverged: equal times put the stored message first",
         {msg("A", Role::user, 1), msg("C", Role::user, 5)},
         {msg("nA", Role::user, 1, "A"), msg("D", Role::user, 5)},
         true,
         {"nA", "C", "D"}},
        {"diverged: interleaved tails, rest of the longer appended",
         {msg("S1", Role::user, 2), msg("S2", Role::user, 4), msg("S3", Role::user, 8)},
         {msg("N1", Role::user, 1), msg("N2", Role::user, 3)},
         true,
         {"N1", "S1", "N2", "S2", "S3"}},
        {"diverged: native a prefix of stored gives all of stored",
         {msg("A", Role::user, 1), msg("B", Role::assistant, 2)},
         {msg("nA", Role::user, 1, "A")},
         true,
         {"A", "B"}},
        {"diverged: stored a prefix of native gives all of native",
         {msg("A", Role::user, 1)},
         {msg("nA", Role::user, 1, "A"), msg("nB", Role::assistant, 2)},
         true,
         {"nA", "nB"}},
        {"diverged: same text under another role is no common prefix",
         {msg("A", Role::user, 4, "same")},
         {msg("nA", Role::assistant, 2, "same")},
         true,
         {"nA", "A"}},
    };
    for (const MergeCase& c : cases) {
        EXPECT_EQ(idsOf(ZervaRouter::mergeStoredAndNativeMessages(c.stored, c.native, c.diverged)),
                  c.expected)
            << c.name;
    }
}

// Sets no external id and no message count, so the revision is the figure the listing tests vary.
PylonSession session(const std::string& id, int64_t second, std::string title = "", int64_t revision = 1) {
    PylonSession s;
    s.id = id;
    s.title = std::move(title);
    s.updatedAt = Dates::fromUnixSeconds(1'700'000'000.0 + static_cast<double>(second));
    s.revision = revision;
    return s;
}

// The external id repeats the session's own id; a stored session continues it by carrying that
// value in externalSessionID or by having the same id.
PylonSession nativeSession(const std::string& id, int64_t second, std::string title, int64_t revision) {
    PylonSession s = session(id, second, std::move(title), revision);
    s.externalSessionID = id;
    return s;
}

std::vector<std::string> sessionIDs(const std::vector<PylonSession>& sessions) {
    std::vector<std::string> ids;
    for (const PylonSession& s : sessions)
        ids.push_back(s.id);
    return ids;
}

// Covers both ways of matching: s1 is linked to n1 through its external id, while s2 and n3 match
// by their own ids. The unmatched n4 is listed by itself. The result runs from newest to oldest by
// the folded times 50, 40, 30 and 20, hence s2, n4, s1, n3.
TEST(SessionListing, NativeSessionsFoldIntoTheStoredOnesTheyContinue) {
    PylonSession continued = session("s1", 10, "mine", 2);
    continued.externalSessionID = "n1";
    PylonSession untitled = session("s2", 50, "", 3);
    PylonSession sameID = session("n3", 20, "kept", 2);
    auto kept = ZervaRouter::foldSessionListing(
        {continued, untitled, sameID},
        {nativeSession("n1", 30, "native title", 7), nativeSession("s2", 5, "older native", 1),
         nativeSession("n3", 1, "ignored", 9), nativeSession("n4", 40, "alone", 4)});

    // The order is asserted first because the checks after it address sessions by position.
    ASSERT_EQ(sessionIDs(kept), (std::vector<std::string>{"s2", "n4", "s1", "n3"}));
    // Newer native: its time and title win; the larger revision shows as the message count.
    EXPECT_EQ(kept[2].title, "native title");
    // The base plus 30 is the native time; the stored one was 10.
    EXPECT_EQ(kept[2].updatedAt, Dates::fromUnixSeconds(1'700'000'030.0));
    EXPECT_EQ(ZervaRouter::sessionJSON(kept[2])["message_count"], 7);
    // Older native: only fills an empty title; the stored time stays.
    EXPECT_EQ(kept[0].title, "older native");
    EXPECT_EQ(kept[0].updatedAt, Dates::fromUnixSeconds(1'700'000'050.0));
    // The stored revision 3 exceeds the native 1, so the larger value stays.
    EXPECT_EQ(kept[0].revision, 3);
    EXPECT_EQ(kept[3].title, "kept");
    // The larger revision wins even from an older native session: 9 replaces 2, although the
    // stored title and time are kept.
    EXPECT_EQ(kept[3].revision, 9);
}

TEST(SessionListing, RoomSessionsAndEmptySessionsLeaveTheList) {
    // Its own id does not start with "space-", so the external id alone has to mark it as a room.
    PylonSession roomByExternal = session("s-room", 90, "room", 5);
    roomByExternal.externalSessionID = "space-abc";
    // All empty: every one is shown.
    EXPECT_EQ(sessionIDs(ZervaRouter::foldSessionListing({session("e1", 1), session("e2", 2)}, {})),
              (std::vector<std::string>{"e2", "e1"}));
    // One substantive session (here a native one) drops the empty ones; rooms never show.
    EXPECT_EQ(sessionIDs(ZervaRouter::foldSessionListing(
                  {session("e1", 1), session("space-1", 80, "", 4), roomByExternal},
                  {nativeSession("n1", 3, "", 1), nativeSession("space-n", 70, "", 3)})),
              (std::vector<std::string>{"n1"}));
}

// sessionPageJSON must match, byte for byte, the text dumpCompact produces from the sessionJSON
// objects. The titles probe the escaping: quotes, backslashes, control characters, multi-byte
// UTF-8, stray bytes and a three-byte sequence cut short.
TEST(SessionListing, PageTextIsWhatTheGeneralWriterWrites) {
    std::vector<PylonSession> sessions;
    for (const char* title : {"plain", "", "quote \" back\\slash / tab\t nl\n bell\x07 del\x7f",
                              "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80", "bad \xC3 byte \xFF end",
                              "cut \xE4\xB8"}) {
        // The size is read before the push, so the ids run from id-0 to id-5.
        PylonSession s = session(std::string("id-") + std::to_string(sessions.size()), 5, title, 3);
        s.cwd = std::string("/home/") + title;
        s.model = title;
        s.provider = "p";
        sessions.push_back(s);
    }
    sessions[1].externalSessionID = "ext"; // no messages: the revision stands for the count
    sessions[2].summaryMessageCount = 12;
    // The page holds pointers into sessions, so that vector must not grow once this is being
    // filled.
    std::vector<const PylonSession*> page;
    Json expected = Json::array();
    for (const PylonSession& s : sessions) {
        page.push_back(&s);
        expected.push_back(ZervaRouter::sessionJSON(s));
    }
    // The total of 61 differs from the six sessions on the page, so a writer that counted the page
    // would fail.
    for (bool hasMore : {false, true}) {
        EXPECT_EQ(ZervaRouter::sessionPageJSON(page, 61, hasMore),
                  dumpCompact({{"sessions", expected}, {"total", 61}, {"has_more", hasMore}}));
    }
    // Pins the key order and the empty page as a literal, independent of the general writer.
    EXPECT_EQ(ZervaRouter::sessionPageJSON({}, 0, false), R"({"has_more":false,"sessions":[],"total":0})");
}

// The empty subclass gives these tests their own suite name on top of the shared router fixture.
class SessionRouteSplit : public RouterTest {};

TEST_F(SessionRouteSplit, UnsafeIdsAre400ForEveryMethodAndSubRoute) {
    // One character over the accepted length; the 256-character id at the end of this test passes
    // the check and fails the lookup with 404.
    const std::string longID(257, 'a');
    // The id is judged after percent-decoding: %5C is a backslash and %20%20 is blank.
    for (const std::string& id : std::vector<std::string>{"a..b", "a%5Cb", "%20%20", longID}) {
        // Includes a method and sub-route this family does not serve, because a bad id must give
        // 400 before the route is considered.
        for (const auto& [method, suffix] : std::vector<std::pair<std::string, std::string>>{
                 {"PATCH", ""}, {"DELETE", ""}, {"GET", ""}, {"GET", "/messages"}, {"POST", "/other"}}) {
            Answer answer = send(request(method, "/api/sessions/" + id + suffix, bearer(), "{}"));
            EXPECT_EQ(answer.status, 400) << method << " " << id << suffix;
            EXPECT_EQ(answer.body["error"]["message"], "Invalid session_id");
        }
    }
    EXPECT_EQ(send(request("GET", "/api/sessions/" + std::string(256, 'a') + "/messages", bearer())).status,
              404);
}

TEST_F(SessionRouteSplit, RequestsThisFamilyDoesNotTakeGoOnDownTheChain) {
    // The session exists, so a 404 below cannot come from a failed lookup.
    PylonSession s = sessionStore->create("codex", "/tmp", "", "codex", "t", false);
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/sessions/" + s.id},
                                                          {"POST", "/api/sessions"},
                                                          {"PUT", "/api/chat/sessions"},
                                                          {"POST", "/api/sessions/" + s.id + "/messages"},
                                                          {"GET", "/api/sessions/" + s.id + "/unknown"},
                                                          {"GET", "/api/sessions/"}}) {
        Answer answer = send(request(method, path, bearer()));
        EXPECT_EQ(answer.status, 404) << method << " " << path;
        // The message carries the path, which tells the end of the chain apart from a route's own
        // 404.
        EXPECT_EQ(answer.body["error"]["message"], "Not found: " + path) << method << " " << path;
    }
    // The fork route behind this family still receives its path.
    Answer fork = send(request("POST", "/api/sessions/fork", bearer(), R"({"session_id":"missing"})"));
    EXPECT_EQ(fork.status, 404);
    // This answer has the ok field set to false, which shows that the fork route itself replied.
    EXPECT_EQ(fork.body["ok"], false);
}

TEST_F(SessionRouteSplit, ChangesCallOnSessionsChangedOnceAndFailuresNever) {
    int calls = 0;
    router->setOnSessionsChanged([&calls] { ++calls; });
    // Created straight in the store, which does not count as a change; the callback is expected
    // from the routes.
    PylonSession s = sessionStore->create("codex", "/tmp", "", "codex", "t", false);
    const std::string path = "/api/sessions/" + s.id;
    // The new session is not at revision 9, so the update conflicts and must leave the counter
    // alone.
    EXPECT_EQ(send(request("PATCH", path, bearer(), R"({"title":"x","expected_revision":9})")).status, 409);
    EXPECT_EQ(send(request("GET", path + "/messages", bearer())).status, 200);
    EXPECT_EQ(calls, 0);
    // Without expected_revision the same title change goes through.
    EXPECT_EQ(send(request("PATCH", path, bearer(), R"({"title":"x"})")).status, 200);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(send(request("DELETE", path, bearer())).status, 200);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(send(request("DELETE", path, bearer())).status, 404);
    EXPECT_EQ(send(request("POST", "/api/chat/sessions", bearer(), "{}")).status, 200);
    // The repeated DELETE found nothing and added nothing, so the third call comes from the
    // session just created.
    EXPECT_EQ(calls, 3);
}

} // namespace
