#pragma once
// What the view model's tests share: a temporary HOME (so the data root, the rooms and every agent store
// are the test's own), recording stand-ins for the parts that would reach beyond the process, and a wait
// that spins the event loop until a condition holds.
#include "app/support/AppTest.hpp"
#include "app/viewmodel/GatewayNetwork.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/adapters/AgentDriver.hpp"
#include "core/router/WebSocketClientSink.hpp"
#include "core/safety/PowerBackend.hpp"

#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zerva::test {

// HOME set to a fresh folder below TMPDIR (where ctest puts the test folders), XDG_CONFIG_HOME unset;
// both restored and the folder removed on destruction.
class TempAppHome {
public:
    TempAppHome();
    ~TempAppHome();
    TempAppHome(const TempAppHome&) = delete;
    TempAppHome& operator=(const TempAppHome&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path dataRoot() const { return path_ / ".config" / "Zerva"; }

private:
    std::filesystem::path path_;
    std::optional<std::string> oldHome_, oldXdg_;
};

// Spins the event loop until `done` holds, at most `limit`; true when it held.
template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

// The network side as a list of what was asked of it; a server start succeeds unless `refuseStart` is set.
class RecordingNetwork : public GatewayNetwork {
public:
    std::optional<std::string> startServer(int64_t port, const std::string& bindAddress) override;
    void stopServer() override { record("stopServer"); }
    void publish(const ZervaConfig& config) override;
    void unpublish() override { record("unpublish"); }
    void startTraversal(int64_t port, const std::string&) override;
    void stopTraversal() override { record("stopTraversal"); }
    void updatePairingToken(const std::string& token) override { record("updatePairingToken " + token); }
    void startCloud(const std::string&, const std::string&) override { record("startCloud"); }
    void stopRelay() override { record("stopRelay"); }
    void stopCloud() override { record("stopCloud"); }
    void noteServerStatus(bool, const std::optional<std::string>&) override {}

    std::vector<std::string> calls() const;
    std::optional<std::string> refuseStart;
    // Runs before each call is recorded (on the caller's thread).
    std::function<void(const std::string& call)> onCall;

private:
    void record(const std::string& call);
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Holds no sleep lock anywhere; counts what it was asked.
class RecordingPowerBackend : public PowerBackend {
public:
    Result<uint32_t> createAssertion(const std::string& name) override;
    void releaseAssertion(uint32_t) override {}
    BatteryState readBatteryState() override { return {}; }
    std::vector<std::string> names;
};

// A phone's live channel as the router sees it: keeps every message it is sent.
class RecordingSink : public WebSocketClientSink {
public:
    explicit RecordingSink(std::string connectionID = "6F1C2C52-0A4B-4C1E-9E55-2B7E3F1D7A10")
        : id_(std::move(connectionID)) {}
    const std::string& connectionID() const override { return id_; }
    void sendJSON(const Json& object) override;
    std::vector<Json> sent() const;

private:
    std::string id_;
    mutable std::mutex mutex_;
    std::vector<Json> sent_;
};

// An agent played by a script on its turn's own thread; without one, it works until it is interrupted.
class ScriptedDriver : public AgentDriver {
public:
    using Script = std::function<void(AgentTurn&)>;
    explicit ScriptedDriver(Script script = {}) : script_(std::move(script)) {}
    void run(AgentTurn& turn) override;

private:
    Script script_;
};

// Options that keep a view model inside the process: the given network (none: a fresh recorder), the
// recording power backend, no agent program probed (the scan returns what it was given), no native
// history read and a local network probe that never answers.
struct TestViewModel {
    explicit TestViewModel(ZervaViewModel::Options options = {});
    RecordingNetwork* network = nullptr; // owned by the view model
    std::shared_ptr<RecordingPowerBackend> power;
    std::unique_ptr<ZervaViewModel> vm;
};

ZervaViewModel::Options inProcessOptions(RecordingNetwork** network,
                                         const std::shared_ptr<RecordingPowerBackend>& power);

class ViewModelTest : public AppTest {
protected:
    TempAppHome home;
};

} // namespace zerva::test
