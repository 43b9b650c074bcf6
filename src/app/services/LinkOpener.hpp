#pragma once
// The one way the desktop hands a link to the system. Views never open links themselves: ZervaLinks
// checks a clicked link against LinkPolicy and passes the ones allowed to the opener it was given, so a
// test sees every link that would have left the app.
#include <QUrl>

#include <memory>

namespace zerva {

class LinkOpener {
public:
    virtual ~LinkOpener() = default;
    virtual void open(const QUrl& url) = 0;
};

// Opens through the desktop's default handler (xdg-open).
std::shared_ptr<LinkOpener> makeDesktopLinkOpener();

} // namespace zerva
