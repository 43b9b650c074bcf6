// "prompt.submit" over the live channel: reads the parameters and the goal line, makes sure the session is
// stored (importing an agent's own conversation when only its history knows it), then starts the prompt,
// queues it behind the running turn, or steers or interrupts that turn.
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/JsonPrettyWriter.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

namespace zerva {
namespace {

std::optional<std::string> stringParam(const Json& params, const char* key) {
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The same moved out of `params`: empty when absent or not a string.
std::string takeStringParam(Json& params, const char* key) {
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return {};
    return std::move(it->get_ref<std::string&>());
}

// String members unchanged, booleans as "true"/"false", integers as decimal text; others left out.
ZervaRouter::TurnOptions readOptions(const Json& params) {
    ZervaRouter::TurnOptions options;
    auto it = params.find("options");
    if (it == params.end() || !it->is_object()) return options;
    for (const auto& [key, value] : it->items()) {
        if (value.is_string())
            options[key] = value.get<std::string>();
        else if (value.is_boolean())
            options[key] = value.get<bool>() ? "true" : "false";
        else if (value.is_number_unsigned())
            options[key] = std::to_string(value.get<uint64_t>());
        else if (value.is_number_integer())
            options[key] = std::to_string(value.get<int64_t>());
    }
    return options;
}

// "/goal verify:<command>\n<request>": the command becomes an option and the request the prompt. Without
// a line break, or with an empty request, the text stays as written.
void applyGoalLine(std::string& text, ZervaRouter::TurnOptions& options) {
    if (!Text::startsWith(text, "/goal ")) return;
    std::string_view rest = Text::trimmedView(std::string_view(text).substr(6));
    if (!Text::startsWith(rest, "verify:")) return;
    std::string_view line = rest.substr(7);
    size_t newline = line.find('\n');
    if (newline == std::string_view::npos) return;
    std::string command = Text::trim(line.substr(0, newline));
    std::string_view request = Text::trimmedView(line.substr(newline + 1));
    if (!command.empty()) options["goal_verify_command"] = command;
    if (!request.empty()) text = std::string(request);
}

void trimInPlace(std::string& text) {
    const std::string_view kept = Text::trimmedView(text);
    if (kept.size() == text.size()) return;
    const size_t begin = static_cast<size_t>(kept.data() - text.data());
    text.resize(begin + kept.size());
    text.erase(0, begin);
}

std::string shortID(const std::string& sessionID) {
    return Text::graphemePrefix(sessionID, 8);
}

} // namespace

void ZervaRouter::handlePromptSubmit(const std::shared_ptr<WebSocketClientSink>& sink,
                                     const std::string& connectionID, const Json* id, Json& params) {
    SocketState state;
    {
        std::lock_guard lock(mutex_);
        if (auto it = sockets_.find(connectionID); it != sockets_.end()) state = it->second;
    }

    std::string sessionID = stringParam(params, "session_id").value_or(state.boundSessionID.value_or(""));
    // A prompt can be long: taken out of the request and trimmed in place.
    std::string text = takeStringParam(params, "text");
    trimInPlace(text);
    std::string mode = Text::lowercase(Text::trim(stringParam(params, "mode").value_or("queue")));
    TurnOptions options = readOptions(params);
    if (auto command = stringParam(params, "goal_verify_command")) {
        std::string trimmed = Text::trim(*command);
        if (!trimmed.empty()) options["goal_verify_command"] = trimmed;
    }
    if (auto it = params.find("goal_max_rounds"); it != params.end() && it->is_number_integer()) {
        int64_t rounds = it->is_number_unsigned()
                             ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), 6))
                             : it->get<int64_t>();
        if (rounds >= 1) options["goal_max_rounds"] = std::to_string(std::min<int64_t>(6, rounds));
    }
    applyGoalLine(text, options);

    const AgentProfile agent = resolveEffectiveAgent(state.defaultAgentID, state.defaultTargetID);

    // An id that could not name a file is no session at all: neither the store nor the native reader
    // sees it.
    // Its summary tells what is needed here; the messages are read only to merge the agent's own history.
    bool found = false;
    std::optional<std::string> externalID;
    if (NativeSessionReader::isSafeSessionID(sessionID)) {
        if (std::shared_ptr<const PylonSession> summary = sessionStore_->summary(sessionID)) {
            found = true;
            externalID = summary->externalSessionID;
            auto native = nativeHistory(sessionID, summary.get(), agent);
            if (std::shared_ptr<const PylonSession> stored =
                    native ? sessionStore_->shared(sessionID) : nullptr) {
                const bool diverged = externalID && !externalID->empty() && *externalID != sessionID;
                auto merged = mergeStoredAndNativeMessages(stored->messages, *native, diverged);
                if (merged.size() > stored->messages.size()) {
                    PylonSession session = withoutMessages(*stored);
                    session.messages = std::move(merged);
                    stored.reset(); // else the change would copy it
                    sessionStore_->upsert(session);
                }
            }
        } else if (auto native = NativeSessionReader::findSession(sessionID, agent.kind, agent.id)) {
            native->messages = NativeSessionReader::loadMessages(sessionID, agent.kind)
                                   .value_or(std::vector<PylonMessage>{});
            sessionStore_->upsert(*native);
            found = true;
            summary = sessionStore_->summary(native->id);
            externalID = summary ? summary->externalSessionID : native->externalSessionID;
        }
    }
    if (!found) {
        sendRPCError(*sink, id, -32004, "会话不存在，请重新打开");
        return;
    }
    if (text.empty()) {
        sendRPCResult(*sink, id, {{"status", "rejected"}});
        return;
    }

    if (mode == "steer" || mode == "interrupt") {
        const bool steer = mode == "steer";
        std::string prompt = steer ? "[中途纠偏指令] 请立刻按以下调整继续处理：\n" + text : std::move(text);
        {
            std::lock_guard lock(mutex_);
            if (!steer) queuedPromptsBySession_.erase(sessionID);
            activeWSSessions_.insert(sessionID);
            // From here the running turn is superseded: its end must not drain under the new turn.
            currentWSTurns_.erase(sessionID);
        }
        coordinator_->interrupt(sessionID);
        sendRPCResult(*sink, id, {{"status", mode}, {"session_id", sessionID}});
        sendEvent(*sink, "turn.steered", {{"session_id", sessionID}, {"mode", mode}});
        log(PylonLogEntry::Level::info, "Steer",
            "会话 " + shortID(sessionID) + "… 执行" + (steer ? "中途纠偏" : "立即插队"));
        startWSPromptTurn(sessionID, std::move(prompt), options, state.defaultTargetID, sink);
        return;
    }

    const std::string lookupID = externalID.value_or(sessionID);
    const bool desktopRunning = NativeSessionReader::isSafeSessionID(lookupID) &&
                                NativeSessionReader::isDesktopSessionActivelyRunning(lookupID, agent.kind);
    const bool running = coordinator_->isRunning(sessionID);

    std::string queueID;
    bool startNow = false;
    size_t position = 0;
    {
        std::lock_guard lock(mutex_);
        const bool runnerBusy = running && !freedWSSessions_.count(sessionID);
        if (!activeWSSessions_.count(sessionID) && !runnerBusy && !desktopRunning) {
            activeWSSessions_.insert(sessionID);
            freedWSSessions_.erase(sessionID);
            startNow = true;
        } else {
            auto& queue = queuedPromptsBySession_[sessionID];
            queueID = Uuid::makeLower();
            queue.push_back(QueuedWSPrompt{queueID, sink, text, options, state.defaultTargetID});
            position = queue.size();
            // No turn of ours will end to serve this queue (the runner or the desktop app is busy):
            // the monitor starts it once both are idle.
            if (!activeWSSessions_.count(sessionID)) startNativeQueueMonitorIfNeeded();
        }
    }
    if (startNow) {
        sendRPCResult(*sink, id, {{"status", "accepted"}, {"session_id", sessionID}});
        startWSPromptTurn(sessionID, std::move(text), options, state.defaultTargetID, sink);
        return;
    }
    const auto count = static_cast<int64_t>(position);
    sendRPCResult(*sink, id,
                  {{"status", "queued"},
                   {"session_id", sessionID},
                   {"queue_id", queueID},
                   {"queue_position", count},
                   {"queue_count", count},
                   {"desktop_running", desktopRunning}});
    // Written around the prompt, which a payload tree would copy once more; keys in dumpCompact's order.
    std::string queuedText = eventText(
        "prompt.queued",
        [&](std::string& out) {
            out += desktopRunning ? R"({"desktop_running":true)" : R"({"desktop_running":false)";
            out += R"(,"queue_count":)" + std::to_string(count) + R"(,"queue_id":)";
            JsonPrettyWriter::appendQuoted(out, queueID);
            out += R"(,"queue_position":)" + std::to_string(count) + R"(,"session_id":)";
            JsonPrettyWriter::appendQuoted(out, sessionID);
            out += R"(,"text":)";
            JsonPrettyWriter::appendQuoted(out, text);
            out += '}';
        },
        text.size() + text.size() / 8 + sessionID.size() + queueID.size() + 128);
    std::string().swap(text);
    sink->sendText(std::move(queuedText));
    broadcastQueueSnapshot(sessionID, agent, sink);
    log(PylonLogEntry::Level::info, "Queue",
        "会话 " + shortID(sessionID) + "… " + (desktopRunning ? "Mac 客户端正在运行" : "正在回复") +
            "，消息已安全入队 (#" + std::to_string(position) + ")");
}

} // namespace zerva
