// The push records: the alert's JSON, the targets list, and the notify and live-activity bodies.
#include "core/net/ZeroKnowledgePushAlert.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

using Category = ZeroKnowledgePushAlert::Category;

// Leaves subtitle, pylonID, machineName, sessionID and requestID at their defaults; a test that
// depends on one of them has to set it on the returned alert.
ZeroKnowledgePushAlert alertOf(Category category, std::string title, std::string body) {
    ZeroKnowledgePushAlert alert;
    alert.category = category;
    alert.title = std::move(title);
    alert.body = std::move(body);
    alert.agentID = "claude";
    alert.createdAt = "2026-01-31T08:00:00Z";
    return alert;
}

// `n` user-perceived characters, each of several code points (e + combining acute, a flag).
std::string clusters(size_t n) {
    std::string out;
    // Begins with the flag and alternates, so clusters(2) is 8 + 3 = 11 bytes, 4 code points and 2
    // characters. A shorter result is a prefix of a longer one, which lets clusters(60) stand for
    // clusters(70) cut to 60 characters; a cut counted in bytes or code points would not match it.
    for (size_t i = 0; i < n; ++i)
        out += i % 2 ? "e\xCC\x81" : "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";
    return out;
}

TEST(ZeroKnowledgePushAlert, JsonKeepsAllTenKeysAndRoundTrips) {
    ZeroKnowledgePushAlert empty;
    const Json j = empty.toJson();
    // The count together with the lookups below fixes the key set exactly: an alert with nothing
    // filled in still writes every key, and an extra one fails here.
    EXPECT_EQ(j.size(), 10u);
    for (const char* key : {"category", "title", "subtitle", "body", "pylon_id", "machine_name", "agent_id",
                            "session_id", "request_id", "created_at"})
        EXPECT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(j["category"], "PYLON_ALERT");
    for (Category c : {Category::approval, Category::question, Category::alert, Category::completed}) {
        ZeroKnowledgePushAlert alert = alertOf(c, "t", "b");
        // alertOf leaves requestID unset, so it is filled here to have the round trip carry a
        // value for it.
        alert.requestID = "r";
        EXPECT_EQ(ZeroKnowledgePushAlert::fromJson(alert.toJson()), alert);
    }
    // A dropped key must throw and not be read as an empty value, and an unknown category must
    // throw and not fall back to PYLON_ALERT.
    Json missing = j;
    missing.erase("request_id");
    EXPECT_THROW(ZeroKnowledgePushAlert::fromJson(missing), DecodeError);
    Json unknown = j;
    unknown["category"] = "PYLON_OTHER";
    EXPECT_THROW(ZeroKnowledgePushAlert::fromJson(unknown), DecodeError);
}

TEST(ZeroKnowledgePushAlert, LiveActivityStateOfApprovalAndQuestion) {
    const std::string title = clusters(70);
    const Json approval =
        PushBodies::liveActivityState(alertOf(Category::approval, title, ""), "Mac", "gw", 1769846400.5);
    EXPECT_EQ(approval.size(), 15u);
    // With an empty body the detail line takes the title, uncut at 70 characters, while
    // approvalTitle is cut to 60.
    EXPECT_EQ(approval["detailText"], title);
    EXPECT_EQ(approval["approvalTitle"], clusters(60));
    EXPECT_EQ(approval["pendingCount"], 1);
    EXPECT_EQ(approval["phase"], "waitingApproval");
    EXPECT_EQ(approval["statusText"], "待审批");
    // The time passed in comes out unrounded; a half second is exact in a double, so plain
    // equality works.
    EXPECT_EQ(approval["updatedAt"], 1769846400.5);
    EXPECT_EQ(approval["workspaceName"], "Mac") << "no subtitle: the machine name";
    EXPECT_EQ(approval["isStandbyPersistent"], true);
    EXPECT_EQ(approval["filesChanged"], 0);
    EXPECT_EQ(approval["pylonID"], "gw");

    const Json question =
        PushBodies::liveActivityState(alertOf(Category::question, title, "which?"), "Mac", "gw", 0);
    // The same long title as above, yet approvalTitle is empty and pendingCount 0: both are filled
    // for the approval but not for the question. Its detail line is the body, since there is one.
    EXPECT_EQ(question["approvalTitle"], "");
    EXPECT_EQ(question["pendingCount"], 0);
    EXPECT_EQ(question["phase"], "waitingQuestion");
    EXPECT_EQ(question["detailText"], "which?");

    // Covers the other fallbacks: an empty agentID gives the name "Zerva" and the kind "agent",
    // and a subtitle wins over the machine name "Mac".
    ZeroKnowledgePushAlert anonymous = alertOf(Category::alert, "t", "b");
    anonymous.agentID = "";
    anonymous.subtitle = "repo";
    const Json state = PushBodies::liveActivityState(anonymous, "Mac", "gw", 0);
    EXPECT_EQ(std::make_tuple(state["agentName"], state["agentKind"], state["phase"], state["workspaceName"]),
              std::make_tuple(Json("Zerva"), Json("agent"), Json("failed"), Json("repo")));
}

