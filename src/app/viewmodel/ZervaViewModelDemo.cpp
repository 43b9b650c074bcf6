// The fixed demonstration state of the screenshot set: a configured gateway with eight agents, chats,
// rooms, a paired phone and a signed-in account. It only assigns view-model state: nothing is started,
// stored or sent, so the sample account and its mock tokens never leave the process.
#include "app/viewmodel/SpaceOrchestratorInclude.hpp"
#include "app/viewmodel/ZervaPermissionManager.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/account/AccountSyncClient.hpp"
#include "core/mcp/ZervaMCPModels.hpp"
#include "core/net/E2EERelayCrypto.hpp"
#include "core/safety/ProviderSafetyGuard.hpp"
#include "platform/Dates.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <chrono>

namespace zerva {
namespace {

// The demonstration is drawn as a Linux desktop: a home under /home, a Tailscale interface named as on
// Linux, desktop apps found by their desktop entries.
constexpr const char* kAcmeAPI = "/home/deskuser/Projects/acme-api";
// Serves both as the project's name in the matrix and as part of the second room's id and title,
// so changing it also changes that room's id to a new "space-" value.
constexpr const char* kRouterName = "edge-router";
constexpr const char* kRouterProject = "/home/deskuser/Projects/edge-router";
constexpr const char* kWebConsole = "/home/deskuser/Projects/web-console";
constexpr const char* kMachineName = "Deskuser Workstation";
// Goes into the configuration as the gateway's id and, lowercased, into the synced device record,
// so both describe the same gateway.
constexpr const char* kGatewayID = "11111111-2222-4333-8444-555555555555";
// Shared by the configuration and the synced device record, so the two hold the same value. It is
// sample text, not a credential.
constexpr const char* kPairingToken = "zrv_mock_51be07a3c9f2d846";
// The host and port inside this string are written again as literals in the configuration, the NAT
// status, the interface list and the first log line. Nothing derives one from the other, so change
// them together.
constexpr const char* kLanEndpoint = "http://10.0.1.24:18787";
constexpr const char* kTailscaleEndpoint = "http://100.88.14.9:18787";

// One row of sample values laid over a built-in profile. The kind is the key demoProfiles matches
// on; the row holds no id or path, since those come from the profile itself.
struct DemoAgent {
    AgentKind kind;
    const char* version;
    const char* defaultModel;
    std::vector<std::string> models;
};

// Built on the first call and then shared by reference. Being one static vector is what lets
// callers take begin() and end() from separate calls and compare the iterators; returning by value
// would make that undefined.
const std::vector<DemoAgent>& demoAgents() {
    static const std::vector<DemoAgent> agents{
        {AgentKind::codex, "0.18.0", "gpt-5.2-codex", {"gpt-5.2-codex", "gpt-5.2", "o4-mini"}},
        {AgentKind::claudeCode, "1.0.24", "claude-sonnet-4-5", {"claude-sonnet-4-5", "claude-opus-4-1"}},
        {AgentKind::antigravity, "1.4.2", "gemini-2.5-pro", {"gemini-2.5-pro", "gemini-2.5-flash"}},
        {AgentKind::opencode, "0.4.12", "deepseek-r1", {"deepseek-r1", "gpt-5.2"}},
        {AgentKind::cursor, "2.1.0", "claude-sonnet-4-5", {"claude-sonnet-4-5", "gpt-5.2-codex"}},
        {AgentKind::geminiCLI, "0.8.3", "gemini-2.5-pro", {"gemini-2.5-pro", "gemini-2.5-flash"}},
        {AgentKind::gpt, "Desktop", "gpt-5.2", {"gpt-5.2", "o4-mini"}},
        {AgentKind::claudeAI, "Desktop", "claude-sonnet-4-5", {"claude-sonnet-4-5", "claude-opus-4-1"}},
    };
    return agents;
}

// Starts from the built-in profiles and overwrites what a real scan would have to find out. Order
// and ids therefore follow defaultProfiles(), and a row of demoAgents() whose kind has no built-in
// profile adds nothing. The loop variable is a copy, so it can be edited and then moved into the
// result.
std::vector<AgentProfile> demoProfiles(Timestamp now) {
    std::vector<AgentProfile> out;
    for (AgentProfile profile : AgentProfile::defaultProfiles()) {
        const auto demo = std::find_if(demoAgents().begin(), demoAgents().end(),
                                       [&](const DemoAgent& a) { return a.kind == profile.kind; });
        profile.lastError = std::nullopt;
        // A built-in agent without a sample row stays in the list, but as disabled and not
        // detected, with its path emptied. The continue keeps the ready-state values below from
        // being applied, and demo must not be dereferenced here because it is the end iterator.
        if (demo == demoAgents().end()) {
            profile.enabled = false;
            profile.detected = false;
            profile.binaryPath.clear();
            profile.statusNote = "未在本机检测到";
            out.push_back(std::move(profile));
            continue;
        }
        profile.enabled = true;
        profile.detected = true;
        // The path is made up from the profile's id and is not checked on disk. With id "codex"
        // and workspace support it becomes /usr/local/bin/codex; a profile without workspace
        // support gets a desktop entry of the same name instead.
        profile.binaryPath = profile.supportsWorkspaces ? "/usr/local/bin/" + profile.id
                                                        : "/usr/share/applications/" + profile.id + ".desktop";
        profile.version = demo->version;
        profile.defaultModel = demo->defaultModel;
        profile.availableModels = demo->models;
        profile.statusNote = "已就绪";
        profile.lastCheckedAt = now;
        profile.modelsRefreshedAt = now;
        profile.remoteTargets = {RemoteTargetProfile::localTarget(kMachineName)};
        profile.activeRemoteTargetID = "local";
        out.push_back(std::move(profile));
    }
    return out;
}

// Builds the configuration as a plain value, starting from a default ZervaConfig, so a field not
// assigned here keeps its default. The caller passes in the time, which gives the profiles and the
// account the same timestamp as the rest of the snapshot.
ZervaConfig demoConfig(Timestamp now) {
    ZervaConfig config;
    config.pylonID = kGatewayID;
    config.machineName = kMachineName;
    config.port = 18787;
    config.bindAddress = "0.0.0.0";
    config.pairingToken = kPairingToken;
    config.allowLANNoAuth = false;
    config.defaultAgentID = "codex";
    config.workspaces = {kAcmeAPI, kRouterProject, kWebConsole};
    config.agents = demoProfiles(now);

    // A reference into config, so the assignments below change the returned value; a copy would
    // lose them.
    SafetyPolicy& policy = config.safetyPolicy;
    policy.enabled = true;
    policy.serializePerAccount = true;
    policy.minIntervalSeconds = 2.0;
    policy.maxTurnsPerMinute = 10;
    policy.turnTimeoutSeconds = 600;
    policy.autoCircuitBreakOnRiskSignals = true;
    policy.dailyBudgetUSD = 0;
    policy.sessionBudgetUSD = 0;
    policy.maxToolStepsPerTurn = 0;

    AccountSyncConfig& account = config.accountSync;
    // Resets the whole account block first, so that its remaining fields hold the type's defaults
    // whatever ZervaConfig itself starts with.
    account = AccountSyncConfig{};
    account.serverURL = std::string(AccountSyncClient::defaultServerURL);
    account.email = "deskuser@example.com";
    account.displayName = "Deskuser";
    account.accessToken = "fake-entry-ticket";
    account.refreshToken = "pale-rotating-wick";
    account.lastSyncedAt = now;

    config.mcpServers.clear();
    config.mcpServerExpose = ZervaMCPServerExposeConfig{};
    config.mcpServerExpose.enabled = false;
    config.mcpServerExpose.requireAuth = true;
    config.mcpServerExpose.allowWriteTools = true;
    config.mcpServerExpose.exposedToolNames = ZervaMCPServerExposeConfig::allToolNames();
    // Generated on each call instead of being a constant, so this field is not part of the fixed
    // sample data and should not be compared between runs.
    config.e2eePrivateKeyBase64 = E2EERelayCrypto::generatePrivateKeyBase64();
    // On, unlike a fresh configuration: the set has a chat shot and a rooms shot, which the shell shows
    // only with the chat tab.
    config.enableBuiltInAgentAndChatUI = true;
    // Off: no agent program of the set is installed here, so its own logo would be a blank tile.
    config.useNativeAgentLogos = false;
    return config;
}

// Fills the four fields that the sample messages share. Tool details and reasoning keep their
// defaults until the caller sets them on the returned value.
PylonMessage message(PylonMessage::Role role, std::string id, std::string content, Timestamp at) {
    PylonMessage out;
    out.id = std::move(id);
    out.role = role;
    out.content = std::move(content);
    out.createdAt = at;
    return out;
}

// The open conversation, oldest first: question, tool run and answer at 300, 220 and 180 seconds
// before now. The last matches the 180 seconds of the sess-reconnect-backoff row in demoSessions,
// the session that bootstrapDemoSnapshot selects.
std::vector<PylonMessage> demoChat(Timestamp now) {
    using Role = PylonMessage::Role;
    using std::chrono::seconds;
    PylonMessage tool = message(Role::tool, "pg-2",
                                "运行测试 · swift test --filter ReconnectManagerTests (3 passed, 0.42s)",
                                now - seconds(220));
    tool.toolName = "swift-test";
    tool.toolCallID = "tc-1";
    tool.toolStatus = "done";
    PylonMessage reply = message(Role::assistant, "pg-3",
                                 "已修复重连竞态并补齐并发测试：\n\n"
                                 "- **代次校验**：每次握手递增 `connectionGeneration`，过期回调只释放旧 socket。\n"
                                 "- **退避抖动**：退避从 `0.8s` 起步，叠加 ±20% 随机抖动，上限 `20s`。\n\n"
                                 "```swift\n"
                                 "connectionGeneration &+= 1\n"
                                 "let generation = connectionGeneration\n"
                                 "guard generation == connectionGeneration else { return socket.cancel() }\n"
                                 "```\n\n"
                                 "已修改 `ReconnectManager.swift` 与 `ReconnectManagerTests.swift`，3 个并发用例全部通过。",
                                 now - seconds(180));
    reply.reasoning =
        "检查 ReconnectManager 中网络路径切换与前台恢复并发时序，引入单调递增代次并在异步恢复点校验一致性。";
    // The order in the braces is the order in the vector. tool and reply are moved from here and
    // must not be read afterwards.
    return {message(Role::user, "pg-1", "切网重连时 WebSocket 偶尔并发握手，加上代次校验和退避。", now - seconds(300)),
            std::move(tool), std::move(reply)};
}

// Expands a compact table into full sessions. Each gets the same two-message exchange, with the
// title reused as the user's question, so the longer text of the open chat comes from demoChat and
// not from here.
std::vector<PylonSession> demoSessions(Timestamp now) {
    struct Row {
        const char* id;
        const char* agent;
        const char* title;
        const char* cwd;
        const char* model;
        int secondsBefore;
    };
    // Sorted newest first by hand, since nothing here sorts it. The rows per project and agent
    // also back the counts in demoMatrix: acme-api has four, two of them codex, so adding or
    // moving a row means changing the matrix too.
    const Row rows[] = {
        {"sess-reconnect-backoff", "codex", "修复 WebSocket 切网重连竞态", kAcmeAPI, "gpt-5.2-codex", 180},
        {"sess-rate-limit-lock", "claude-code", "排查 TokenBucket 并发余额漂移", kAcmeAPI, "claude-sonnet-4-5", 1420},
        {"sess-stream-diff", "antigravity", "补齐工作区 Git Diff 卡片测试", kAcmeAPI, "gemini-2.5-pro", 3200},
        {"sess-router-trie", "codex", "优化前缀树路由零分配匹配", kRouterProject, "gpt-5.2-codex", 5400},
        {"sess-mw-timeout", "claude-code", "超时取消链路传递 Deadline", kRouterProject, "claude-sonnet-4-5", 9600},
        {"sess-web-tokens", "codex", "统一 Porcelain 明暗色板 Token", kWebConsole, "gpt-5.2-codex", 14800},
        {"sess-web-a11y", "opencode", "快捷键面板键盘焦点环优化", kWebConsole, "deepseek-r1", 21600},
        {"sess-health-probe", "codex", "心跳探活与半开连接回收", kAcmeAPI, "gpt-5.2-codex", 28400},
    };
    using std::chrono::seconds;
    std::vector<PylonSession> out;
    for (const Row& row : rows) {
        PylonSession session;
        session.id = row.id;
        session.agentID = row.agent;
        session.title = row.title;
        session.cwd = row.cwd;
        session.model = row.model;
        session.provider = row.agent;
        // The other times are counted back from this one. For the 1420-second row the session is
        // created at now minus 1660, the question is asked at now minus 1540 and the answer
        // arrives at now minus 1420, so creation, question and answer stay in order.
        session.updatedAt = now - seconds(row.secondsBefore);
        session.createdAt = session.updatedAt - seconds(240);
        session.revision = 4;
        session.generation = 1;
        // The message ids are new on each call, unlike the fixed session ids, so nothing should
        // refer to these messages by id.
        session.messages = {
            message(PylonMessage::Role::user, Uuid::makeLower(), row.title, session.updatedAt - seconds(120)),
            message(PylonMessage::Role::assistant, Uuid::makeLower(), "已完成改动并通过工作区测试套件。",
                    session.updatedAt)};
        out.push_back(std::move(session));
    }
    return out;
}

// The values are matched to WorkspaceAgentSummary by position, so their order here has to follow
// that type. The closing true is the same for every sample agent.
WorkspaceAgentSummary matrixAgent(const char* id, AgentKind kind, const char* name, const char* model,
                                  std::vector<std::string> models, int64_t sessions) {
    return WorkspaceAgentSummary{id, kind, name, model, std::move(models), sessions, true};
}

// The totals are typed in, not computed from demoSessions. For acme-api the 4 is the sum of its
// agents' sessions, 2 + 1 + 1, and the 3 is the number of agents listed; the other two projects
// have 1 + 1 = 2 sessions and 2 agents.
std::vector<WorkspaceMatrixEntry> demoMatrix() {
    return {
        {kAcmeAPI, "acme-api", 4, 3,
         {matrixAgent("codex", AgentKind::codex, "Codex", "gpt-5.2-codex", {"gpt-5.2-codex", "gpt-5.2"}, 2),
          matrixAgent("claude-code", AgentKind::claudeCode, "Claude Code", "claude-sonnet-4-5",
                      {"claude-sonnet-4-5"}, 1),
          matrixAgent("antigravity", AgentKind::antigravity, "Antigravity", "gemini-2.5-pro", {"gemini-2.5-pro"},
                      1)}},
        {kRouterProject, kRouterName, 2, 2,
         {matrixAgent("codex", AgentKind::codex, "Codex", "gpt-5.2-codex", {"gpt-5.2-codex"}, 1),
          matrixAgent("claude-code", AgentKind::claudeCode, "Claude Code", "claude-sonnet-4-5",
                      {"claude-sonnet-4-5"}, 1)}},
        {kWebConsole, "web-console", 2, 2,
         {matrixAgent("codex", AgentKind::codex, "Codex", "gpt-5.2-codex", {"gpt-5.2-codex"}, 1),
          matrixAgent("opencode", AgentKind::opencode, "OpenCode", "deepseek-r1", {"deepseek-r1"}, 1)}},
    };
}

// Sets what the room messages have in common. Mentions, model, trigger and hop depth are left at
// their defaults for the caller to fill in.
SpaceMessage roomMessage(const char* id, SpaceMessage::SenderType type, const char* sender, const char* name,
                         std::string content, Timestamp at) {
    SpaceMessage out;
    out.id = id;
    out.senderType = type;
    out.senderID = sender;
    out.senderName = name;
    out.content = std::move(content);
    out.createdAt = at;
    return out;
}

// Two rooms: one with a worked exchange, one with no messages. In the first, the user asks Claude
// Code, which hands over to Codex, followed by a system card with the diff; the messages run from
// 600 to 180 seconds before now, inside the room's own 1800 to 120.
std::vector<SpaceRoom> demoRooms(Timestamp now) {
    using Type = SpaceMessage::SenderType;
    using std::chrono::seconds;
    SpaceMessage ask = roomMessage(
        "sm-1", Type::user, "user", "Deskuser",
        "@claude-code 先排查 TokenBucket 在高并发下的计数漂移，确认后交给 @codex 修复并跑并发测试。",
        now - seconds(600));
    // The mentions are listed by hand, as no code here reads the @ names out of the text. Changing
    // one means changing the other.
    ask.mentionedAgentIDs = {"claude-code", "codex"};
    SpaceMessage found = roomMessage(
        "sm-2", Type::agent, "claude-code", "Claude Code",
        "定位完成：`TokenBucket.consume()` 中读取 `tokens` 与写回 `lastRefill` 之间缺少临界区保护，高并发请求会拿到同一份"
        "过期余额。\n\n@codex 请收拢到 `OSAllocatedUnfairLock` 并补充 100 并发压测。",
        now - seconds(420));
    found.senderKind = AgentKind::claudeCode;
    found.model = "claude-sonnet-4-5";
    found.mentionedAgentIDs = {"codex"};
    found.triggeredBySenderName = "Deskuser";
    SpaceMessage fixed = roomMessage("sm-3", Type::agent, "codex", "Codex",
                                     "已收拢到单一锁并补齐 `RateLimiterTests.swift`，`swift test --filter "
                                     "RateLimiterTests` 的 4 个并发用例全部通过。",
                                     now - seconds(240));
    fixed.senderKind = AgentKind::codex;
    fixed.model = "gpt-5.2-codex";
    // Names the previous agent rather than the user, because this reply came from Claude Code's
    // mention. The hop depth of 1 below marks that step from agent to agent, while Claude Code's
    // own reply keeps the default.
    fixed.triggeredBySenderName = "Claude Code";
    fixed.hopDepth = 1;
    // The figures in the diff text are fixed and have to add up by hand: 28 and 16 changed lines
    // make 44, the same as 37 insertions plus 7 deletions.
    SpaceMessage card = roomMessage("sm-4", Type::system, "git-diff", "工作区变更",
                                    "**Codex** 更新了工作区 `acme-api` (`main`)\n\n"
                                    "```diff\n"
                                    " Sources/AcmeAPI/Middleware/TokenBucket.swift | 28 ++++++++++++++-------\n"
                                    " Tests/AcmeAPITests/RateLimiterTests.swift     | 16 ++++++++++++++++\n"
                                    " 2 files changed, 37 insertions(+), 7 deletions(-)\n"
                                    "```",
                                    now - seconds(180));
    card.hopDepth = 1;

    SpaceRoom acme;
    // bootstrapDemoSnapshot selects the room by this exact id, written there as a separate
    // literal.
    acme.id = "space-acme-api";
    acme.name = "acme-api 协作群";
    acme.cwd = kAcmeAPI;
    acme.memberAgentIDs = {"claude-code", "codex", "antigravity"};
    acme.createdAt = now - seconds(1800);
    acme.updatedAt = now - seconds(120);
    acme.messages = {std::move(ask), std::move(found), std::move(fixed), std::move(card)};

    SpaceRoom review;
    review.id = std::string("space-") + kRouterName;
    review.name = std::string(kRouterName) + " 架构评审";
    review.cwd = kRouterProject;
    review.memberAgentIDs = {"codex", "antigravity"};
    review.createdAt = now - seconds(7200);
    review.updatedAt = now - seconds(3600);
    return {std::move(acme), std::move(review)};
}

// Describes the sample gateway itself as the account would list it: machine name, id and token are
// the configuration's own constants, and the candidate hosts are the two endpoints used in the NAT
// status, with the LAN one first.
SyncedDeviceRecord demoDevice(Timestamp now) {
    SyncedDeviceRecord device;
    device.deviceID = "dev-workstation";
    device.pylonID = Text::lowercase(kGatewayID);
    device.deviceName = kMachineName;
    device.platform = "Linux";
    device.candidateHosts = {kLanEndpoint, kTailscaleEndpoint};
    device.pairingToken = kPairingToken;
    device.online = true;
    device.lastSeenAt = now;
    return device;
}

// Two entries, oldest first. The address in the first and the 8 in the second are plain text; the
// 8 equals the number of rows in demoAgents() and has to be changed with it.
std::vector<PylonLogEntry> demoLogs(Timestamp now) {
    using Level = PylonLogEntry::Level;
    using std::chrono::seconds;
    return {PylonLogEntry{Uuid::make(), now - seconds(240), Level::success, "Server",
                          "Zerva 网关已监听 10.0.1.24:18787 与 Bonjour 服务发现"},
            PylonLogEntry{Uuid::make(), now - seconds(120), Level::info, "Sync",
                          "已通过账号体系向 iOS 设备同步 8 项本地 Agent 状态"}};
}

} // namespace

// Replaces the view model's visible state in one pass through its setters, with builders that take
// a shared time. The flag set first matters because the store's change callback, from
// installCallbacks, skips its setConfig while the flag is on; set later, a queued change could put
// the real configuration back.
void ZervaViewModel::bootstrapDemoSnapshot() {
    // First, so that no background refresh replaces the sample data.
    setIsDemoSnapshot(true);
    // Read once and passed to the builders, so ages such as "180 seconds before" agree across
    // chat, sessions, rooms and logs.
    const Timestamp now = Dates::now();
    using std::chrono::seconds;

    setConfig(demoConfig(now));

    setIsServerRunning(true);
    setIsBonjourPublished(true);
    setBonjourErrorCode(std::nullopt);
    // The constructor may have left an error here, for instance when another program holds the
    // data root; without this it would show beside a running server.
    setServerError(std::nullopt);
    setIsScanning(false);
    setActiveWSConnections(1);

    // The two addresses must be the hosts of kLanEndpoint and kTailscaleEndpoint, which the NAT
    // status below reports.
    setLanAddresses({NetworkAddressInfo("eth0", "10.0.1.24", false),
                     NetworkAddressInfo("tailscale0", "100.88.14.9", true)});
    NATTraversalStatus nat;
    nat.state = NATTraversalStatus::Tunneled{"Tailscale", kTailscaleEndpoint};
    nat.localPort = 18787;
    nat.lanEndpointURL = kLanEndpoint;
    nat.tunnelEndpointURL = kTailscaleEndpoint;
    nat.tailscaleEndpointURL = kTailscaleEndpoint;
    nat.updatedAt = now;
    setNatStatus(nat);

    permissions_->setItems({});
    setShowPermissionsGuide(false);
    setShowSetupWizard(false);

    setSelectedAgentID(QStringLiteral("codex"));
    setPlaygroundAgentID(QStringLiteral("codex"));
    setPlaygroundCwd(QString::fromUtf8(kAcmeAPI));
    // Has to be the id of a row in demoSessions. The messages on the next line are set separately
    // and are not looked up from that session.
    setPlaygroundSessionID(std::string("sess-reconnect-backoff"));
    setPlaygroundMessages(demoChat(now));

    setSessions(demoSessions(now));
    setWorkspaceMatrix(demoMatrix());
    setSpaceRooms(demoRooms(now));
    setSelectedSpaceID(QStringLiteral("space-acme-api"));
    // Emptied together with the two lists below, so that no activity from the real engine is left
    // beside the sample rooms.
    setSpaceLiveAgents({});
    setAllSpaceLiveAgents({});
    setLiveActiveRuns({});

    // Takes the snapshot from a new, temporary guard instead of the coordinator's, so usage
    // recorded by real turns does not reach the sample state.
    setSafetyStatuses(ProviderSafetyGuard().snapshot());
    setAccountSyncedDevices({demoDevice(now)});
    setLogs(demoLogs(now));
    bootstrapPlaygroundDemo();
}

} // namespace zerva
