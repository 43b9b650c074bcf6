#pragma once
// The preview listener's own credentials. The gateway trades the pairing token (or its cookie) for a code
// that the preview listener redeems once for a cookie of its own; both name the one dev-server port they
// open and the pairing token of their day, so a rotation ends them. Neither opens anything but previews.
//
// Thread rule: any thread; one mutex guards the tables.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zerva {

class PreviewCredentials {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kCodeLifetime{60};
    static constexpr std::chrono::seconds kSessionLifetime{3600};
    static constexpr std::string_view kCookieName = "zerva_preview";
    static constexpr std::string_view kCodeQueryName = "zerva_preview_code";

    explicit PreviewCredentials(std::function<Clock::time_point()> now = Clock::now);

    // A new one-shot code for `devPort`, valid kCodeLifetime.
    std::string issueCode(int64_t devPort, const std::string& pairingToken);
    // Spends the code (whatever comes of it): a new session value for the cookie when the code is live,
    // names `devPort` and was made under `pairingToken`.
    std::optional<std::string> redeem(const std::string& code, int64_t devPort,
                                      const std::string& pairingToken);
    // The code is live for `devPort` under `pairingToken`; spends nothing.
    bool holdsCode(const std::string& code, int64_t devPort, const std::string& pairingToken);
    // The session opens `devPort` under `pairingToken`.
    bool admits(const std::string& session, int64_t devPort, const std::string& pairingToken);

private:
    struct Entry {
        int64_t devPort;
        std::string pairingToken;
        Clock::time_point expiresAt;
    };
    // Under mutex_: drops what has expired or belongs to another token.
    void sweepLocked(Clock::time_point now, const std::string& pairingToken);

    const std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::map<std::string, Entry> codes_;    // guarded by mutex_
    std::map<std::string, Entry> sessions_; // guarded by mutex_
};

} // namespace zerva
