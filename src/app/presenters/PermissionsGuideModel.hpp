#pragma once
// The permissions guide: the header pill and one-click request, the reason banner, one row per permission
// item with its pill, note colour, folder chips and buttons, and the footer's toggle, re-check and done.
// While shown it re-reads the permissions every 2.5 s without probing; the one-click request runs its
// prompts 0.35 s apart and then refreshes with a probe, to its end even when the sheet closed meanwhile.
// Main thread only.
#include "app/services/Scheduler.hpp"
#include "app/services/ViewModelAccess.hpp"

#include <QObject>
#include <QVariantList>
#include <memory>

namespace zerva {

class PermissionsGuideModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* vm READ vmObject WRITE setVm NOTIFY vmChanged)
    Q_PROPERTY(QString signingSummary READ signingSummary NOTIFY changed)
    Q_PROPERTY(QString pillText READ pillText NOTIFY changed)
    Q_PROPERTY(QString pillRole READ pillRole NOTIFY changed)
    Q_PROPERTY(bool showOneClick READ showOneClick NOTIFY changed)
    Q_PROPERTY(QString reason READ reason NOTIFY changed)
    // Each row: kind, title, whyNeeded, detailNote, noteRole, requiredText, requiredRole, stateText,
    // stateRole, chips (label, readable), buttons (title, action, primary).
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool dontAutoPrompt READ dontAutoPrompt WRITE setDontAutoPrompt NOTIFY changed)

public:
    static constexpr int kPollMs = 2500;
    static constexpr int kPromptGapMs = 350;
    explicit PermissionsGuideModel(QObject* parent = nullptr);
    PermissionsGuideModel(QObject* vm, std::shared_ptr<Scheduler> scheduler, QObject* parent = nullptr);
    ~PermissionsGuideModel() override;

    QObject* vmObject() const { return vm_.object(); }
    void setVm(QObject* vm);

    QString signingSummary() const;
    QString pillText() const;
    QString pillRole() const;
    bool showOneClick() const;
    QString reason() const;
    QVariantList rows() const;
    bool dontAutoPrompt() const;
    void setDontAutoPrompt(bool value);

    // The sheet appeared (refresh with a probe, start polling) or went away (stop polling).
    Q_INVOKABLE void appear();
    Q_INVOKABLE void disappear();
    Q_INVOKABLE void requestAll();
    Q_INVOKABLE void recheck();
    // A row button's action: "trigger", "confirm" or "settings".
    Q_INVOKABLE void act(const QString& kind, const QString& action);
    // Clears the reason; the sheet then closes.
    Q_INVOKABLE void done();

signals:
    void vmChanged();
    void changed();

private:
    QObject* manager() const;
    int missingRequired() const;
    QVariantList items() const;
    void poll(quint64 generation);
    bool localNetworkUndecidable() const;

    ViewModelAccess vm_{nullptr};
    std::shared_ptr<Scheduler> scheduler_;
    // Bumped by appear and disappear: a poll of an earlier showing stops.
    quint64 pollGeneration_ = 0;
    bool polling_ = false;
};

} // namespace zerva
