#pragma once
// The agents page: the list of visible agents in three groups (switched on; ready here; not installed,
// collapsible), the selection (the view model's selectedAgentID, else the first visible agent), the
// header buttons, and the inspector's card presenters, which it points at the selected agent. The
// driver card collapses whenever another agent is selected; the other page state stays. The view model is
// any QObject: the desktop view model, or an AgentsPageBackend (a test's fake); anything else shows the
// empty page. Main thread only.
#include "app/presenters/AgentBehaviourModel.hpp"
#include "app/presenters/AgentConnectivityModel.hpp"
#include "app/presenters/AgentDriverModel.hpp"
#include "app/presenters/AgentHeaderModel.hpp"
#include "app/presenters/AgentSettingsModel.hpp"
#include "app/presenters/AgentTargetsModel.hpp"

#include <QObject>
#include <QPointer>
#include <QVariantList>

namespace zerva {

class AgentsPagePresenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* vm READ vm WRITE setVm NOTIFY vmChanged)
    // Inspects this agent instead of the selection (single-card screenshots); empty: the selection.
    Q_PROPERTY(QString pinnedAgentID READ pinnedAgentID WRITE setPinnedAgentID NOTIFY changed)
    // The list column, top to bottom: {type: "title", text} | {type: "expander", text, expanded} |
    // {type: "row", id, kind, displayName, subtitle, warning, dot, selected}. `dot` names the status dot's
    // colour: "positive", "soft", "warning" or "none".
    Q_PROPERTY(QVariantList listEntries READ listEntries NOTIFY changed)
    Q_PROPERTY(bool showUninstalledInList READ showUninstalledInList NOTIFY changed)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)
    Q_PROPERTY(QString selectedID READ selectedID NOTIFY changed)
    Q_PROPERTY(bool showOnboarding READ showOnboarding NOTIFY changed)
    Q_PROPERTY(QObject* header READ header CONSTANT)
    Q_PROPERTY(QObject* behaviour READ behaviour CONSTANT)
    Q_PROPERTY(QObject* settings READ settings CONSTANT)
    Q_PROPERTY(QObject* targets READ targets CONSTANT)
    Q_PROPERTY(QObject* driver READ driver CONSTANT)
    Q_PROPERTY(QObject* connectivity READ connectivity CONSTANT)
public:
    using SetupState = AgentsPageBackend::SetupState;

    explicit AgentsPagePresenter(QObject* parent = nullptr);

    QObject* vm() const { return vm_; }
    void setVm(QObject* vm);
    AgentsPageBackend* backend() const { return backend_; }
    QString pinnedAgentID() const { return pinnedAgentID_; }
    void setPinnedAgentID(const QString& id);

    static QString statusSubtitle(const AgentProfile& agent, SetupState state);
    static QString dotRole(SetupState state);

    QVariantList listEntries() const;
    bool showUninstalledInList() const { return showUninstalled_; }
    // The inspected agent: the pinned one, else the selected one, else the first visible agent.
    std::optional<AgentProfile> selectedAgent() const;
    bool hasSelection() const { return selectedAgent().has_value(); }
    QString selectedID() const;
    bool showOnboarding() const;

    AgentHeaderModel* header() const { return header_; }
    AgentBehaviourModel* behaviour() const { return behaviour_; }
    AgentSettingsModel* settings() const { return settings_; }
    AgentTargetsModel* targets() const { return targets_; }
    AgentDriverModel* driver() const { return driver_; }
    AgentConnectivityModel* connectivity() const { return connectivity_; }

    Q_INVOKABLE void selectAgent(const QString& id);
    Q_INVOKABLE void toggleUninstalled();
    Q_INVOKABLE void addAgent();
    Q_INVOKABLE void openMCPTools();
    Q_INVOKABLE void rescan();

signals:
    void vmChanged();
    void changed();

private:
    void useBackend(AgentsPageBackend* backend);
    void follow();
    std::vector<AgentCardModel*> cards() const;

    QPointer<QObject> vm_;
    QPointer<AgentsPageBackend> backend_;
    // Made here for the desktop view model; a fake backend is used as it is.
    std::unique_ptr<AgentsPageBackend> ownBackend_;
    QString pinnedAgentID_;
    bool showUninstalled_ = false;
    std::optional<std::string> lastInspectedID_;
    AgentHeaderModel* header_;
    AgentBehaviourModel* behaviour_;
    AgentSettingsModel* settings_;
    AgentTargetsModel* targets_;
    AgentDriverModel* driver_;
    AgentConnectivityModel* connectivity_;
};

} // namespace zerva
