/*
 * Drives a router through fake sockets without a network: connect registers a ChannelSink, call
 * hands the router a JSON-RPC text under that sink's connection ID, and the reply is read from
 * what the sink recorded. The agents are configured before a test body runs. Sessions are written
 * straight to sessionStore, bypassing the router.
 */
#pragma once
// A router with a few known agents and helpers to talk to it over fake sockets.
#include "ChannelSink.hpp"
#include "RouterFixture.hpp"

#include <memory>

namespace zerva::testing {

class ChannelTest : public RouterTest {
protected:
    ChannelTest() {
        configure([](ZervaConfig& c) {
            // The four agents differ on purpose: codex is plain and the default, claude has a
            // display name, chat supports no workspaces, and remote is a second codex-kind agent
            // with an SSH target.
            AgentProfile codex("codex", AgentKind::codex);
            codex.enabled = true;
            codex.defaultModel = "gpt-5";
            AgentProfile claude("claude", AgentKind::claudeCode);
            claude.enabled = true;
            claude.displayName = "Claude Code";
            claude.defaultModel = "sonnet";
            AgentProfile chat("chat", AgentKind::customAI);
            chat.enabled = true;
            chat.displayName = "Chat";
            chat.supportsWorkspaces = false;
            AgentProfile remote("remote", AgentKind::codex);
            remote.enabled = true;
            RemoteTargetProfile box;
            box.id = "box";
            box.label = "box";
            box.transport = RemoteTargetProfile::TransportKind::ssh;
            box.endpoint = "dev@box";
            box.sshHost = "box";
            box.defaultCwd = "/srv/work";
            box.source = "ssh";
            remote.remoteTargets = {box};
            // Replaces the whole list, so only these four exist; the default ID below must be one
            // of them.
            c.agents = {codex, claude, chat, remote};
            c.defaultAgentID = "codex";
            c.workspaces = {};
        });
    }

    std::shared_ptr<ChannelSink> connect(const std::string& id,
                                         std::optional<std::string> agent = std::nullopt,
                                         std::optional<std::string> target = std::nullopt) {
        auto sink = std::make_shared<ChannelSink>(id);
        router->registerWebSocket(sink, agent, target);
        return sink;
    }

    // Sends one request with id 1 after clearing what the socket got so far; returns its one answer.
    Json call(ChannelSink& sink, const std::string& method, const Json& params = Json::object()) {
        // Events recorded earlier are lost here, so read them before the next call.
        sink.clear();
        router->handleWebSocketText(
            Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump(),
            sink.connectionID());
        // Does not wait: the answer must have been sent by the time handleWebSocketText returns,
        // otherwise the expectation fails and null comes back.
        return sink.answer();
    }

    static Json rpcError(const Json& id, int code, const std::string& message) {
        return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
    }

    PylonSession storedSession(const std::string& agentID, std::vector<std::string> messageIDs,
                               const std::string& title = "Title") {
        PylonSession s = sessionStore->create(agentID, "/work/app", "model-x", agentID, title, false);
        for (const std::string& mid : messageIDs) {
            PylonMessage m;
            m.id = mid;
            m.role = PylonMessage::Role::user;
            m.content = "text of " + mid;
            // All messages share one time, so their order rests on the appending alone.
            m.createdAt = Dates::fromUnixSeconds(1'700'000'000);
            // Keeps the session as returned by the last append, so the caller gets it with all
            // messages in it.
            s = *sessionStore->appendMessage(s.id, m, false);
        }
        return s;
    }

    std::vector<std::string> logMessages(const std::string& source) {
        std::vector<std::string> out;
        for (const PylonLogEntry& e : logged())
            if (e.source == source) out.push_back(e.message);
        return out;
    }
};

} // namespace zerva::testing
