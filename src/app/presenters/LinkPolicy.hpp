#pragma once
// Which links in message texts may be opened. The texts come from agents' output, so only https opens,
// and http only towards this machine's loopback (a local dev server); file, custom schemes (ours included)
// and everything else are shown but never handed to the system.
#include <QUrl>

namespace zerva {

bool mayOpenLink(const QUrl& url);

} // namespace zerva
