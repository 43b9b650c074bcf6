/*
 * Decides from the parsed URL alone, with no network access, whether a link may open.
 */
#include "app/presenters/LinkPolicy.hpp"

#include <QHostAddress>

namespace zerva {

bool mayOpenLink(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    if (scheme != QLatin1String("http")) return false;
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost")) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace zerva