TEST(ZeroKnowledgePushAlert, FallbackTexts) {
    struct Case {
        Category category;
        std::string title, body, fallbackTitle, fallbackBody;
    };
    // Only the completed rows let the body through, cut to 120 characters, or a fixed sentence
    // when it is empty. The other categories answer with their own fixed sentence although the
    // body is "x". An empty title becomes "PYLON · " plus the machine name.
    const std::vector<Case> cases = {
        {Category::completed, "done", "", "done", "远程任务已完成，轻点查看改动"},
        {Category::completed, "done", clusters(200), "done", clusters(120)},
        {Category::completed, "", "short", "PYLON · Mac", "short"},
        {Category::approval, "", "x", "PYLON · Mac", "有一项高风险操作等待你审批"},
        {Category::question, "q", "x", "q", "远程 Agent 正在等待你的回复"},
        {Category::alert, "a", "x", "a", "远程任务触发状态提醒"},
    };
    for (const Case& c : cases) {
        const ZeroKnowledgePushAlert alert = alertOf(c.category, c.title, c.body);
        EXPECT_EQ(PushBodies::fallbackTitle(alert, "Mac"), c.fallbackTitle);
        EXPECT_EQ(PushBodies::fallbackBody(alert), c.fallbackBody);
    }
    const Json body = PushBodies::notifyBody(alertOf(Category::completed, "", ""), "Mac", "gw",
                                             {{"d1", Json{{"v", 1}}}}, 2.0);
    EXPECT_EQ(body.size(), 6u);
    EXPECT_EQ(body["encrypted_envelopes"], (Json{{"d1", {{"v", 1}}}}));
    EXPECT_EQ(body["live_activity_state"]["detailText"], "");
    // Without envelopes the field must still be an empty object; a default Json would be written
    // as null.
    EXPECT_EQ(
        PushBodies::notifyBody(alertOf(Category::alert, "", ""), "Mac", "gw", {}, 0)["encrypted_envelopes"],
        Json::object());
}

TEST(ZeroKnowledgePushAlert, TargetsDecodeOnlyWhole) {
    // The key has to be present but may be empty, so a phone without a public key still decodes.
    const Json good = Json::parse(R"({"targets":[{"device_id":"a","platform":"iOS","e2ee_pub_key":""}]})");
    EXPECT_EQ(PushBodies::decodeTargets(good), (std::vector<RemotePushTarget>{{"a", "iOS", ""}}));
    // In the first text one good target stands before a bad one: the whole list is refused, not
    // shortened to the good entry.
    for (const char* bad : {R"({"targets":[{"device_id":"a","platform":"iOS","e2ee_pub_key":"k"},
                                           {"device_id":"b","platform":"iOS"}]})",
                            R"({"devices":[]})", R"({"targets":{}})",
                            R"({"targets":[{"device_id":1,"platform":"iOS","e2ee_pub_key":"k"}]})", "[]"})
        EXPECT_THROW(PushBodies::decodeTargets(Json::parse(bad)), DecodeError) << bad;
    const RemotePushTarget target{"d", "iOS", "k"};
    EXPECT_EQ(RemotePushTarget::fromJson(target.toJson()), target);
}

TEST(ZeroKnowledgePushAlert, UploadBodyAndNotifyAnswer) {
    // The empty live-activity token stays in the upload body as "" and is not left out.
    PairedPushRegistration r{"d", "iOS", "apns", "", true, "key", false};
    EXPECT_EQ(r.uploadBody(), (Json{{"device_id", "d"},
                                    {"platform", "iOS"},
                                    {"apns_token", "apns"},
                                    {"live_activity_token", ""},
                                    {"clear_live_activity_token", true},
                                    {"e2ee_pub_key", "key"},
                                    {"sandbox", false}}));
    using A = PushBodies::NotifyAnswer;
    // A missing or non-integer delivered count reads as 0, and 2.5 is not rounded to 2. A missing
    // failed count stays nullopt, which keeps "not reported" apart from a reported number.
    EXPECT_EQ(PushBodies::parseNotifyAnswer(R"({"delivered":3,"failed":1})"), (A{3, 1}));
    EXPECT_EQ(PushBodies::parseNotifyAnswer(R"({"delivered":2.5})"), (A{0, std::nullopt}));
    EXPECT_EQ(PushBodies::parseNotifyAnswer("not json"), (A{0, std::nullopt}));
    EXPECT_EQ(PushBodies::parseNotifyAnswer(R"({"failed":2})"), (A{0, 2}));
}

} // namespace
} // namespace zerva
