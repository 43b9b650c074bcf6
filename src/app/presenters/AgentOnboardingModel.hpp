#pragma once
// The agents page's onboarding card for one agent: its headline, description and buttons from the setup
// state and kind, whether the current setup flow's progress shows on it, and the Ollama model row. The
// card keeps no state; everything follows the view model. Main thread only.
#include "app/presenters/SetupRowActions.hpp"
#include "app/services/ViewModelAccess.hpp"

#include <QObject>
#include <QVariantList>
#include <vector>

namespace zerva {

namespace AgentOnboardingRules {
QString headline(const SetupAgent& agent);
QString description(const SetupAgent& agent);
// Secondary first where a row has two.
std::vector<SetupAction> buttons(const SetupAgent& agent);
} // namespace AgentOnboardingRules

class AgentOnboardingModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* vm READ vmObject WRITE setVm NOTIFY vmChanged)
    Q_PROPERTY(QString agentID READ agentID WRITE setAgentID NOTIFY vmChanged)
    // Not connected, or connected while its flow shows a result.
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString headline READ headline NOTIFY changed)
    Q_PROPERTY(QString description READ description NOTIFY changed)
    // id, primary, title, icon.
    Q_PROPERTY(QVariantList buttons READ buttons NOTIFY changed)
    Q_PROPERTY(bool showFlow READ showFlow NOTIFY changed)
    Q_PROPERTY(QVariantMap flow READ flow NOTIFY changed)
    Q_PROPERTY(QVariantMap pendingInstall READ pendingInstall NOTIFY changed)
    Q_PROPERTY(QStringList models READ models NOTIFY changed)

public:
    explicit AgentOnboardingModel(QObject* parent = nullptr);

    QObject* vmObject() const { return vm_.object(); }
    void setVm(QObject* vm);
    QString agentID() const { return agentID_; }
    void setAgentID(const QString& id);
    // The agent as configured; none when the id names no agent.
    std::optional<SetupAgent> agent() const;

    bool shown() const;
    QString headline() const;
    QString description() const;
    QVariantList buttons() const;
    bool showFlow() const;
    QVariantMap flow() const;
    QVariantMap pendingInstall() const;
    // The offered models while the Ollama agent is found without any.
    QStringList models() const;

    Q_INVOKABLE void trigger(const QString& actionID);
    Q_INVOKABLE void pullModel(const QString& model);
    Q_INVOKABLE void verifyFlow();
    Q_INVOKABLE void cancelFlow();
    Q_INVOKABLE void retryFlow();
    Q_INVOKABLE void confirmInstall();
    Q_INVOKABLE void dismissInstall();

signals:
    void vmChanged();
    void changed();

private:
    ViewModelAccess vm_{nullptr};
    QString agentID_;
};

} // namespace zerva
