/*
 * Keeps two tables of random keys, one for codes and one for sessions, and turns an entry of the
 * first into an entry of the second. Each public method reads the clock, takes the mutex and
 * sweeps both tables before it touches them, so a lookup sees just live entries made under the
 * token passed in and has only the port left to compare.
 */
#include "core/router/PreviewCredentials.hpp"

#include "platform/Crypto.hpp"
#include "platform/Random.hpp"

namespace zerva {
namespace {

// 256 random bits, hexadecimal: nothing to guess.
std::string secretValue() {
    return Random::string(64, "0123456789abcdef");
}

bool matches(const std::string& a, const std::string& b) {
    return Crypto::constantTimeEquals(a, b);
}

} // namespace

PreviewCredentials::PreviewCredentials(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

// An entry that expires exactly at `now` is already gone. The token is the caller's current one,
// so the first call after a rotation clears out the entries of the old token.
void PreviewCredentials::sweepLocked(Clock::time_point now, const std::string& pairingToken) {
    auto stale = [&](const auto& entry) {
        return entry.second.expiresAt <= now || !matches(entry.second.pairingToken, pairingToken);
    };
    std::erase_if(codes_, stale);
    std::erase_if(sessions_, stale);
}

std::string PreviewCredentials::issueCode(int64_t devPort, const std::string& pairingToken) {
    const Clock::time_point now = now_();
    std::string code = secretValue();
    std::lock_guard lock(mutex_);
    sweepLocked(now, pairingToken);
    codes_[code] = Entry{devPort, pairingToken, now + kCodeLifetime};
    return code;
}

std::optional<std::string> PreviewCredentials::redeem(const std::string& code, int64_t devPort,
                                                      const std::string& pairingToken) {
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    sweepLocked(now, pairingToken);
    auto found = codes_.find(code);
    if (found == codes_.end()) return std::nullopt;
    const bool live = found->second.devPort == devPort;
    // Erased before the port verdict is acted on, so a code presented for the wrong port is spent
    // too; `live` is read first because erase ends `found`.
    codes_.erase(found);
    if (!live) return std::nullopt;
    std::string session = secretValue();
    sessions_[session] = Entry{devPort, pairingToken, now + kSessionLifetime};
    return session;
}

bool PreviewCredentials::holdsCode(const std::string& code, int64_t devPort,
                                   const std::string& pairingToken) {
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    sweepLocked(now, pairingToken);
    auto found = codes_.find(code);
    return found != codes_.end() && found->second.devPort == devPort;
}

bool PreviewCredentials::admits(const std::string& session, int64_t devPort,
                                const std::string& pairingToken) {
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    sweepLocked(now, pairingToken);
    auto found = sessions_.find(session);
    return found != sessions_.end() && found->second.devPort == devPort;
}

} // namespace zerva
