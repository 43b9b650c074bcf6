#pragma once
// The root split view's decisions: gate or split view, the sidebar's tab rows with their badges, the
// account card's texts, the settings row's dot and the detail page with its identity. QML draws; this
// decides. Main thread only.
#include "app/presenters/SettingsSheetModel.hpp"
#include "app/services/Scheduler.hpp"
#include "app/services/UpdateService.hpp"
#include "app/services/ViewModelAccess.hpp"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <memory>

namespace zerva {

class SidebarModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showLoginGate READ showLoginGate NOTIFY changed)
    // One map per row: tab, title, icon, selected, badge (text, "" for none), dot (bool).
    Q_PROPERTY(QVariantList tabs READ tabs NOTIFY changed)
    Q_PROPERTY(QString cardTitle READ cardTitle NOTIFY changed)
    Q_PROPERTY(QString cardStatus READ cardStatus NOTIFY changed)
    // Palette role of the card's status dot: "statusPositive" or "statusWarning".
    Q_PROPERTY(QString cardDotRole READ cardDotRole NOTIFY changed)
    Q_PROPERTY(bool cardSignedIn READ cardSignedIn NOTIFY changed)
    Q_PROPERTY(int cardTopPadding READ cardTopPadding NOTIFY changed)
    Q_PROPERTY(bool settingsDot READ settingsDot NOTIFY changed)
    // Which page the detail column shows: "overview", "agents", "playground", "spaces" or "workspaces".
    Q_PROPERTY(QString page READ page NOTIFY changed)
    // The tab's title, "-", and on the chat tab the chat page's title ("单聊" or "空间").
    Q_PROPERTY(QString pageIdentity READ pageIdentity NOTIFY changed)
    Q_PROPERTY(bool showAccountSheet READ showAccountSheet WRITE setShowAccountSheet NOTIFY changed)
    Q_PROPERTY(bool showSettingsSheet READ showSettingsSheet WRITE setShowSettingsSheet NOTIFY changed)
    // The open settings sheet's model, made fresh for every presentation; null while it is closed.
    Q_PROPERTY(QObject* settingsSheet READ settingsSheet NOTIFY changed)

public:
    SidebarModel(QObject* vm, std::shared_ptr<UpdateService> updates, std::shared_ptr<Scheduler> scheduler,
                 QObject* parent = nullptr);

    bool showLoginGate() const;
    QVariantList tabs() const;
    QString cardTitle() const;
    QString cardStatus() const;
    QString cardDotRole() const;
    bool cardSignedIn() const;
    int cardTopPadding() const;
    bool settingsDot() const;
    QString page() const;
    QString pageIdentity() const;
    bool showAccountSheet() const { return showAccountSheet_; }
    bool showSettingsSheet() const { return settingsSheet_ != nullptr; }
    QObject* settingsSheet() const { return settingsSheet_; }
    void setShowAccountSheet(bool shown);
    void setShowSettingsSheet(bool shown);

    // A tab row was clicked (the row's case name, "agents").
    Q_INVOKABLE void select(const QString& tab);
    // The account card was clicked: clears the account error, then opens the account sheet.
    Q_INVOKABLE void openAccountCard();

    // The tab titles (the view model's raw values), by case name.
    static QString tabTitle(const QString& tab);

signals:
    void changed();

private:
    QVariantMap account() const;
    bool chatEnabled() const;
    // The selected tab's case name ("agents"); empty when the view model holds no tab's raw value.
    QString selectedTabName() const;
    bool spacesShown() const;

    ViewModelAccess vm_;
    std::shared_ptr<UpdateService> updates_;
    std::shared_ptr<Scheduler> scheduler_;
    bool showAccountSheet_ = false;
    QPointer<SettingsSheetModel> settingsSheet_;
};

} // namespace zerva
