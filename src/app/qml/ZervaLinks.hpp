#pragma once
// ZervaLinks: where every link clicked in a view goes. It opens only what LinkPolicy allows, through the
// one opener it holds (the desktop's by default; the app or a test may hand it another). One per engine.
#include "app/services/LinkOpener.hpp"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace zerva {

class ZervaLinks : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit ZervaLinks(QObject* parent = nullptr);

    void setOpener(std::shared_ptr<LinkOpener> opener) { opener_ = std::move(opener); }

    // Opens `link` when allowed; returns whether it was handed to the opener.
    Q_INVOKABLE bool open(const QString& link);

private:
    std::shared_ptr<LinkOpener> opener_;
};

} // namespace zerva
