#pragma once
// What the agents page and its cards need of the desktop view model, and nothing more: the configuration,
// the selection, the scan, the profile operations, the setup flow's owner, the connectivity test and the
// way to the chat page. The real view model serves it through ZervaViewModel::makeAgentsPageBackend; the
// page's tests serve it with a fake. Main thread only; `changed` fires after any of the read values moved.
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/models/ZervaConfig.hpp"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>

namespace zerva {

class AgentsPageBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    using SetupState = ZervaViewModel::ServiceSetupState;

    virtual const ZervaConfig& config() const = 0;
    virtual QString selectedAgentID() const = 0;
    virtual void setSelectedAgentID(const QString& id) = 0;
    virtual bool isScanning() const = 0;
    virtual void rescanLocalAgents(bool forceRefreshModels) = 0;
    virtual void showAddAgentSheet() = 0;
    virtual void showMCPManagerSheet() = 0;
    virtual SetupState setupState(const AgentProfile& agent) const {
        return ZervaViewModel::serviceSetupState(agent);
    }

    virtual void setAgentEnabled(const std::string& id, bool enabled) = 0;
    virtual void updateAgent(const AgentProfile& profile) = 0;
    virtual void deleteCustomAgent(const std::string& id) = 0;

    // The agent of the current setup flow, and whether that flow is idle (no flow counts as idle).
    virtual std::optional<std::string> activeFlowAgentID() const = 0;
    virtual bool serviceFlowIdle() const = 0;

    // One connectivity test; `done` runs once on the main thread (never after the backend is gone).
    virtual void testAgentConnectivity(const AgentProfile& agent,
                                       std::function<void(bool ok, const QString& message)> done) = 0;

    virtual QString playgroundAgentID() const = 0;
    virtual void setPlaygroundAgentID(const QString& id) = 0;
    virtual void startNewPlaygroundSession() = 0;
    // The chat tab in its one-agent mode.
    virtual void showDirectChat() = 0;

    // The executable chosen in a file chooser (files only, one, modal); none when cancelled.
    virtual std::optional<std::string> pickExecutable() = 0;

signals:
    void changed();
};

} // namespace zerva
