#pragma once
// Runs one prompt turn against a local agent program that speaks the Agent Client Protocol: JSON-RPC 2.0,
// one JSON object per line over the child's standard input and output. Every turn starts a fresh child:
// "initialize", then "session/load" of the earlier turn's session when the agent can load sessions, else
// "session/new", then one "session/prompt"; what the agent streams back becomes AgentTurnEvents. The
// agent's permission requests go to the user (or are allowed at once with automatic approval); every other
// request of the agent is refused with "method not found". The client offers no MCP servers or file
// services and sends no images. A stop asks the agent to cancel ("session/cancel") and gives it 2 s to
// end its prompt before the child gets the interrupt signals.
// Thread rule: runTurn() blocks its caller until the turn is over and the child has been reaped. onEvent
// is called without any lock held, from the caller's thread or the turn's timer thread; the terminal event
// is the last one delivered by the turn itself and arrives before runTurn() returns. Never throws: every
// failure is one `failed` event with a Chinese text.
#include "core/adapters/ActiveRun.hpp"
#include "core/adapters/AgentDriver.hpp"
#include "core/adapters/AgentTurnEvent.hpp"
#include "platform/Process.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zerva::ACPJSONRPCAdapter {

using EventSink = std::function<void(const AgentTurnEvent& event)>;

// Starts the turn's child, or reports that the turn was interrupted before it could start (nothing is
// launched then) or why the start failed. The agent runner passes ActiveRun::launch, so an interrupt either
// comes first or finds the child.
using StartProcess = std::function<ActiveRun::Launch(const ProcessSpec& spec)>;
// Starts children with `launcher` unconditionally.
StartProcess startWith(std::shared_ptr<ProcessLauncher> launcher);

// Shows a permission request to the user. `answer` may be called once, from any thread: allowed or not, and
// whether for the rest of the session. Returns false when nobody can answer it; it is then cancelled.
using PermissionAnswer = std::function<void(bool approved, bool forSession)>;
using AskPermission =
    std::function<bool(const AgentTurnEvent::ApprovalRequest& card, PermissionAnswer answer)>;

struct TurnExtras {
    bool autoApprove = false;                   // permission requests get the allow option at once
    AskPermission askPermission;                // none: permission requests are cancelled
    std::optional<std::string> resumeSessionID; // the session of an earlier turn, loaded when possible
};

// `cwd` empty means the home folder; a leading "~" is expanded. The wait is max(10, timeoutSeconds)
// seconds. A stop request answers open permission requests "cancelled", sends "session/cancel" and, when
// the turn has not ended 2 s later, interrupts the child (at once when no session was open yet); the turn
// then ends by the exit rules. `start` must leave stopping the child to this function.
void runTurn(const std::string& executablePath, const std::vector<std::string>& arguments,
             const std::string& cwd, const std::string& prompt,
             const std::map<std::string, std::string>& extraEnv, int64_t timeoutSeconds,
             const StartProcess& start, const EventSink& onEvent, std::stop_token stop = {},
             const TurnExtras& extras = {});

} // namespace zerva::ACPJSONRPCAdapter

namespace zerva {
// The driver of the acpJSONRPC mode: the agent's launch plan through runTurn(), started through the turn's
// run so that an interrupt either comes first or finds the child; nothing is reported once interrupted.
std::unique_ptr<AgentDriver> makeACPJSONRPCDriver();
} // namespace zerva
