/*
 * Checks the stored form of space rooms and the API dictionaries made from the same records. Small
 * builders make an arena run, an agent message and a room; the tests nest these, convert them to
 * Json, and compare or damage the result. The two forms treat empty values differently: the stored
 * one keeps an empty optional string, while the API one leaves it out. Times are fixed Unix
 * seconds, so the expected dates are exact.
 */
#include "core/models/SpaceRoom.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

Timestamp at(double unixSeconds) {
    return Dates::fromUnixSeconds(unixSeconds);
}

// The exit code goes to the first candidate alone, so a run made with a code holds both a set and
// an unset one.
SpaceArenaRun arena(std::optional<int32_t> exitCode, std::optional<std::string> adopted) {
    SpaceArenaCandidate first{"codex", "Codex",  "/w/lane-a", "zerva/a", "done",
                              "ok",    "1 file", exitCode,    "out"};
    SpaceArenaCandidate second{"claude-code", "Claude", "/w/b", "", "running", "", "", std::nullopt, ""};
    return SpaceArenaRun{"run-1", "fix it", "/w", "make test", {first, second}, adopted, at(1'750'000'000)};
}

// An agent message with its four optional fields set. The reasoning is set but empty, which is
// where the stored and API forms part ways.
SpaceMessage agentReply() {
    SpaceMessage m;
    m.id = "m2";
    m.senderType = SpaceMessage::SenderType::agent;
    m.senderID = "codex";
    m.senderName = "Codex";
    m.senderKind = AgentKind::codex;
    m.model = "gpt-5";
    m.content = "完成了";
    m.reasoning = "";
    m.mentionedAgentIDs = {"claude-code"};
    m.triggeredBySenderName = "你";
    m.triggeredByMessageID = "m1";
    m.hopDepth = 1;
    m.createdAt = at(1'750'000'100);
    m.isError = true;
    return m;
}

// The values are given by position and must follow the member order of SpaceRoom. The two dates
// differ, so a swap between them would not pass as equal text.
SpaceRoom room(std::vector<SpaceMessage> messages, std::optional<SpaceArenaRun> activeArena) {
    return SpaceRoom{"r1",
                     "Team",
                     "/srv/app",
                     {"codex", "claude-code"},
                     false,
                     7,
                     at(1'700'000'000),
                     at(1'750'000'200),
                     std::move(messages),
                     std::move(activeArena)};
}

TEST(SpaceRecords, RoundTripKeepsEveryFieldAndWritesOptionalsOnlyWhenSet) {
    SpaceMessage user;
    user.id = "m1";
    user.senderID = "user";
    user.senderName = "你";
    user.content = "hi @codex";
    user.createdAt = at(1'750'000'050);
    const std::vector<SpaceRoom> cases = {
        room({}, std::nullopt),
        room({user, agentReply()}, arena(0, "codex")),
        room({user}, arena(std::nullopt, std::nullopt)),
    };
    for (const SpaceRoom& original : cases) {
        const Json stored = original;
        // The room goes through printed text and the parser, not merely through a Json object, so
        // the non-ASCII content is covered too.
        EXPECT_EQ(loose::parse(dumpPretty(stored))->get<SpaceRoom>(), original) << stored.dump();
        EXPECT_EQ(stored.contains("activeArena"), original.activeArena.has_value());
    }

    const Json plainUser = user;
    for (const char* absent : {"senderKind", "reasoning", "triggeredBySenderName", "triggeredByMessageID"})
        EXPECT_FALSE(plainUser.contains(absent)) << absent;
    const Json reply = agentReply();
    EXPECT_EQ(reply["senderKind"], "codex");
    EXPECT_EQ(reply["reasoning"], ""); // an empty reasoning is still stored
    EXPECT_EQ(reply["createdAt"], "2025-06-15T15:08:20Z");

    const Json run = arena(std::nullopt, std::nullopt);
    EXPECT_FALSE(run.contains("adoptedAgentID"));
    EXPECT_FALSE(run["candidates"][0].contains("verifyExitCode"));
    // Exit code 0 is a result of its own and must not be taken for unset.
    EXPECT_EQ(Json(arena(0, std::nullopt))["candidates"][0]["verifyExitCode"], 0);
}

// Each case spoils one value in an otherwise valid room. Decoding the whole room has to throw
// wherever the damage lies, down to a candidate inside the arena.
TEST(SpaceRecords, DecodingFailsOnEveryMissingRequiredKeyAndUnknownEnumValue) {
    const Json full = room({agentReply()}, arena(3, "codex"));
    struct Case {
        std::string what;
        std::function<void(Json&)> damage;
    };
    std::vector<Case> cases;
    // The lambdas run after this loop has ended, so they take key by value; the pointer stays good
    // because it refers to a string literal.
    for (const char* key : {"id", "name", "cwd", "memberAgentIDs", "allowAgentHandoff", "maxAutoHops",
                            "createdAt", "updatedAt", "messages"})
        cases.push_back({std::string("room without ") + key, [key](Json& j) { j.erase(key); }});
    for (const char* key : {"id", "senderType", "senderID", "senderName", "model", "content",
                            "mentionedAgentIDs", "hopDepth", "createdAt", "isError"})
        cases.push_back(
            {std::string("message without ") + key, [key](Json& j) { j["messages"][0].erase(key); }});
    for (const char* key : {"id", "prompt", "repoPath", "verifyCommand", "candidates", "createdAt"})
        cases.push_back(
            {std::string("arena without ") + key, [key](Json& j) { j["activeArena"].erase(key); }});
    // The second candidate is damaged, so a decoder that checked just the first would be caught.
    // verifyExitCode is not listed, as it may be missing.
    for (const char* key : {"agentID", "displayName", "worktreePath", "branch", "status", "summary",
                            "diffStat", "verifyOutput"})
        cases.push_back({std::string("candidate without ") + key,
                         [key](Json& j) { j["activeArena"]["candidates"][1].erase(key); }});
    cases.push_back(
        {"sender type outside the list", [](Json& j) { j["messages"][0]["senderType"] = "bot"; }});
    // The sender kind may be absent, but a value that is present has to be a known one.
    cases.push_back({"unknown agent kind", [](Json& j) { j["messages"][0]["senderKind"] = "robot"; }});
    cases.push_back({"hop depth as text", [](Json& j) { j["messages"][0]["hopDepth"] = "1"; }});
    cases.push_back({"reasoning as number", [](Json& j) { j["messages"][0]["reasoning"] = 5; }});
    // A stored date with a fraction is an error; it is not rounded or cut.
    cases.push_back({"fractional date", [](Json& j) { j["updatedAt"] = "2025-06-15T15:08:20.5Z"; }});
    cases.push_back({"member id not a string", [](Json& j) { j["memberAgentIDs"][0] = 1; }});
    for (const Case& c : cases) {
        Json damaged = full;
        c.damage(damaged);
        EXPECT_THROW(damaged.get<SpaceRoom>(), DecodeError) << c.what;
    }

    // Optional keys may be missing or null; unknown keys are read past and not kept.
    Json lean = full;
    lean.erase("activeArena");
    lean["messages"][0]["reasoning"] = nullptr;
    lean["messages"][0].erase("senderKind");
    lean["extra"] = "ignored";
    const SpaceRoom decoded = lean.get<SpaceRoom>();
    EXPECT_FALSE(decoded.activeArena);
    EXPECT_FALSE(decoded.messages[0].reasoning);
    EXPECT_FALSE(decoded.messages[0].senderKind);
    EXPECT_FALSE(Json(decoded).contains("extra"));
}

// An unknown phase fails instead of falling back to a default. The same state is decoded with a
// valid phase first, which pins the failure on that one change.
TEST(SpaceRecords, LiveStateCodingRejectsUnknownPhases) {
    SpaceLiveAgentState state{"codex", "Codex", AgentKind::codex,        "gpt-5",          "part", "",
                              2,       "你",    SpaceAgentPhase::queued, at(1'750'000'000)};
    const Json stored = state;
    EXPECT_EQ(stored.get<SpaceLiveAgentState>(), state);
    Json bad = stored;
    bad["phase"] = "thinking";
    EXPECT_THROW(bad.get<SpaceLiveAgentState>(), DecodeError);
}

TEST(SpaceRecords, ApiDictionariesLeaveOutEmptyOptionalsAndUseWholeSecondUTCDates) {
    SpaceMessage user;
    user.id = "m1";
    user.reasoning = "";
    user.triggeredBySenderName = "";
    // The fraction is dropped, not rounded: the expected time ends in :40, not :41.
    user.createdAt = at(1'750'000'000.7);
    const Json plain = SpaceOrchestrator::messageJSON(user);
    // These ten keys are written without a condition. The reply below adds the sender kind, the
    // reasoning and two about its trigger, which makes fourteen.
    EXPECT_EQ(plain.size(), 10u);
    EXPECT_FALSE(plain.contains("sender_kind"));
    EXPECT_FALSE(plain.contains("reasoning"));
    EXPECT_EQ(plain["created_at"], "2025-06-15T15:06:40Z");

    SpaceMessage reply = agentReply();
    reply.reasoning = "why";
    const Json full = SpaceOrchestrator::messageJSON(reply);
    EXPECT_EQ(full.size(), 14u);
    EXPECT_EQ(full["sender_kind"], "codex");
    EXPECT_EQ(full["triggered_by_message_id"], "m1");

    // An empty trigger name removes its key, while the empty partial texts keep theirs.
    SpaceLiveAgentState state{
        "codex",          "Codex", AgentKind::pylonNative, "m", "", "", 0, "", SpaceAgentPhase::writing,
        at(1'750'000'000)};
    const Json live = SpaceOrchestrator::liveAgentJSON(state);
    EXPECT_FALSE(live.contains("triggered_by"));
    EXPECT_EQ(live["partial_text"], "");
    EXPECT_EQ(live["partial_reasoning"], "");
    // The written text is not the enumerator name pylonNative, so it is checked literally.
    EXPECT_EQ(live["kind"], "pylonAgent");
    EXPECT_EQ(live["phase"], "writing");

    const Json run = arena(0, std::nullopt).jsonDict();
    EXPECT_FALSE(run.contains("adopted_agent_id"));
    EXPECT_EQ(run["created_at"], "2025-06-15T15:06:40Z");
    EXPECT_EQ(run["candidates"][0]["verify_exit_code"], 0);
    EXPECT_FALSE(run["candidates"][1].contains("verify_exit_code"));
    EXPECT_EQ(arena(1, "codex").jsonDict()["adopted_agent_id"], "codex");

    // The room detail nests the same dictionary that jsonDict() gives, and has no such key when
    // there is no run.
    const Json detail = SpaceOrchestrator::roomDetailJSON(room({}, arena(0, std::nullopt)), {}, false, {});
    EXPECT_EQ(detail["active_arena"], run);
    EXPECT_FALSE(
        SpaceOrchestrator::roomDetailJSON(room({}, std::nullopt), {}, false, {}).contains("active_arena"));
}

} // namespace
} // namespace zerva
