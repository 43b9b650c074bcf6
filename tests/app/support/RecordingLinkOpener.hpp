#pragma once
// Keeps every link that would have left the app, as text, in order.
#include "app/services/LinkOpener.hpp"

#include <QStringList>

namespace zerva::test {

class RecordingLinkOpener final : public LinkOpener {
public:
    void open(const QUrl& url) override { opened.append(url.toString()); }
    QStringList opened;
};

} // namespace zerva::test
