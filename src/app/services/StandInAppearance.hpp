#pragma once
// Stand-in for the shared appearance store while the shell is brought up: the persisted mode
// ("system", "light" or "dark"; anything else reads as system) and whether the shell draws dark.
#include <QObject>
#include <QSettings>
#include <QString>
#include <memory>

namespace zerva {

class StandInAppearance : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(bool dark READ dark NOTIFY modeChanged)
public:
    // `settingsFile` empty: the user's desktop settings (~/.config/Zerva/desktop.ini).
    explicit StandInAppearance(const QString& settingsFile = {}, QObject* parent = nullptr);

    QString mode() const { return mode_; }
    // Stores the mode at once, every time it is set.
    void setMode(const QString& mode);
    bool dark() const;

signals:
    void modeChanged();

private:
    std::unique_ptr<QSettings> settings_;
    QString mode_;
};

} // namespace zerva
