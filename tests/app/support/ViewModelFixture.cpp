/*
 * Builds a view model whose outside effects end in recorders or stubs, inside a temporary home.
 * inProcessOptions() supplies the replacements, and TestViewModel uses them for each of those
 * options the test left unset before it creates the model. Recorders that may be called from
 * several threads guard their lists with a mutex and hand out copies.
 */
#include "app/support/ViewModelFixture.hpp"

#include <condition_variable>
#include <unistd.h>

namespace zerva::test {

namespace {
// Copies the value, since a later setenv may invalidate the pointer, and keeps unset (nullopt)
// apart from empty, so that restoreEnv() can put back either.
std::optional<std::string> readEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}
void restoreEnv(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}
// A local network probe run that never answers: the permission manager's time limit decides, and no test
// browses or connects beyond the process.
class SilentProbe final : public LocalNetworkProbe {
public:
    void start(std::optional<Target>, Events) override {}
};
} // namespace

TempAppHome::TempAppHome() : oldHome_(readEnv("HOME")), oldXdg_(readEnv("XDG_CONFIG_HOME")) {
    const std::optional<std::string> tmp = readEnv("TMPDIR");
    std::string pattern = (tmp && !tmp->empty() ? *tmp : std::string("/tmp")) + "/zerva-vm-XXXXXX";
    // mkdtemp replaces the six X characters in place and creates the folder, so the pattern has to
    // be a writable buffer.
    char* made = ::mkdtemp(pattern.data());
    // Thrown before the environment is touched, as the destructor does not run for a half-built
    // object and could restore nothing.
    if (made == nullptr) throw std::runtime_error("cannot make a temporary home below " + pattern);
    path_ = made;
    ::setenv("HOME", path_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
}

TempAppHome::~TempAppHome() {
    restoreEnv("HOME", oldHome_);
    restoreEnv("XDG_CONFIG_HOME", oldXdg_);
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::optional<std::string> RecordingNetwork::startServer(int64_t port, const std::string& bindAddress) {
    // The default address (every interface) is left out of the record.
    const bool everywhere = bindAddress.empty() || bindAddress == "0.0.0.0";
    record("startServer " + std::to_string(port) + (everywhere ? "" : " " + bindAddress));
    // Empty means the server started; a text is the refusal. The call is recorded in both cases.
    return refuseStart;
}

void RecordingNetwork::publish(const ZervaConfig& config) {
    record("publish " + std::to_string(config.port));
}

void RecordingNetwork::startTraversal(int64_t port, const std::string&) {
    record("startTraversal " + std::to_string(port));
}

std::vector<std::string> RecordingNetwork::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void RecordingNetwork::record(const std::string& call) {
    // Runs before the lock is taken, so the hook may call calls() without a deadlock; it does not
    // see the current call there yet.
    if (onCall) onCall(call);
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
}

void RecordingSink::sendJSON(const Json& object) {
    std::lock_guard lock(mutex_);
    sent_.push_back(object);
}

std::vector<Json> RecordingSink::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

void ScriptedDriver::run(AgentTurn& turn) {
    if (script_) return script_(turn);
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is always false, so only a stop request ends the wait; one made earlier ends
    // it at once.
    wake.wait(lock, turn.run->stopToken(), [] { return false; });
}

Result<uint32_t> RecordingPowerBackend::createAssertion(const std::string& name) {
    names.push_back(name);
    // The id is the new length of the list: the first name gets 1, the second 2.
    return static_cast<uint32_t>(names.size());
}

ZervaViewModel::Options inProcessOptions(RecordingNetwork** network,
                                         const std::shared_ptr<RecordingPowerBackend>& power) {
    ZervaViewModel::Options options;
    options.powerBackend = power;
    options.scanAgents = [](const std::vector<AgentProfile>& agents,
                            const std::vector<std::string>& workspaces, bool) {
        return LocalAgentScanResult{agents, workspaces};
    };
    options.listNativeSessions = [](AgentKind, const std::string&) { return std::vector<PylonSession>{}; };
    options.localNetworkProbe = [] { return std::make_unique<SilentProbe>(); };
    options.makeNetwork = [network](HTTPWebSocketServer&, BonjourAdvertiser&, NATTraversalManager&,
                                    CloudE2EERelayClient&, ZeroKnowledgePushDispatcher&) {
        auto made = std::make_unique<RecordingNetwork>();
        // Lends the caller a plain pointer while ownership moves to the view model. The slot has
        // to stay in place until this factory has run.
        if (network != nullptr) *network = made.get();
        return std::unique_ptr<GatewayNetwork>(std::move(made));
    };
    return options;
}

TestViewModel::TestViewModel(ZervaViewModel::Options options)
    : power(std::make_shared<RecordingPowerBackend>()) {
    ZervaViewModel::Options defaults = inProcessOptions(&network, power);
    if (!options.scanAgents) options.scanAgents = defaults.scanAgents;
    if (!options.listNativeSessions) options.listNativeSessions = defaults.listNativeSessions;
    // With a factory of the test's own, the network member stays null, as only the default one
    // fills it.
    if (!options.makeNetwork) options.makeNetwork = defaults.makeNetwork;
    if (!options.localNetworkProbe) options.localNetworkProbe = defaults.localNetworkProbe;
    if (!options.powerBackend) options.powerBackend = power;
    vm = std::make_unique<ZervaViewModel>(std::move(options));
}

} // namespace zerva::test
