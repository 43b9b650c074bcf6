#pragma once
// One driver per adapter mode runs an agent's turn. The coordinator makes a fresh driver per turn from the
// table in agentDriverTable() (one line per mode) and calls run() on the turn's own thread.
// Drivers never throw: every outcome of a turn that was not interrupted reaches `onEvent`, ending with
// exactly one `completed` or `failed`; once the run is interrupted they emit nothing.
#include "core/adapters/ActiveRun.hpp"
#include "core/adapters/AgentTurnEvent.hpp"
#include "core/adapters/StoredPrompt.hpp"
#include "core/mcp/ZervaMCPModels.hpp"
#include "core/models/AgentProfile.hpp"
#include "core/models/PylonSession.hpp"
#include "core/safety/SafetyPolicy.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Process.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zerva {

class AgentExecutionCoordinator;

// Everything a driver may use for one turn; each driver reads what its mode needs.
struct AgentTurn {
    std::shared_ptr<AgentExecutionCoordinator> coordinator; // absent when it was already gone
    std::shared_ptr<ActiveRun> run;
    PylonSession session;
    AgentProfile agent;
    std::string prompt; // prepared
    // The prompt as its stored message holds it, in place of `prompt` (then empty), for a driver that
    // reads it there (readsStoredPrompt): a long prompt is then not held twice. While the turn holds it,
    // a change of the session copies the session, so a driver lets it go once the prompt is sent.
    StoredPrompt storedPrompt;
    // The prompt's bytes in order: the stored prompt's pieces, else `prompt` and nothing.
    std::array<std::string_view, 2> promptPieces() const { return storedPrompt.piecesOr(prompt); }
    std::vector<PylonMessage> history;
    std::map<std::string, std::string> settings; // effective settings with the turn's options on top
    std::vector<std::string> uploadedImages;
    int64_t timeoutSeconds = 30;
    SafetyPolicy policy;
    std::vector<ZervaMCPServerConfig> mcpServers; // filled for the native engine only
    Path manifestsDirectory;
    std::shared_ptr<ProcessLauncher> launcher;
    std::function<void(const AgentTurnEvent&)> onEvent;
    // Runs `wait` (a wait for a person's answer) without holding the turn's account slot, so that other
    // turns of the account are not held up by an unanswered approval, then takes the slot again (its
    // return counts as a start of the account's turn). False: the turn must end without a further event
    // (it was interrupted, or the account refused its return, which has been reported). Empty when the
    // turn holds no slot: then `wait` is just run.
    std::function<bool(const std::function<void()>& wait)> awayFromSlot;
};

class AgentDriver {
public:
    virtual ~AgentDriver() = default;
    virtual void run(AgentTurn& turn) = 0;
    // Whether run() reads AgentTurn::storedPrompt; the others are given `prompt`.
    virtual bool readsStoredPrompt() const { return false; }
};

using AgentDriverFactory = std::unique_ptr<AgentDriver> (*)();

struct AgentDriverEntry {
    AgentAdapterMode mode;
    AgentDriverFactory make;
    bool readsHistory = false; // sends AgentTurn::history to its agent; the others leave it unread
};

// Exactly one entry per adapter mode.
const std::vector<AgentDriverEntry>& agentDriverTable();
std::unique_ptr<AgentDriver> makeAgentDriver(AgentAdapterMode mode);
// Whether the mode's driver reads the turn's history: a caller gathers it only then.
bool driverReadsHistory(AgentAdapterMode mode);

} // namespace zerva
