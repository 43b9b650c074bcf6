#pragma once
// The overview's pairing card: the QR image source, the discovery line, LAN trust and the token row with
// its copy confirmation, the copy-link button, and the connection diagnosis (Bonjour, reachability and the
// interface chips). A copy confirmation lasts 1.5 s from its own copy; a second copy does not prolong the
// first. Main thread only.
#include "app/services/Scheduler.hpp"
#include "app/services/ViewModelAccess.hpp"

#include <QObject>
#include <QStringList>
#include <memory>

namespace zerva {

class OverviewPairingModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* vm READ vmObject WRITE setVm NOTIFY vmChanged)
    Q_PROPERTY(QString qrSource READ qrSource NOTIFY changed)
    Q_PROPERTY(QString discoveryText READ discoveryText NOTIFY changed)
    Q_PROPERTY(bool relayOnline READ relayOnline NOTIFY changed)
    Q_PROPERTY(bool lanTrust READ lanTrust NOTIFY changed)
    Q_PROPERTY(QString tokenText READ tokenText NOTIFY changed)
    Q_PROPERTY(bool showTokenButtons READ showTokenButtons NOTIFY changed)
    Q_PROPERTY(QString copyTokenTitle READ copyTokenTitle NOTIFY copiedChanged)
    Q_PROPERTY(QString copyLinkTitle READ copyLinkTitle NOTIFY copiedChanged)
    Q_PROPERTY(QString copyLinkIcon READ copyLinkIcon NOTIFY copiedChanged)
    Q_PROPERTY(bool bonjourPublished READ bonjourPublished NOTIFY changed)
    Q_PROPERTY(QString bonjourText READ bonjourText NOTIFY changed)
    Q_PROPERTY(QString reachabilityText READ reachabilityText NOTIFY changed)
    Q_PROPERTY(QStringList interfaceChips READ interfaceChips NOTIFY changed)

public:
    static constexpr int kCopiedMs = 1500;
    explicit OverviewPairingModel(QObject* parent = nullptr);
    OverviewPairingModel(QObject* vm, std::shared_ptr<Scheduler> scheduler, QObject* parent = nullptr);

    QObject* vmObject() const { return vm_.object(); }
    void setVm(QObject* vm);

    QString qrSource() const;
    QString discoveryText() const;
    bool relayOnline() const;
    bool lanTrust() const;
    QString tokenText() const;
    bool showTokenButtons() const { return !lanTrust(); }
    QString copyTokenTitle() const;
    QString copyLinkTitle() const;
    QString copyLinkIcon() const;
    bool bonjourPublished() const;
    QString bonjourText() const;
    QString reachabilityText() const;
    QStringList interfaceChips() const;

    Q_INVOKABLE void setLanTrust(bool enabled);
    Q_INVOKABLE void copyToken();
    Q_INVOKABLE void rotateToken();
    Q_INVOKABLE void copyLink();
    Q_INVOKABLE void refreshTraversal();
    Q_INVOKABLE void refreshInterfaces();

signals:
    void vmChanged();
    void changed();
    void copiedChanged();

private:
    void flash(bool& flag);

    ViewModelAccess vm_{nullptr};
    std::shared_ptr<Scheduler> scheduler_;
    bool copiedToken_ = false;
    bool copiedLink_ = false;
};

} // namespace zerva
