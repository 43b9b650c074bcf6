/*
 * Passes each link to QDesktopServices and drops the result, so a link that fails to open goes
 * unreported.
 */
#include "app/services/LinkOpener.hpp"

#include <QDesktopServices>

namespace zerva {
namespace {

class DesktopLinkOpener final : public LinkOpener {
public:
    void open(const QUrl& url) override { QDesktopServices::openUrl(url); }
};

} // namespace

std::shared_ptr<LinkOpener> makeDesktopLinkOpener() { return std::make_shared<DesktopLinkOpener>(); }

} // namespace zerva
