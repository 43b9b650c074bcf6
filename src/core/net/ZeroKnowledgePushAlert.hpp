#pragma once
// The records of push notifications: the alert that is sealed for each phone, a phone's push identity, the
// cloud's push targets, and the bodies of the cloud push service's requests and answers.
// Value types and pure functions; any thread.
#include "platform/Json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

// One notification. Its JSON (all ten keys, always) is the plaintext sealed for each phone.
struct ZeroKnowledgePushAlert {
    enum class Category { approval, question, alert, completed };

    Category category = Category::alert;
    std::string title, subtitle, body;
    std::string pylonID, machineName, agentID, sessionID, requestID;
    std::string createdAt; // ISO-8601, UTC, whole seconds

    // "PYLON_APPROVAL", "PYLON_QUESTION", "PYLON_ALERT", "PYLON_COMPLETED".
    static std::string_view rawValue(Category category);
    static std::optional<Category> categoryFromRawValue(std::string_view rawValue);
    bool operator==(const ZeroKnowledgePushAlert&) const = default;

    Json toJson() const;
    // Every key is required; throws DecodeError naming the key.
    static ZeroKnowledgePushAlert fromJson(const Json& j);
};

// A phone's push identity as it registered it with this gateway; kept in memory only.
struct PairedPushRegistration {
    std::string deviceID; // trimmed, lower-cased
    std::string platform; // "iOS" when the phone sent none
    std::string apnsToken, liveActivityToken;
    bool clearLiveActivityToken = false;
    std::string e2eePublicKey; // trimmed base64, never empty
    bool sandbox = false;
    bool operator==(const PairedPushRegistration&) const = default;

    // The body of POST /v1/devices/push-token: exactly seven keys.
    Json uploadBody() const;
};

// A device of the signed-in account the cloud can push to.
struct RemotePushTarget {
    std::string deviceID, platform;
    std::string e2eePublicKey; // may be empty
    bool operator==(const RemotePushTarget&) const = default;

    Json toJson() const;
    // All three keys are required strings; throws DecodeError naming the key.
    static RemotePushTarget fromJson(const Json& j);
};

namespace PushBodies {

// The answer of GET /v1/devices/push-targets ("targets" required); one bad target fails the whole list.
// Throws DecodeError.
std::vector<RemotePushTarget> decodeTargets(const Json& j);

// The live-activity content state sent with every notify (fifteen camelCase keys).
Json liveActivityState(const ZeroKnowledgePushAlert& alert, const std::string& machineName,
                       const std::string& pylonID, double updatedAtSeconds);

// The plain texts the cloud shows when a phone cannot open its envelope.
std::string fallbackTitle(const ZeroKnowledgePushAlert& alert, const std::string& machineName);
std::string fallbackBody(const ZeroKnowledgePushAlert& alert);

// The body of POST /v1/push/notify. `envelopes` maps a device id to its sealed alert (an envelope's JSON).
Json notifyBody(const ZeroKnowledgePushAlert& alert, const std::string& machineName,
                const std::string& pylonID, const std::map<std::string, Json>& envelopes,
                double updatedAtSeconds);

struct NotifyAnswer {
    int64_t delivered = 0;
    std::optional<int64_t> failed;
    bool operator==(const NotifyAnswer&) const = default;
};
// Reads "delivered" and "failed" as integers; anything else (or a body that is no object) reads as absent.
NotifyAnswer parseNotifyAnswer(std::string_view body);

} // namespace PushBodies
} // namespace zerva
