#pragma once
// ZervaActivity: what the activity page and the run log ask their presenters, for QML, and the makers of
// the console's and the log's models (owned by the item that asks). One singleton per QML engine.
#include "app/presenters/RunLogModel.hpp"
#include "app/presenters/WorkspaceConsoleModel.hpp"

#include <QObject>
#include <QTimer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace zerva {

class ZervaActivity : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // The home folder, which the workspace rows write "~".
    Q_PROPERTY(QString home READ home CONSTANT)
    // Unix seconds, moved on every second, so elapsed times stay current while they are shown.
    Q_PROPERTY(double now READ now NOTIFY nowChanged)

public:
    explicit ZervaActivity(QObject* parent = nullptr);

    double now() const;

    static QString home();
    // `now` in Unix seconds.
    Q_INVOKABLE QVariantMap liveRuns(const QVariantList& liveActiveRuns, const QVariantMap& allSpaceLiveAgents,
                                     double now) const;
    Q_INVOKABLE QVariantMap powerStrip(const QVariantMap& powerSnapshot) const;
    Q_INVOKABLE QVariantMap safetyStrip(const QVariantMap& config, const QVariantMap& usageSnapshot,
                                        const QVariantList& safetyStatuses) const;
    // {dailyBudgetUSD, maxToolSteps} to send for a menu choice.
    Q_INVOKABLE QVariantMap budgetChoice(const QVariantMap& config, double budget) const;
    Q_INVOKABLE QVariantMap stepChoice(const QVariantMap& config, qint64 steps) const;
    Q_INVOKABLE QVariantMap rooms(const QVariantList& spaceRooms, const QVariantMap& allSpaceLiveAgents,
                                  const QVariantMap& config) const;
    Q_INVOKABLE QVariantMap workspaces(const QVariantList& matrix, const QString& searchQuery,
                                       const QVariantMap& selectedAgentByWorkspace, const QVariantMap& config,
                                       const QString& home) const;
    // A folder from the system's folder dialog, shown modally; "" when cancelled.
    Q_INVOKABLE QString chooseFolder() const;
    // A WorkspaceConsoleModel, and a RunLogModel over `vm`, each a child of `owner`.
    Q_INVOKABLE QObject* workspaceConsole(QObject* owner) const;
    Q_INVOKABLE QObject* runLog(QObject* vm, QObject* owner) const;

signals:
    void nowChanged();

private:
    QTimer* clock_;
};

} // namespace zerva
