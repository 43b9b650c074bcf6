#pragma once
// Runs one prompt turn against a local agent program that speaks the Agent Client Protocol: JSON-RPC 2.0,
// one JSON object per line over the child's standard input and output. Every turn starts a fresh child
// and a fresh ACP session ("initialize", "session/new", one "session/prompt") and reports what the agent
// streams back as AgentTurnEvents. The client offers no MCP servers or file services, sends no images and
// answers none of the agent's own requests.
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

// `cwd` empty means the home folder; a leading "~" is expanded. The wait is max(10, timeoutSeconds)
// seconds. A stop request interrupts the child; the turn then ends by the exit rules.
void runTurn(const std::string& executablePath, const std::vector<std::string>& arguments,
             const std::string& cwd, const std::string& prompt,
             const std::map<std::string, std::string>& extraEnv, int64_t timeoutSeconds,
             const StartProcess& start, const EventSink& onEvent, std::stop_token stop = {});

} // namespace zerva::ACPJSONRPCAdapter

namespace zerva {
// The driver of the acpJSONRPC mode: the agent's launch plan through runTurn(), started through the turn's
// run so that an interrupt either comes first or finds the child; nothing is reported once interrupted.
std::unique_ptr<AgentDriver> makeACPJSONRPCDriver();
} // namespace zerva
