/*
 * Converts push records to and from JSON and builds or reads the bodies exchanged with the cloud
 * push service. The alert, target and target-list decoders throw DecodeError on bad input, while
 * the notify answer falls back to zero or absent values. notifyBody joins the sealed envelopes
 * with fallback texts and a live-activity state derived from the same alert. No state is kept
 * between calls.
 */
#include "core/net/ZeroKnowledgePushAlert.hpp"

#include "platform/Text.hpp"

namespace zerva {
namespace {

using Category = ZeroKnowledgePushAlert::Category;

// Counted in graphemes, not bytes, so a cut cannot split a Chinese character or an emoji made of
// several code points.
constexpr size_t kDetailCharacters = 120;
constexpr size_t kApprovalTitleCharacters = 60;

std::string orElse(const std::string& value, const char* fallback) {
    return value.empty() ? std::string(fallback) : value;
}

} // namespace

std::string_view ZeroKnowledgePushAlert::rawValue(Category category) {
    switch (category) {
    case Category::approval:
        return "PYLON_APPROVAL";
    case Category::question:
        return "PYLON_QUESTION";
    case Category::alert:
        return "PYLON_ALERT";
    case Category::completed:
        return "PYLON_COMPLETED";
    }
    // Reached only when category holds a value outside the four enumerators, such as one made by a
    // cast. The switch has no default, so a compiler can warn when a new enumerator is left out.
    return "PYLON_ALERT";
}

// Compares against rawValue itself, so the two directions cannot drift apart. A new category must
// also join this list, or it will encode but never decode. The match is exact: "pylon_alert" gives
// nothing.
std::optional<Category> ZeroKnowledgePushAlert::categoryFromRawValue(std::string_view raw) {
    for (Category c : {Category::approval, Category::question, Category::alert, Category::completed})
        if (rawValue(c) == raw) return c;
    return std::nullopt;
}

Json ZeroKnowledgePushAlert::toJson() const {
    return {{"category", rawValue(category)},
            {"title", title},
            {"subtitle", subtitle},
            {"body", body},
            {"pylon_id", pylonID},
            {"machine_name", machineName},
            {"agent_id", agentID},
            {"session_id", sessionID},
            {"request_id", requestID},
            {"created_at", createdAt}};
}

ZeroKnowledgePushAlert ZeroKnowledgePushAlert::fromJson(const Json& j) {
    return strict::decodeAs(j, "push alert", [](const Json& o) {
        ZeroKnowledgePushAlert a;
        const std::string raw = strict::reqString(o, "category");
        std::optional<Category> parsed = categoryFromRawValue(raw);
        // An unknown category fails the whole alert instead of leaving the default Category::alert
        // in place.
        if (!parsed) throw DecodeError("category: unknown value " + raw);
        a.category = *parsed;
        a.title = strict::reqString(o, "title");
        a.subtitle = strict::reqString(o, "subtitle");
        a.body = strict::reqString(o, "body");
        a.pylonID = strict::reqString(o, "pylon_id");
        a.machineName = strict::reqString(o, "machine_name");
        a.agentID = strict::reqString(o, "agent_id");
        a.sessionID = strict::reqString(o, "session_id");
        a.requestID = strict::reqString(o, "request_id");
        a.createdAt = strict::reqString(o, "created_at");
        return a;
    });
}

// An unset token is sent as an empty string, not left out; the request to clear one travels as its
// own flag.
Json PairedPushRegistration::uploadBody() const {
    return {{"device_id", deviceID},
            {"platform", platform},
            {"apns_token", apnsToken},
            {"live_activity_token", liveActivityToken},
            {"clear_live_activity_token", clearLiveActivityToken},
            {"e2ee_pub_key", e2eePublicKey},
            {"sandbox", sandbox}};
}

Json RemotePushTarget::toJson() const {
    return {{"device_id", deviceID}, {"platform", platform}, {"e2ee_pub_key", e2eePublicKey}};
}

RemotePushTarget RemotePushTarget::fromJson(const Json& j) {
    return strict::decodeAs(j, "push target", [](const Json& o) {
        // Positional: the order must match the fields of RemotePushTarget, and as all three are
        // strings a swap would still compile. Braced initialisers run left to right, so device_id
        // is checked first.
        return RemotePushTarget{strict::reqString(o, "device_id"), strict::reqString(o, "platform"),
                                strict::reqString(o, "e2ee_pub_key")};
    });
}

namespace PushBodies {

std::vector<RemotePushTarget> decodeTargets(const Json& j) {
    return strict::decodeAs(j, "push targets", [](const Json& o) {
        const Json* targets = strict::optArray(o, "targets");
        // Only a null result throws; an empty array is a valid, empty list.
        if (!targets) throw DecodeError("targets: missing");
        std::vector<RemotePushTarget> out;
        out.reserve(targets->size());
        for (const Json& t : *targets)
            out.push_back(RemotePushTarget::fromJson(t));
        return out;
    });
}

Json liveActivityState(const ZeroKnowledgePushAlert& alert, const std::string& machineName,
                       const std::string& pylonID, double updatedAtSeconds) {
    const bool approval = alert.category == Category::approval;
    // These defaults are the completed case, which is why its branch below only breaks.
    const char* phase = "completed";
    const char* status = "已完成";
    switch (alert.category) {
    case Category::approval:
        phase = "waitingApproval", status = "待审批";
        break;
    case Category::question:
        phase = "waitingQuestion", status = "待回复";
        break;
    case Category::alert:
        phase = "failed", status = "状态提醒";
        break;
    case Category::completed:
        break;
    }
    // machineName and pylonID come from the parameters, not from the alert's own fields. The
    // detail is the body, or the title when the body is empty. An empty agentID gives agentName
    // "Zerva" and agentKind "agent"; otherwise both carry the id. Only an approval fills
    // approvalTitle and sets pendingCount to 1.
    return {{"phase", phase},
            {"statusText", status},
            {"detailText",
             Text::graphemePrefix(alert.body.empty() ? alert.title : alert.body, kDetailCharacters)},
            {"filesChanged", 0},
            {"updatedAt", updatedAtSeconds},
            {"agentName", orElse(alert.agentID, "Zerva")},
            {"agentKind", orElse(alert.agentID, "agent")},
            {"workspaceName", alert.subtitle.empty() ? machineName : alert.subtitle},
            {"machineName", machineName},
            {"sessionID", alert.sessionID},
            {"pylonID", pylonID},
            {"requestID", alert.requestID},
            {"approvalTitle", approval ? Text::graphemePrefix(alert.title, kApprovalTitleCharacters) : ""},
            {"pendingCount", approval ? 1 : 0},
            {"isStandbyPersistent", true}};
}

std::string fallbackTitle(const ZeroKnowledgePushAlert& alert, const std::string& machineName) {
    return alert.title.empty() ? "PYLON · " + machineName : alert.title;
}

// Approval, question and alert give fixed sentences and ignore alert.body; completed shows its
// body, cut to 120 graphemes, when there is one.
std::string fallbackBody(const ZeroKnowledgePushAlert& alert) {
    switch (alert.category) {
    case Category::approval:
        return "有一项高风险操作等待你审批";
    case Category::question:
        return "远程 Agent 正在等待你的回复";
    case Category::alert:
        return "远程任务触发状态提醒";
    case Category::completed:
        break;
    }
    return alert.body.empty() ? "远程任务已完成，轻点查看改动"
                              : Text::graphemePrefix(alert.body, kDetailCharacters);
}

Json notifyBody(const ZeroKnowledgePushAlert& alert, const std::string& machineName,
                const std::string& pylonID, const std::map<std::string, Json>& envelopes,
                double updatedAtSeconds) {
    // Starts as an object so that an empty map is written as {} and not as null.
    Json sealed = Json::object();
    for (const auto& [deviceID, envelope] : envelopes)
        sealed[deviceID] = envelope;
    return {{"pylon_id", pylonID},
            {"category", ZeroKnowledgePushAlert::rawValue(alert.category)},
            {"fallback_title", fallbackTitle(alert, machineName)},
            {"fallback_body", fallbackBody(alert)},
            {"encrypted_envelopes", std::move(sealed)},
            {"live_activity_state", liveActivityState(alert, machineName, pylonID, updatedAtSeconds)}};
}

NotifyAnswer parseNotifyAnswer(std::string_view body) {
    NotifyAnswer answer;
    std::optional<Json> document = loose::parse(body);
    if (!document || !document->is_object()) return answer;
    // Counts must be JSON integers: 2 is read, while 2.0 and "2" count as absent.
    auto integer = [&](const char* key) -> std::optional<int64_t> {
        auto it = document->find(key);
        if (it == document->end() || !it->is_number_integer()) return std::nullopt;
        return it->get<int64_t>();
    };
    // A missing count of deliveries becomes 0, but failed stays absent, so callers can tell "none
    // failed" from "not reported".
    answer.delivered = integer("delivered").value_or(0);
    answer.failed = integer("failed");
    return answer;
}

} // namespace PushBodies
} // namespace zerva
