#include "app/qml/LocalOnlyNetworkAccess.hpp"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QQmlEngine>
#include <QTimer>

#include <memory>

namespace zerva {

namespace {

// A reply that fails with "access denied" on the next turn of the event loop, as a real one would.
class RefusedReply : public QNetworkReply {
public:
    RefusedReply(QNetworkAccessManager::Operation op, const QNetworkRequest& request, QObject* parent)
        : QNetworkReply(parent) {
        setOperation(op);
        setRequest(request);
        setUrl(request.url());
        setError(ContentAccessDenied, QStringLiteral("远程地址不可加载：%1").arg(request.url().scheme()));
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        QTimer::singleShot(0, this, [this] {
            setFinished(true);
            emit errorOccurred(error());
            emit finished();
        });
    }
    void abort() override {}
    qint64 bytesAvailable() const override { return 0; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
};

// Keeps the factory alive exactly as long as the engine that uses it.
class FactoryHolder : public QObject {
public:
    explicit FactoryHolder(QObject* parent) : QObject(parent) {}
    LocalOnlyNetworkAccessFactory factory;
};

} // namespace

bool LocalOnlyNetworkAccessManager::isLocal(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("qrc") || scheme == QLatin1String("file");
}

QNetworkReply* LocalOnlyNetworkAccessManager::createRequest(Operation op, const QNetworkRequest& request,
                                                             QIODevice* data) {
    if (isLocal(request.url())) return QNetworkAccessManager::createRequest(op, request, data);
    return new RefusedReply(op, request, this);
}

QNetworkAccessManager* LocalOnlyNetworkAccessFactory::create(QObject* parent) {
    auto* manager = new LocalOnlyNetworkAccessManager(parent);
    // No proxy lookups, no caches on disk: nothing remote is ever asked for.
    manager->setProxy(QNetworkProxy::NoProxy);
    return manager;
}

void restrictToLocalNetworkAccess(QQmlEngine& engine) {
    auto* holder = new FactoryHolder(&engine);
    engine.setNetworkAccessManagerFactory(&holder->factory);
}

} // namespace zerva
