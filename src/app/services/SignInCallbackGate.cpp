#include "app/services/SignInCallbackGate.hpp"

namespace zerva {

bool SignInCallbackGate::isCallback(const QUrl& link) {
    if (link.scheme().compare(QLatin1String("zerva"), Qt::CaseInsensitive) != 0) return false;
    // zerva://auth/callback puts "auth" in the host; zerva:auth/callback and zerva:///auth/callback keep it
    // in the path.
    const QString path = link.host() + link.path();
    return path == QLatin1String("auth/callback") || path == QLatin1String("/auth/callback");
}

bool SignInCallbackGate::offer(const QUrl& link) {
    if (!pending_ || !isCallback(link)) return false;
    pending_ = false;
    emit callback(link);
    return true;
}

} // namespace zerva
