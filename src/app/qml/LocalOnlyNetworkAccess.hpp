#pragma once
// The QML engine's network access: everything a page loads comes from the module's resources or a local
// file; a remote URL (http, https, ftp, any other scheme, loopback included) gets a refused reply at once
// and no request leaves the process. Pictures from outside come only through the avatar loader.
#include <QNetworkAccessManager>
#include <QQmlNetworkAccessManagerFactory>

class QQmlEngine;

namespace zerva {

class LocalOnlyNetworkAccessManager : public QNetworkAccessManager {
public:
    using QNetworkAccessManager::QNetworkAccessManager;
    // The schemes an engine may read: the module's resources and local files.
    static bool isLocal(const QUrl& url);

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override;
};

class LocalOnlyNetworkAccessFactory : public QQmlNetworkAccessManagerFactory {
public:
    QNetworkAccessManager* create(QObject* parent) override;
};

// Installs the factory in `engine`, owned by the engine (it outlives every manager the engine made).
void restrictToLocalNetworkAccess(QQmlEngine& engine);

} // namespace zerva
