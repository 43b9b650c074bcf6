// The setup sheet's presenter (ordering, header texts, rows), its row actions (state × kind → buttons, and
// what they call) and the agents page's onboarding card, over a view model in a home of the test's own.
#include "app/presenters/AgentOnboardingModel.hpp"
#include "app/presenters/SetupSheetModel.hpp"
#include "app/support/RecordingLinkOpener.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "app/viewmodel/SetupInstallers.hpp"
#include "core/storage/ConfigStore.hpp"

namespace zerva {
namespace {

using State = ZervaViewModel::ServiceSetupState;
using test::TestViewModel;

// The id doubles as the display name, which is why the onboarding table further down can expect a
// headline such as "尚未在本机检测到 c" for an agent with id "c". statusNote keeps its default here, so a
// case that depends on the note has to set it afterwards.
SetupAgent setupAgent(const QString& id, const QString& kind, State state) {
    SetupAgent agent;
    agent.id = id;
    agent.kind = kind;
    agent.displayName = id;
    agent.state = state;
    return agent;
}

// Flattens each button to a style letter and its title, so a whole button row compares as one
// string list and a mismatch prints readably. The order is kept, so the expected lists also fix
// which button comes first. Any style other than primary is written as "S ".
QStringList described(const std::vector<SetupAction>& actions) {
    QStringList out;
    for (const SetupAction& a : actions)
        out.append((a.style == SetupAction::Style::primary ? "P " : "S ") + a.title);
    return out;
}

// The three inputs enabled, detected and note are how these tests steer an agent into a setup
// state. For example, true/true with "已就绪" gives a connected agent, false/true with "未登录" one that
// needs setup, and false/false one that counts as not installed. An empty name leaves the display
// name that the AgentProfile constructor chose.
AgentProfile profile(const std::string& id, AgentKind kind, bool enabled, bool detected, std::string note = "已就绪",
                     std::string name = {}) {
    AgentProfile agent(id, kind);
    agent.enabled = enabled;
    agent.detected = detected;
    agent.statusNote = std::move(note);
    if (!name.empty()) agent.displayName = std::move(name);
    return agent;
}

class SetupPresenters : public test::ViewModelTest {
protected:
    // Gives a test a view model whose contacts with the system are replaced and whose config holds
    // exactly the given agents. The config goes through the store's update and then into
    // setConfig, so the store and the view model agree; later changes in the tests take the same
    // route.
    std::unique_ptr<TestViewModel> make(std::vector<AgentProfile> agents) {
        auto t = std::make_unique<TestViewModel>();
        ZervaViewModel::SetupSeams seams;
        // Any program that is looked up resolves to this one path, whether or not the tool exists
        // on the machine. That makes install commands predictable: they start with "/bin/true".
        seams.findProgram = [](std::string_view) -> std::optional<std::string> { return "/bin/true"; };
        seams.links = links;
        seams.copyText = [](const QString&) {};
        // Reports that no app could be opened, so no real application starts during a test.
        seams.openApp = [](const QString&) { return false; };
        t->vm->setSetupSeams(std::move(seams));
        t->vm->setConfig(t->vm->configStore()->update([&](ZervaConfig& config) {
            config.agents = std::move(agents);
            config.enableBuiltInAgentAndChatUI = false;
        }));
        return t;
    }
    // Shared with the seams, so the test can still read which links were opened after the view
    // model has taken its copy of the pointer. GoogleTest builds a new fixture object per test, so
    // each one starts with its own recorder.
    std::shared_ptr<test::RecordingLinkOpener> links = std::make_shared<test::RecordingLinkOpener>();
};

TEST(SetupRowActions, StateAndKindDecideTheButtons) {
    // Each row is a state, kind and id with the exact buttons expected, in order; an empty list
    // means the row offers no button. The id matters for customAI: "ollama" gets a start or
    // download button, while "my-api" gets "配置" when it needs setup and nothing when it is not
    // installed.
    struct Case {
        State state;
        const char* kind;
        const char* id;
        QStringList buttons;
    } cases[] = {
        {State::connected, "codex", "codex", {"S 配置"}},
        {State::connected, "pylonAgent", "pylon", {"S 配置"}},
        {State::readyToEnable, "pylonAgent", "pylon", {"P 开启"}},
        {State::readyToEnable, "customAI", "ollama", {"P 开启"}},
        {State::needsSetup, "antigravity", "a", {"P 去应用登录"}},
        {State::needsSetup, "gemini", "g", {"P 去应用登录"}},
        {State::needsSetup, "codex", "c", {"S 重新检测", "P 复制登录命令"}},
        {State::needsSetup, "gpt", "c", {"S 重新检测", "P 复制登录命令"}},
        {State::needsSetup, "claudeCode", "c", {"S 重新检测", "P 复制登录命令"}},
        {State::needsSetup, "claudeAI", "c", {"S 重新检测", "P 复制登录命令"}},
        {State::needsSetup, "hermes", "h", {"P 打开 Hermes"}},
        {State::needsSetup, "customAI", "ollama", {"P 启动 Ollama"}},
        {State::needsSetup, "customAI", "my-api", {"S 配置"}},
        {State::needsSetup, "opencode", "o", {"S 配置"}},
        {State::needsSetup, "aider", "x", {"S 配置"}},
        {State::needsSetup, "pylonAgent", "pylon", {"S 配置"}},
        {State::notInstalled, "gemini", "g", {"S 下载"}},
        {State::notInstalled, "codex", "c", {"S 下载"}},
        {State::notInstalled, "hermes", "h", {"S 下载"}},
        {State::notInstalled, "opencode", "o", {"P 后台安装"}},
        {State::notInstalled, "claudeCode", "c", {"P 后台安装 CLI"}},
        {State::notInstalled, "claudeAI", "c", {"P 后台安装 CLI"}},
        {State::notInstalled, "aider", "x", {"P 后台安装"}},
        {State::notInstalled, "cursor", "x", {"P 后台安装"}},
        {State::notInstalled, "windsurf", "x", {"S 下载"}},
        {State::notInstalled, "customAI", "ollama", {"S 下载"}},
        {State::notInstalled, "customAI", "my-api", {}},
        {State::notInstalled, "pylonAgent", "pylon", {}},
        {State::notInstalled, "customAgent", "x", {}},
    };
    for (const Case& c : cases) {
        const std::vector<SetupAction> actions = SetupRowActions::actions(setupAgent(c.id, c.kind, c.state));
        // Kind and state are added to the message because many rows share the id "c" or "x", so
        // the button lists alone would not tell which case failed.
        EXPECT_EQ(described(actions), c.buttons) << c.kind << " " << ZervaViewModel::rawValue(c.state).toStdString();
        for (const SetupAction& a : actions)
            if (a.id == "download") {
                // The table compares titles only, so the link behind a download button is checked
                // here, for each case that offers one.
                EXPECT_TRUE(SetupInstallers::isVendorPage(a.url)) << a.url.toStdString();
            }
    }
    // One link is also pinned to its exact value. front() relies on the windsurf row of the table,
    // which expects a single download button.
    const auto windsurf = SetupRowActions::actions(setupAgent("w", "windsurf", State::notInstalled));
    EXPECT_EQ(windsurf.front().url, "https://windsurf.com/download");
}

TEST_F(SetupPresenters, RowActionsCallTheViewModelWithTheTablesValues) {
    auto t = make({profile("aider", AgentKind::aider, false, false, "", "My Aider"),
                   profile("codex", AgentKind::codex, true, true), profile("windsurf", AgentKind::windsurf, false, false)});
    ZervaViewModel& vm = *t->vm;
    SetupSheetModel sheet;
    sheet.setVm(&vm);
    int closed = 0;
    QObject::connect(&sheet, &SetupSheetModel::closeRequested, [&] { ++closed; });

    // Configuring selects the agent, moves to the agents tab and asks for the sheet to be closed,
    // once. The sheet only emits the request, so the counter is what shows it.
    sheet.trigger("codex", "configure");
    EXPECT_EQ(vm.selectedAgentID(), "codex");
    EXPECT_EQ(vm.selectedTab(), ZervaViewModel::rawValue(ZervaViewModel::SidebarTab::agents));
    EXPECT_EQ(closed, 1);

    sheet.trigger("windsurf", "download");
    sheet.trigger("windsurf", "install"); // not offered: nothing
    // Comparing the whole list also proves that the refused "install" opened nothing and that the
    // download opened its page only once.
    EXPECT_EQ(links->opened, QStringList{"https://windsurf.com/download"});
    EXPECT_FALSE(vm.pendingInstall().has_value());

    // The install title follows the current display name; nothing runs before the confirmation.
    sheet.trigger("aider", "install");
    // An ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(vm.pendingInstall().has_value());
    EXPECT_EQ(vm.pendingInstall()->title, "正在安装 My Aider…");
    // The command joins the path from the findProgram seam with the installer's arguments:
    // "/bin/true" and "tool install aider-chat".
    EXPECT_EQ(vm.pendingInstall()->command, "/bin/true tool install aider-chat");
    EXPECT_EQ(sheet.pendingInstall().value("command").toString(), "/bin/true tool install aider-chat");
    for (const QVariant& row : sheet.rows()) // the aider row shows the question
        EXPECT_EQ(row.toMap().value("showFlow").toBool(), row.toMap().value("id") == "aider");
    // Closing the sheet drops a question that was not answered, so it cannot come up again later.
    sheet.sheetClosed();
    EXPECT_FALSE(vm.pendingInstall().has_value());
}

// The six agents cover all four states. Beta is placed before alpha in the config on purpose: the
// expected order has to come from sorting, not from the config.
TEST_F(SetupPresenters, TheSheetOrdersByStateThenNameAndCountsVisibleAgents) {
    AgentProfile builtIn = profile("pylon", AgentKind::pylonNative, false, false, "");
    // With this preset the built-in agent needs setup although it is neither enabled nor detected;
    // that is why it turns up under the "actionNeeded" filter below.
    builtIn.runtimeSettings["provider_preset"] = "openai";
    auto t = make({profile("wind", AgentKind::windsurf, false, false, "", "Windsurf"),
                   profile("claude", AgentKind::claudeCode, true, true, "已就绪", "Claude Code"),
                   profile("beta", AgentKind::aider, false, true, "未登录 Beta", "Beta"),
                   profile("codex", AgentKind::codex, false, true, "已就绪（codex 1.0）", "Codex"),
                   profile("alpha", AgentKind::geminiCLI, false, true, "", "alpha"), builtIn});
    ZervaViewModel& vm = *t->vm;
    // "alpha" has no word of a missing login in its note: it is ready; give it one.
    vm.setConfig(vm.configStore()->update([](ZervaConfig& c) { c.agents[4].statusNote = "API Key 需填写"; }));
    SetupSheetModel sheet;
    sheet.setVm(&vm);

    QStringList ids, pills, roles, subtitles;
    for (const QVariant& row : sheet.rows()) {
        ids.append(row.toMap().value("id").toString());
        pills.append(row.toMap().value("pillText").toString());
        roles.append(row.toMap().value("colorRole").toString());
        subtitles.append(row.toMap().value("subtitle").toString());
    }
    // The built-in agent is listed (it needs a key) but not counted.
    ASSERT_EQ(ids.size(), 6);
    ids.removeAll("pylon");
    // alpha and beta need setup, codex is ready to enable, claude is connected and wind is not
    // installed, so this is the state order. Within the first state "alpha" comes before "Beta",
    // which a plain comparison by character code would reverse, since capitals sort first there.
    EXPECT_EQ(ids, (QStringList{"alpha", "beta", "codex", "claude", "wind"}));
    // Only ids lost the built-in agent; the other lists still have six entries and no longer match
    // ids by index. The checks below therefore look at the first or last row, or ask only whether
    // a text occurs.
    EXPECT_EQ(pills.mid(0, 1), QStringList{"需授权"});
    EXPECT_TRUE(pills.contains("待开启") && pills.contains("已开启") && pills.contains("未安装"));
    EXPECT_EQ(roles.last(), "inkSoft");
    // The note is put in brackets inside the ready text, so a note with brackets of its own, like
    // codex's, nests them.
    EXPECT_TRUE(subtitles.contains("本机已就绪（已就绪（codex 1.0）），开启即可使用"));
    EXPECT_TRUE(subtitles.contains("手机端 PYLON 可直接使用"));
    EXPECT_TRUE(subtitles.contains("未登录 Beta"));
    // claude is the one enabled agent. The three to configure are alpha, beta and codex: wind is
    // left out as not installed, and the built-in agent as not counted.
    EXPECT_EQ(sheet.countLine(), "已开启 1 项 · 待配置 3 项");
    EXPECT_EQ(sheet.tabs().at(1).toMap().value("label").toString(), "待配置 (3)");
    // Only codex is ready to enable; alpha and beta still lack a login or key, so they are not
    // part of this number.
    EXPECT_EQ(sheet.enableAllTitle(), "一键开启就绪 (1)");
    EXPECT_EQ(sheet.scanTitle(), "重新扫描");

    sheet.setFilter("actionNeeded");
    QStringList needed;
    for (const QVariant& row : sheet.rows())
        needed.append(row.toMap().value("id").toString());
    // Sorted because only membership matters here. There are four rows against a count of 3, since
    // the filter lists the built-in agent that the counts skip.
    needed.sort();
    EXPECT_EQ(needed, (QStringList{"alpha", "beta", "codex", "pylon"}));
    sheet.setFilter("quickAPI");
    EXPECT_TRUE(sheet.rows().isEmpty());
    // An unknown filter name is ignored and the previous filter stays in force.
    sheet.setFilter("bogus");
    EXPECT_EQ(sheet.filter(), "quickAPI");
}

TEST_F(SetupPresenters, WithoutAgentsTheHeaderCountsNothing) {
    auto t = make({});
    SetupSheetModel sheet;
    sheet.setVm(t->vm.get());
    EXPECT_TRUE(sheet.rows().isEmpty());
    EXPECT_EQ(sheet.countLine(), "已开启 0 项 · 待配置 0 项");
    // With nothing ready the title is empty rather than showing a zero, and the tab label likewise
    // drops its "(0)"; the count line alone spells out zeros.
    EXPECT_EQ(sheet.enableAllTitle(), "");
    EXPECT_EQ(sheet.tabs().at(1).toMap().value("label").toString(), "待配置");
}

TEST_F(SetupPresenters, TheFlowShowsUnderItsAgentOnlyAndClosingCancelsARunningOne) {
    auto t = make({profile("codex", AgentKind::codex, false, true, "未登录"),
                   profile("ollama", AgentKind::customAI, false, true, "")});
    ZervaViewModel& vm = *t->vm;
    SetupSheetModel sheet;
    sheet.setVm(&vm);
    // Reads the rows afresh on each call, so it shows the sheet's current state after a trigger or
    // config change. An id that is not listed gives an empty map, whose values read as false or
    // empty.
    auto rowOf = [&](const QString& id) {
        for (const QVariant& row : sheet.rows())
            if (row.toMap().value("id") == id) return row.toMap();
        return QVariantMap();
    };
    EXPECT_EQ(rowOf("ollama").value("models").toStringList(), SetupInstallers::offeredOllamaModels());
    // Copying the login command finishes at once, so the flow is already a result, not a running
    // one, when the sheet closes below.
    sheet.trigger("codex", "copyLogin");
    EXPECT_TRUE(rowOf("codex").value("showFlow").toBool());
    EXPECT_FALSE(rowOf("ollama").value("showFlow").toBool());
    sheet.sheetClosed(); // a result stays
    EXPECT_EQ(vm.serviceFlowState().phase, ZervaViewModel::ServiceFlowState::Phase::succeeded);

    // Leaves a flow in the running phase, the case where closing must cancel: afterwards the state
    // equals a default-constructed one.
    vm.startDesktopAppGuidedLogin("codex", {}, QString::fromStdString(std::string(SetupInstallers::kChatGPTDownloadPage)),
                                  "t", "d", {});
    EXPECT_EQ(vm.serviceFlowState().phase, ZervaViewModel::ServiceFlowState::Phase::running);
    sheet.sheetClosed();
    EXPECT_EQ(vm.serviceFlowState(), ZervaViewModel::ServiceFlowState());

    // Index 1 is ollama. Once it has a model, the row stops offering the choice of models.
    vm.setConfig(vm.configStore()->update([](ZervaConfig& c) { c.agents[1].availableModels = {"llama3.2"}; }));
    EXPECT_FALSE(rowOf("ollama").value("showModels").toBool());
}

TEST(AgentOnboardingRules, HeadlineDescriptionAndButtonsFollowStateAndKind) {
    // The note feeds the description: for an agent that needs setup it replaces the general text
    // when it is not empty, and for a ready one it is put in brackets. The "ollama2" row shows
    // that the id must match "ollama" exactly to get the start button. The card's buttons differ
    // from the sheet's: claudeAI gets both a desktop download and a CLI install here, and aider
    // needing setup gets none.
    struct Case {
        State state;
        const char* kind;
        const char* id;
        const char* note;
        QString headline, description;
        QStringList buttons;
    } cases[] = {
        {State::readyToEnable, "pylonAgent", "p", "", "填入 API Key 或一键使用本地 Ollama",
         "支持 OpenAI / Anthropic / Gemini / DeepSeek / 本地 Ollama 与 MLX，密钥仅存本机。", {"P 立即开启"}},
        {State::needsSetup, "pylonAgent", "p", "", "填入 API Key 或一键使用本地 Ollama",
         "支持 OpenAI / Anthropic / Gemini / DeepSeek / 本地 Ollama 与 MLX，密钥仅存本机。", {"S 使用本地 Ollama"}},
        {State::connected, "codex", "c", "", "正在同步状态", "已接入并向手机端开放。", {}},
        {State::readyToEnable, "hermes", "h", "已就绪", "本机环境已就绪", "已识别可用环境（已就绪），开启后即可同步到手机端 PYLON。",
         {"P 立即开启"}},
        {State::needsSetup, "codex", "c", "", "完成本机工具认证即可使用", "请先在本机官方客户端或终端完成认证，完成后点击重新检测。",
         {"S 重新检测", "P 复制官方登录命令"}},
        {State::needsSetup, "gemini", "g", "未登录 Google", "完成本机工具认证即可使用", "未登录 Google", {"P 打开应用登录"}},
        {State::needsSetup, "customAI", "ollama", "未找到服务", "完成本机工具认证即可使用", "未找到服务", {"P 启动 Ollama"}},
        {State::needsSetup, "customAI", "ollama2", "未找到服务", "完成本机工具认证即可使用", "未找到服务", {}},
        {State::needsSetup, "aider", "a", "x", "完成本机工具认证即可使用", "x", {}},
        {State::notInstalled, "windsurf", "Windsurf", "", "尚未在本机检测到 Windsurf",
         "支持后台一键安装或打开官网下载，安装完成后将自动识别。", {"S 前往下载"}},
        {State::notInstalled, "aider", "Aider", "", "尚未在本机检测到 Aider",
         "支持后台一键安装或打开官网下载，安装完成后将自动识别。", {"P 后台安装"}},
        {State::notInstalled, "claudeAI", "c", "", "尚未在本机检测到 c", "支持后台一键安装或打开官网下载，安装完成后将自动识别。",
         {"S 下载桌面版", "P 后台安装 CLI"}},
        {State::notInstalled, "gpt", "c", "", "尚未在本机检测到 c", "支持后台一键安装或打开官网下载，安装完成后将自动识别。",
         {"S 下载 ChatGPT"}},
        {State::notInstalled, "customAI", "ollama", "", "尚未在本机检测到 ollama",
         "支持后台一键安装或打开官网下载，安装完成后将自动识别。", {"S 下载 Ollama"}},
        {State::notInstalled, "customAgent", "x", "", "尚未在本机检测到 x", "支持后台一键安装或打开官网下载，安装完成后将自动识别。", {}},
    };
    for (const Case& c : cases) {
        SetupAgent agent = setupAgent(c.id, c.kind, c.state);
        agent.statusNote = c.note;
        const std::string name = std::string(c.kind) + " " + ZervaViewModel::rawValue(c.state).toStdString();
        EXPECT_EQ(AgentOnboardingRules::headline(agent), c.headline) << name;
        EXPECT_EQ(AgentOnboardingRules::description(agent), c.description) << name;
        const auto buttons = AgentOnboardingRules::buttons(agent);
        EXPECT_EQ(described(buttons), c.buttons) << name;
        for (const SetupAction& a : buttons)
            if (a.id == "download") {
                EXPECT_TRUE(SetupInstallers::isVendorPage(a.url)) << name;
            }
    }
}

// Four cards share one view model and differ only in their agent id, so a flow started from one
// card must not appear on another.
TEST_F(SetupPresenters, TheOnboardingCardShowsItsAgentsFlowAndSetsUpLocalOllama) {
    AgentProfile builtIn = profile("pylon-agent", AgentKind::pylonNative, false, false, "");
    builtIn.runtimeSettings["provider_preset"] = "openai";
    auto t = make({profile("codex", AgentKind::codex, true, true), profile("claude", AgentKind::claudeCode, false, true, "未登录"),
                   builtIn, profile("ollama", AgentKind::customAI, false, true, "")});
    ZervaViewModel& vm = *t->vm;
    AgentOnboardingModel codex, claude, native, ollama;
    codex.setVm(&vm);
    codex.setAgentID("codex");
    claude.setVm(&vm);
    claude.setAgentID("claude");
    native.setVm(&vm);
    native.setAgentID("pylon-agent");
    ollama.setVm(&vm);
    ollama.setAgentID("ollama");
    EXPECT_FALSE(codex.shown()); // connected, no flow
    EXPECT_TRUE(claude.shown());
    EXPECT_EQ(ollama.models(), SetupInstallers::offeredOllamaModels());

    // The flow has to exist before the config change below: it is what keeps claude's card up,
    // while codex, connected without a flow, stays hidden.
    claude.trigger("copyLogin");
    EXPECT_TRUE(claude.showFlow());
    EXPECT_FALSE(codex.showFlow());
    EXPECT_EQ(claude.flow().value("state").toString(), "succeeded");
    // A flow that connected the agent keeps the card up with its result.
    vm.setConfig(vm.configStore()->update([](ZervaConfig& c) {
        c.agents[0].enabled = true;
        // Enabled together with a ready note makes claude connected, which changes the headline
        // and takes away the buttons.
        c.agents[1].enabled = true;
        c.agents[1].statusNote = "已就绪";
    }));
    EXPECT_TRUE(claude.shown());
    EXPECT_EQ(claude.headline(), "正在同步状态");
    EXPECT_TRUE(claude.buttons().isEmpty());

    native.trigger("useLocalOllama");
    // Looked up after the trigger, so it sees the config that the action produced. Index 2 is the
    // built-in agent, which began with the "openai" preset and disabled.
    const AgentProfile& set = vm.config().agents.at(2);
    EXPECT_EQ(set.runtimeSettings.at("provider_preset"), "ollama");
    EXPECT_EQ(set.endpointURL, "http://127.0.0.1:11434/v1");
    EXPECT_TRUE(set.enabled);
    EXPECT_FALSE(set.availableModels.empty());
    // The default has to be one of the offered models; the action takes the first in the list.
    EXPECT_EQ(set.defaultModel, set.availableModels.front());
    // The one action is enough to move the agent from needing setup to connected, with no key
    // entered.
    EXPECT_EQ(ZervaViewModel::serviceSetupState(set), State::connected);
}

} // namespace
} // namespace zerva
