#pragma once
// The overview's services card: the visible agents that are switched on or found on this machine, in
// configuration order, with the enabled count, and the card's scan, add, manage and row actions.
// Main thread only.
#include "app/services/ViewModelAccess.hpp"

#include <QObject>
#include <QVariantList>

namespace zerva {

// The configuration's visible agents as the view model gives them: its "visibleAgents" when present, else
// "agents" without the built-in agent while the built-in chat is off.
QVariantList visibleAgentsOf(const ViewModelAccess& vm);

class OverviewServicesModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* vm READ vmObject WRITE setVm NOTIFY vmChanged)
    // Each row: id, kind, displayName, subtitle (may be empty), enabled.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    // "2 / 5 已启用"; empty without rows.
    Q_PROPERTY(QString headerDetail READ headerDetail NOTIFY changed)
    Q_PROPERTY(bool scanning READ scanning NOTIFY changed)

public:
    explicit OverviewServicesModel(QObject* parent = nullptr);

    QObject* vmObject() const { return vm_.object(); }
    void setVm(QObject* vm);

    QVariantList rows() const;
    QString headerDetail() const;
    bool scanning() const;

    Q_INVOKABLE void scan();
    Q_INVOKABLE void addAgent();
    Q_INVOKABLE void manageAll();
    Q_INVOKABLE void openAgent(const QString& agentID);
    Q_INVOKABLE void setEnabled(const QString& agentID, bool enabled);

signals:
    void vmChanged();
    void changed();

private:
    ViewModelAccess vm_{nullptr};
};

} // namespace zerva
