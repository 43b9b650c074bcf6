#pragma once
// The setup sheet: every configured agent ordered by setup state (needs setup, ready, connected, not
// installed) and then by name, the header's counts and buttons, the filter tabs, each row's pill,
// subtitle, buttons, flow panel and Ollama model row. Everything is derived from the view model on each
// change; the sheet keeps only its selected tab. Main thread only.
#include "app/presenters/SetupRowActions.hpp"
#include "app/services/ViewModelAccess.hpp"

#include <QObject>
#include <QVariantList>
#include <vector>

namespace zerva {

namespace SetupSheetRules {
// Stable: by state rank, then by display name (localized, case-insensitive).
std::vector<SetupAgent> ordered(std::vector<SetupAgent> agents);
QString pillText(ZervaViewModel::ServiceSetupState state);
// The palette role of a state: statusPositive, accent, statusWarning, inkSoft.
QString colorRole(ZervaViewModel::ServiceSetupState state);
QString subtitle(const SetupAgent& agent);
} // namespace SetupSheetRules

class SetupSheetModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* vm READ vmObject WRITE setVm NOTIFY vmChanged)
    // "all", "actionNeeded", "quickAPI".
    Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY changed)
    // {value, label} for the segmented pill.
    Q_PROPERTY(QVariantList tabs READ tabs NOTIFY changed)
    Q_PROPERTY(QString countLine READ countLine NOTIFY changed)
    // "" when nothing is ready to switch on.
    Q_PROPERTY(QString enableAllTitle READ enableAllTitle NOTIFY changed)
    Q_PROPERTY(QString scanTitle READ scanTitle NOTIFY changed)
    Q_PROPERTY(bool scanning READ scanning NOTIFY changed)
    Q_PROPERTY(QString banner READ banner NOTIFY changed)
    // Each row: id, kind, displayName, pillText, colorRole, subtitle, actions, showFlow, showModels, models.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QVariantMap flow READ flow NOTIFY changed)
    Q_PROPERTY(QVariantMap pendingInstall READ pendingInstall NOTIFY changed)

public:
    explicit SetupSheetModel(QObject* parent = nullptr);

    QObject* vmObject() const { return vm_.object(); }
    void setVm(QObject* vm);
    QString filter() const { return filter_; }
    void setFilter(const QString& value);
    QVariantList tabs() const;
    QString countLine() const;
    QString enableAllTitle() const;
    QString scanTitle() const { return scanning() ? QStringLiteral("扫描中…") : QStringLiteral("重新扫描"); }
    bool scanning() const;
    QString banner() const;
    QVariantList rows() const;
    QVariantMap flow() const;
    QVariantMap pendingInstall() const;
    // The agents of the configuration, typed, with their states; and the visible ones.
    std::vector<SetupAgent> agents(bool visibleOnly) const;

    Q_INVOKABLE void enableAll();
    Q_INVOKABLE void rescan();
    // While the sheet is shown, coming back to the app rescans, so a login or install finished elsewhere
    // shows up.
    Q_INVOKABLE void sheetShown() { shown_ = true; }
    void applicationBecameActive();
    Q_INVOKABLE void closeBanner();
    Q_INVOKABLE void trigger(const QString& agentID, const QString& actionID);
    Q_INVOKABLE void verifyFlow();
    Q_INVOKABLE void cancelFlow();
    Q_INVOKABLE void retryFlow(const QString& agentID);
    Q_INVOKABLE void pullModel(const QString& model, const QString& agentID);
    Q_INVOKABLE void confirmInstall();
    Q_INVOKABLE void dismissInstall();
    // The sheet went away: a running flow (or a question still open) ends; a result stays.
    Q_INVOKABLE void sheetClosed();

signals:
    void vmChanged();
    void changed();
    void closeRequested();

private:
    ViewModelAccess vm_{nullptr};
    QString filter_ = QStringLiteral("all");
    bool shown_ = false;
};

} // namespace zerva
