// The agents page's view of the view model, and the page's part of the demonstration state.
#include "app/presenters/AgentsPageBackend.hpp"
#include "app/services/ViewModelAccess.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"

#include <QFileDialog>
#include <QPointer>
#include <algorithm>

namespace zerva {

namespace {

// The setup flow's state as the view model publishes it: a raw value, or a record whose "state" (else
// "kind") names it. No such property, or an empty name, counts as idle.
bool flowIsIdle(const QVariant& flow) {
    // QObject::property returns an invalid QVariant for a property the object does not have, so a
    // view model that publishes no flow state lands here and reads as idle.
    if (!flow.isValid() || flow.isNull()) return true;
    // A map is kept out of the string branch even if the variant system offers a conversion. The
    // string "idle" is taken as it stands, while {"kind": "running"} finds no "state", falls
    // through to "kind" below and yields "running", which is not idle.
    QString name = flow.canConvert<QString>() && flow.metaType() != QMetaType::fromType<QVariantMap>()
                       ? flow.toString()
                       : fieldOf(flow, QStringLiteral("state")).toString();
    if (name.isEmpty()) name = fieldOf(flow, QStringLiteral("kind")).toString();
    return name.isEmpty() || name == QLatin1String("idle");
}

// Adapter between the agents page and the view model. It holds the view model through a QPointer,
// which turns null when the view model is destroyed. The page may therefore outlive it: the
// getters then give empty or idle answers and the setters do nothing.
class DesktopAgentsPageBackend : public AgentsPageBackend {
public:
    explicit DesktopAgentsPageBackend(ZervaViewModel& vm) : vm_(&vm) {
        // All sources feed one parameterless signal, so a listener learns that something changed
        // but not what, and has to read the values again. Passing this as the context object ends
        // the connections when the backend is destroyed.
        const auto relay = [this] { emit changed(); };
        connect(&vm, &ZervaViewModel::configChanged, this, relay);
        connect(&vm, &ZervaViewModel::selectedAgentIDChanged, this, relay);
        connect(&vm, &ZervaViewModel::isScanningChanged, this, relay);
        connect(&vm, &ZervaViewModel::playgroundAgentIDChanged, this, relay);
        // The setup flow's owner and state, once the view model publishes them.
        ViewModelAccess(&vm).watch({"activeFlowAgentID", "serviceFlowState"}, this, relay);
    }

