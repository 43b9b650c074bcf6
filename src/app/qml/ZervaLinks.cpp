/*
 * Parses a clicked link strictly, so malformed text is not repaired, and hands it on only if the
 * policy agrees.
 */
#include "app/qml/ZervaLinks.hpp"

#include "app/presenters/LinkPolicy.hpp"

namespace zerva {

ZervaLinks::ZervaLinks(QObject* parent) : QObject(parent), opener_(makeDesktopLinkOpener()) {}

bool ZervaLinks::open(const QString& link) {
    const QUrl url(link, QUrl::StrictMode);
    if (!opener_ || !mayOpenLink(url)) return false;
    opener_->open(url);
    return true;
}

} // namespace zerva
