#pragma once
// The safety and budget routes: an overview of the stored policy, the live account buckets and today's
// usage; a change of the policy (saved in config.json); a manual reset of one bucket or of all of them.
// Thread rule: handle() from any thread; the stores, the guard and the tracker take their own locks, one
// at a time. Nothing here waits for a child process or a peer, so every route answers at once.
#include "core/models/PylonLogEntry.hpp"
#include "core/router/HTTPRequestData.hpp"
#include "core/router/HTTPResponseKind.hpp"
#include "platform/Json.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zerva {

class ConfigStore;
class ProviderSafetyGuard;
class UsageCostTracker;
struct SafetyPolicy;

class SafetyRoutes {
public:
    // `guard` is the coordinator's and must outlive this object; the pointers must not be null. `onLog`
    // and `onConfigChanged` may be empty.
    SafetyRoutes(std::shared_ptr<ConfigStore> configStore, ProviderSafetyGuard& guard,
                 std::shared_ptr<UsageCostTracker> usage, LogCallback onLog,
                 std::function<void()> onConfigChanged);

    // The answer of one of the three routes, or none for any other method and path.
    std::optional<HTTPResponseKind> handle(const std::string& path, const HTTPRequestData& request) const;

    // The keys of a policy change applied to `policy`: only keys of the right JSON type, clamped.
    static void applyPolicyChange(const Json& body, SafetyPolicy& policy);

private:
    HTTPResponseKind overview(const std::optional<std::string>& sessionID) const;
    HTTPResponseKind updatePolicy(const std::string& body) const;
    HTTPResponseKind resetBucket(const HTTPRequestData& request) const;
    Json bucketList() const;
    void log(const std::string& message) const;

    const std::shared_ptr<ConfigStore> configStore_;
    ProviderSafetyGuard& guard_;
    const std::shared_ptr<UsageCostTracker> usage_;
    const LogCallback onLog_;
    const std::function<void()> onConfigChanged_;
};

} // namespace zerva