    // The return type is a reference, so the fallback has to be a member that lives as long as the
    // backend; a temporary would dangle. A caller must not keep the reference beyond the life of
    // the view model.
    const ZervaConfig& config() const override { return vm_ ? vm_->config() : empty_; }
    QString selectedAgentID() const override { return vm_ ? vm_->selectedAgentID() : QString(); }
    void setSelectedAgentID(const QString& id) override {
        if (vm_) vm_->setSelectedAgentID(id);
    }
    bool isScanning() const override { return vm_ && vm_->isScanning(); }
    void rescanLocalAgents(bool forceRefreshModels) override {
        if (vm_) vm_->rescanLocalAgents(forceRefreshModels);
    }
    void showAddAgentSheet() override {
        if (vm_) vm_->setShowAddLocalAgentSheet(true);
    }
    void showMCPManagerSheet() override {
        if (vm_) vm_->setShowMCPManagerSheet(true);
    }
    void setAgentEnabled(const std::string& id, bool enabled) override {
        if (vm_) vm_->setAgentEnabled(QString::fromStdString(id), enabled);
    }
    void updateAgent(const AgentProfile& profile) override {
        if (vm_) vm_->updateAgent(profile);
    }
    void deleteCustomAgent(const std::string& id) override {
        if (vm_) vm_->deleteCustomAgent(QString::fromStdString(id));
    }
    // Read by property name, so the code compiles and runs whether or not the view model has the
    // property. Missing, null and empty values all become nullopt, and a caller never receives an
    // empty id.
    std::optional<std::string> activeFlowAgentID() const override {
        if (!vm_) return std::nullopt;
        const QVariant id = vm_->property("activeFlowAgentID");
        if (!id.isValid() || id.isNull() || id.toString().isEmpty()) return std::nullopt;
        return id.toString().toStdString();
    }
    bool serviceFlowIdle() const override { return !vm_ || flowIsIdle(vm_->property("serviceFlowState")); }
    // The result may arrive after the page has closed, so the callback holds a guarded pointer and
    // drops the result if the backend has gone. If the view model is already gone, done is not
    // called at all, so a caller must not depend on an answer.
    void testAgentConnectivity(const AgentProfile& agent,
                               std::function<void(bool, const QString&)> done) override {
        if (!vm_) return;
        QPointer<DesktopAgentsPageBackend> self(this);
        vm_->testAgentConnectivity(agent,
                                   [self, done = std::move(done)](ZervaViewModel::ConnectivityResult result) {
                                       if (self) done(result.ok, QString::fromStdString(result.message));
                                   });
    }
    QString playgroundAgentID() const override { return vm_ ? vm_->playgroundAgentID() : QString(); }
    void setPlaygroundAgentID(const QString& id) override {
        if (vm_) vm_->setPlaygroundAgentID(id);
    }
    void startNewPlaygroundSession() override {
        if (vm_) vm_->startNewPlaygroundSession();
    }
    void showDirectChat() override {
        if (!vm_) return;
        // The submode is set before the tab, so whatever reacts to the tab change already finds
        // the direct chat selected.
        vm_->setChatSubmode(ZervaViewModel::rawValue(ZervaViewModel::ChatSubmode::direct));
        vm_->setSelectedTab(ZervaViewModel::rawValue(ZervaViewModel::SidebarTab::playground));
    }
    // Blocks the caller until the dialog closes, while exec() runs a nested event loop, so other
    // slots can run in the meantime. Cancelling gives nullopt.
    std::optional<std::string> pickExecutable() override {
        QFileDialog dialog(nullptr, QStringLiteral("选择可执行文件"));
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setWindowModality(Qt::ApplicationModal);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return dialog.selectedFiles().front().toStdString();
    }

private:
    QPointer<ZervaViewModel> vm_;
    // Returned by config() once the view model has gone; it stays default constructed.
    ZervaConfig empty_;
};

// The pointer refers into the vector, so a push_back on the same vector may invalidate it. The
// demo code below finishes with its pointer before it appends agents.
AgentProfile* agentNamed(std::vector<AgentProfile>& agents, const std::string& id) {
    auto it = std::find_if(agents.begin(), agents.end(), [&](const AgentProfile& a) { return a.id == id; });
    return it == agents.end() ? nullptr : &*it;
}

} // namespace

std::unique_ptr<AgentsPageBackend> ZervaViewModel::makeAgentsPageBackend() {
    return std::make_unique<DesktopAgentsPageBackend>(*this);
}

void ZervaViewModel::applyAgentsPageDemo() {
    // Works on a copy and hands it over once at the end, so listeners do not see a half-built
    // list.
    ZervaConfig config = config_;
    // The demonstration's own machine, never the host that draws it.
    const RemoteTargetProfile local = RemoteTargetProfile::localTarget(config.machineName);
    // This agent is altered only if the configuration already has it. Its targets are replaced,
    // not extended, so a second call leaves the same two entries.
    if (AgentProfile* codex = agentNamed(config.agents, "codex")) {
        RemoteTargetProfile box;
        box.id = "ssh-build-box";
        box.label = "build-box";
        box.transport = RemoteTargetProfile::TransportKind::ssh;
        box.endpoint = "dev@build-box.lan";
        box.sshHost = "build-box.lan";
        box.sshUser = "dev";
        box.defaultCwd = "~/src/atlas-web";
        box.source = "ssh_config";
        codex->remoteTargets = {local, box};
    }
    // The id check makes the addition repeatable: a second run finds the agent and leaves it
    // alone, including any edits made to it since.
    if (agentNamed(config.agents, "release-bot") == nullptr) {
        AgentProfile bot("release-bot", AgentKind::customAgent);
        bot.displayName = "Release Bot";
        bot.tagline = "自定义命令行 (pty-generic)";
        bot.mode = AgentAdapterMode::customCommand;
        bot.detected = true;
        bot.binaryPath = "/usr/local/bin/release-bot";
        bot.customCommandTemplate = "release-bot --cwd {{cwd}} -p {{prompt}}";
        bot.customEnv =
            std::map<std::string, std::string>{{"GITHUB_TOKEN", "demo-token-value"}, {"LOG_LEVEL", "info"}};
        bot.remoteTargets = {local};
        config.agents.push_back(bot);
    }
    if (agentNamed(config.agents, "pylon-agent") == nullptr) {
        AgentProfile native("pylon-agent", AgentKind::pylonNative);
        native.runtimeSettings["provider_preset"] = "anthropic";
        native.endpointURL = "https://api.anthropic.com/v1";
        native.availableModels = {"claude-sonnet-4-5", "claude-opus-4-1", "claude-3-5-haiku-latest"};
        native.defaultModel = "claude-sonnet-4-5";
        native.remoteTargets = {local};
        config.agents.push_back(native);
    }
    // These entries get an id, a kind and the local target; everything else stays as the profile's
    // constructor sets it. The id comes from the kind, and an agent already configured under that
    // id is kept.
    for (AgentKind kind : {AgentKind::goose, AgentKind::cline}) {
        AgentProfile missing(std::string(defaultID(kind)), kind);
        missing.remoteTargets = {local};
        if (agentNamed(config.agents, missing.id) == nullptr) config.agents.push_back(missing);
    }
    setConfig(std::move(config));
}

} // namespace zerva
