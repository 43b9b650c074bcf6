#pragma once
// The settings sheet's state and steps: the port field and its apply step, the permissions row, the two
// navigation rows with their delayed follow-ups, and the software-update row's state machine. One model per
// presentation of the sheet, so each opening starts at idle with the stored port. Main thread only.
#include "app/services/Scheduler.hpp"
#include "app/services/UpdateService.hpp"
#include "app/services/ViewModelAccess.hpp"

#include <QObject>
#include <functional>
#include <memory>
#include <optional>

namespace zerva {

class SettingsSheetModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString portInput READ portInput WRITE setPortInput NOTIFY portInputChanged)
    Q_PROPERTY(bool lanNoAuth READ lanNoAuth NOTIFY configChanged)
    Q_PROPERTY(QString permissionsValue READ permissionsValue NOTIFY permissionsChanged)
    Q_PROPERTY(bool permissionsWarning READ permissionsWarning NOTIFY permissionsChanged)
    Q_PROPERTY(State updateState READ updateState NOTIFY updateChanged)
    Q_PROPERTY(QString updateCaption READ updateCaption NOTIFY updateChanged)
    // Palette role of the caption: "statusWarning", "accent" or "inkSoft".
    Q_PROPERTY(QString updateCaptionRole READ updateCaptionRole NOTIFY updateChanged)
    // The one control on the right: "progress", "download", "open" or "check".
    Q_PROPERTY(QString updateControl READ updateControl NOTIFY updateChanged)
    Q_PROPERTY(QString updateButtonTitle READ updateButtonTitle NOTIFY updateChanged)
    // The about card: "1.0.0 (1) · zerva.app" and the two legal addresses.
    Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
    Q_PROPERTY(QString privacyURL READ privacyURL CONSTANT)
    Q_PROPERTY(QString termsURL READ termsURL CONSTANT)

public:
    enum class State { idle, checking, upToDate, updateAvailable, downloading, readyToInstall, failed };
    Q_ENUM(State)

    SettingsSheetModel(QObject* vm, std::shared_ptr<UpdateService> updates,
                       std::shared_ptr<Scheduler> scheduler, std::function<void()> onDismiss,
                       QObject* parent = nullptr);

    QString portInput() const { return portInput_; }
    void setPortInput(const QString& text);
    bool lanNoAuth() const;
    QString permissionsValue() const;
    bool permissionsWarning() const;
    State updateState() const { return state_; }
    QString updateCaption() const;
    QString updateCaptionRole() const;
    QString updateControl() const;
    QString updateButtonTitle() const;
    QString versionLine() const;
    static QString privacyURL();
    static QString termsURL();

    // The sheet came on screen: the field shows the stored port.
    Q_INVOKABLE void loadPort();
    // "应用": parses the field and hands the number to the view model, which clamps and stores it.
    Q_INVOKABLE void applyPort();
    Q_INVOKABLE void setLANNoAuth(bool enabled);
    Q_INVOKABLE void openPermissions();
    Q_INVOKABLE void openLogs();
    // The update row's button: check, download or open, by the current state.
    Q_INVOKABLE void pressUpdateButton();
    Q_INVOKABLE void dismiss();

    // A decimal integer with an optional sign after trimming; none for anything else (overflow included).
    static std::optional<int> parsePort(const QString& text);

signals:
    void portInputChanged();
    void configChanged();
    void permissionsChanged();
    void updateChanged();

private:
    void setState(State state, QString text = {}, QString file = {});
    void closeThen(std::function<void()> followUp);

    ViewModelAccess vm_;
    std::shared_ptr<UpdateService> updates_;
    std::shared_ptr<Scheduler> scheduler_;
    std::function<void()> onDismiss_;
    QString portInput_;
    State state_ = State::idle;
    QString stateText_; // version, progress text or message, by state
    QString stateFile_; // readyToInstall
};

} // namespace zerva
