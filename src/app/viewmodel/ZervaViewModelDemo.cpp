// The shell's own operations on the view model, and the fixed demonstration state of the screenshot set.
#include "app/viewmodel/GatewayNetwork.hpp"
#include "app/viewmodel/SpaceOrchestratorInclude.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/safety/SafetyPolicy.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Dates.hpp"

#include <QTimer>
#include <algorithm>

namespace zerva {
namespace {

// Every demonstration date counts from one fixed moment, so two runs draw the same pictures.
Timestamp demoTime(int minutesBefore) {
    return Dates::fromUnixSeconds(1765872000.0 - 60.0 * minutesBefore);
}

AgentProfile demoAgent(const std::string& id, AgentKind kind, bool enabled, const std::string& model) {
    AgentProfile agent(id, kind);
    agent.enabled = enabled;
    agent.detected = true;
    agent.version = "1.4.2";
    agent.defaultModel = model;
    if (!model.empty()) agent.availableModels = {model};
    agent.lastCheckedAt = demoTime(5);
    return agent;
}

ZervaConfig demoConfig() {
    ZervaConfig config;
    config.pylonID = "7D3F9A52-1C4E-4B8A-9E21-6A0B5C7D8E90";
    config.e2eePrivateKeyBase64 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
    config.machineName = "Studio Workstation";
    config.port = 18787;
    config.pairingToken = "demo-pairing-token";
    config.workspaces = {"~/Projects/zerva-demo", "~/Projects/atlas-web"};
    config.agents = {demoAgent("claude-code", AgentKind::claudeCode, true, "claude-sonnet"),
                     demoAgent("codex", AgentKind::codex, true, "gpt-5-codex"),
                     demoAgent("gemini-cli", AgentKind::geminiCLI, true, "gemini-2.5-pro"),
                     demoAgent("opencode", AgentKind::opencode, false, ""),
                     demoAgent("aider", AgentKind::aider, false, "")};
    config.defaultAgentID = "claude-code";
    config.enableBuiltInAgentAndChatUI = true;
    config.useNativeAgentLogos = false;
    config.accountSync.serverURL = "https://demo.invalid";
    config.accountSync.userID = "demo-user";
    config.accountSync.email = "demo@zerva.dev";
    config.accountSync.displayName = "Lin Demo";
    config.accountSync.accessToken = "demo";
    config.accountSync.lastSyncedAt = demoTime(2);
    return config;
}

PylonMessage demoMessage(PylonMessage::Role role, const std::string& text, int minutesBefore) {
    PylonMessage message;
    message.id =
        "demo-message-" + std::to_string(minutesBefore) + (role == PylonMessage::Role::user ? "u" : "a");
    message.role = role;
    message.content = text;
    message.createdAt = demoTime(minutesBefore);
    return message;
}

PylonSession demoSession(const std::string& id, const std::string& agent, const std::string& title,
                         const std::string& cwd, int minutesBefore) {
    PylonSession session;
    session.id = id;
    session.agentID = agent;
    session.title = title;
    session.cwd = cwd;
    session.createdAt = demoTime(minutesBefore + 30);
    session.updatedAt = demoTime(minutesBefore);
    return session;
}

std::vector<PylonSession> demoSessions() {
    PylonSession chat =
        demoSession("5b0e1f7a-demo-chat", "claude-code", "整理发布说明", "~/Projects/zerva-demo", 3);
    chat.messages = {
        demoMessage(PylonMessage::Role::user, "帮我把本周的改动整理成一份发布说明。", 6),
        demoMessage(
            PylonMessage::Role::assistant,
            "好的，本周共有 **12** 个合并：\n\n- 配对二维码在局域网内自动刷新\n- 空间支持多 Agent 接力\n- "
            "修复了端口切换后的重连问题",
            3)};
    return {chat, demoSession("9c2d4e6f-demo-api", "codex", "重构 API 客户端", "~/Projects/atlas-web", 45),
            demoSession("1a3b5c7d-demo-test", "gemini-cli", "补齐单元测试", "~/Projects/zerva-demo", 180)};
}

std::vector<WorkspaceMatrixEntry> demoMatrix(const ZervaConfig& config) {
    auto summary = [&](const std::string& id, int64_t sessions) {
        const auto agent = std::find_if(config.agents.begin(), config.agents.end(),
                                        [&](const AgentProfile& a) { return a.id == id; });
        WorkspaceAgentSummary out;
        out.agentID = id;
        out.kind = agent->kind;
        out.displayName = agent->displayName;
        out.defaultModel = agent->defaultModel;
        out.availableModels = agent->availableModels;
        out.sessionCount = sessions;
        out.hasNativeSessions = true;
        return out;
    };
    WorkspaceMatrixEntry demo{
        "~/Projects/zerva-demo", "zerva-demo", 9, 2, {summary("claude-code", 6), summary("gemini-cli", 3)}};
    WorkspaceMatrixEntry web{"~/Projects/atlas-web", "atlas-web", 4, 1, {summary("codex", 4)}};
    return {demo, web};
}

SpaceMessage roomMessage(SpaceMessage::SenderType type, const std::string& sender, const std::string& name,
                         const std::string& text, int minutesBefore) {
    SpaceMessage message;
    message.id = "demo-room-message-" + std::to_string(minutesBefore);
    message.senderType = type;
    message.senderID = sender;
    message.senderName = name;
    message.content = text;
    message.createdAt = demoTime(minutesBefore);
    return message;
}

SpaceRoom demoRoom() {
    SpaceRoom room;
    room.id = "3e8f2a1c-demo-room";
    room.name = "发布前评审";
    room.memberAgentIDs = {"claude-code", "codex", "gemini-cli"};
    room.createdAt = demoTime(90);
    room.updatedAt = demoTime(1);
    room.messages = {roomMessage(SpaceMessage::SenderType::user, "user", "我",
                                 "@Claude Code 先审一遍配对流程，@Codex 看看测试覆盖。", 8),
                     roomMessage(SpaceMessage::SenderType::agent, "claude-code", "Claude Code",
                                 "配对流程没有问题；令牌轮换后旧二维码会立即失效。", 5),
                     roomMessage(SpaceMessage::SenderType::agent, "codex", "Codex",
                                 "测试覆盖了 87% 的路由，缺少端口冲突的用例。", 2)};
    room.messages[1].senderKind = AgentKind::claudeCode;
    room.messages[2].senderKind = AgentKind::codex;
    return room;
}

std::vector<PylonLogEntry> demoLogs() {
    auto entry = [](PylonLogEntry::Level level, const char* source, const char* text, int minutesBefore) {
        PylonLogEntry log = PylonLogEntry::make(level, source, text);
        log.timestamp = demoTime(minutesBefore);
        return log;
    };
    return {entry(PylonLogEntry::Level::success, "Server", "网关已启动，监听端口 18787", 30),
            entry(PylonLogEntry::Level::info, "Scanner",
                  "扫描完成：检测到 5 个本地应用，已接入 3 个，保留 2 个用户工作区", 29),
            entry(PylonLogEntry::Level::info, "NAT", "UPnP 映射成功：203.0.113.24:41873", 28),
            entry(PylonLogEntry::Level::warning, "Guard", "Codex 触发限流，冷却 30 秒", 12),
            entry(PylonLogEntry::Level::info, "Auth", "新设备已配对：iPhone", 4)};
}

} // namespace

void ZervaViewModel::bootstrapDemoSnapshot() {
    // First, so that no background refresh replaces the sample data.
    setIsDemoSnapshot(true);
    ZervaConfig config = demoConfig();
    setLanAddresses({NetworkAddressInfo("en0", "192.168.1.42", false),
                     NetworkAddressInfo("tailscale0", "100.101.102.103", true)});
    NATTraversalStatus nat;
    nat.state = NATTraversalStatus::Mapped{"UPnP", "203.0.113.24", 41873};
    nat.lanEndpointURL = "http://192.168.1.42:18787";
    nat.mappedEndpointURL = "http://203.0.113.24:41873";
    nat.tailscaleEndpointURL = "http://100.101.102.103:18787";
    setNatStatus(nat);
    setSessions(demoSessions());
    setWorkspaceMatrix(demoMatrix(config));
    setConfig(std::move(config));
    setPlaygroundAgentID(QStringLiteral("claude-code"));
    setSelectedAgentID(QStringLiteral("claude-code"));

    SpaceRoom room = demoRoom();
    SpaceLiveAgentState live;
    live.agentID = "gemini-cli";
    live.displayName = "Gemini CLI";
    live.kind = AgentKind::geminiCLI;
    live.model = "gemini-2.5-pro";
    live.partialText = "正在补充端口冲突的测试用例…";
    live.phase = SpaceAgentPhase::writing;
    live.startedAt = demoTime(1);
    setSelectedSpaceID(QString::fromStdString(room.id));
    setSpaceLiveAgents({live});
    setAllSpaceLiveAgents({{room.id, {live}}});
    setSpaceRooms({std::move(room)});
    setLiveActiveRuns({ActiveRunSnapshot{"9c2d4e6f-demo-api", "codex", "Codex", AgentKind::codex,
                                         "~/Projects/atlas-web", "重构 API 客户端的重试逻辑", demoTime(2)}});

    std::vector<BucketStatus> safety;
    for (AccountBucket bucket : kAllAccountBuckets) {
        BucketStatus status;
        status.bucket = bucket;
        if (bucket == AccountBucket::openaiCodex) {
            status.state.kind = BucketHealthState::Kind::running;
            status.activeCount = 1;
            status.recentTurnsLastMinute = 3;
        }
        safety.push_back(status);
    }
    setSafetyStatuses(std::move(safety));
    setLogs(demoLogs());

    setIsServerRunning(true);
    setIsBonjourPublished(true);
    setServerError(std::nullopt);
    setActiveWSConnections(1);
    setHasSkippedAccountLogin(true);
    bootstrapPlaygroundDemo();
}

} // namespace zerva
