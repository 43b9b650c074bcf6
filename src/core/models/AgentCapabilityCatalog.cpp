/*
 * Builds, for each agent kind, the list of capability badges and the list of adjustable settings,
 * and converts both to JSON and back. Two JSON shapes live side by side: the jsonDict methods
 * write snake_case keys for the phone, while the to_json and from_json pairs write and read
 * camelCase keys, so a new field has to be added to both. capabilities() takes a fixed table and
 * may put a workspace badge in front of it; settingsSchema() assembles its specs from small
 * option-list helpers. Nothing is cached between calls, and two option lists are computed rather
 * than written out: the Hermes providers and the native presets.
 */
#include "core/models/AgentCapabilityCatalog.hpp"

#include "core/discovery/LocalAgentScanner.hpp"
#include "core/runtime/ZervaNativeProviderPreset.hpp"
#include "platform/Paths.hpp"

namespace zerva {

using ControlKind = AgentSettingSpec::ControlKind;

// Both JSON shapes carry these words, so changing one makes specs already stored with the old word
// fail to decode in from_json. The switch has no default case, which lets a compiler that checks
// enum switches point out a newly added control.
std::string_view rawValue(ControlKind control) {
    switch (control) {
    case ControlKind::segmented:
        return "segmented";
    case ControlKind::menu:
        return "menu";
    case ControlKind::toggle:
        return "toggle";
    }
    // Reached only if the enum holds something other than its three named values; menu is also the
    // initial value of AgentSettingSpec::control.
    return "menu";
}

// Inverse of rawValue and to be extended together with it, or a new control could be written but
// not read back. The match is exact and case-sensitive: "menu" gives a control, "Menu" and an
// empty text give nullopt, which from_json turns into a DecodeError.
std::optional<ControlKind> controlKindFrom(std::string_view raw) {
    if (raw == "segmented") return ControlKind::segmented;
    if (raw == "menu") return ControlKind::menu;
    if (raw == "toggle") return ControlKind::toggle;
    return std::nullopt;
}

// Not readable by from_json, which requires "composerAction" where this form has
// "composer_action".
Json AgentCapability::jsonDict() const {
    return Json{{"id", id},
                {"label", label},
                {"icon", icon},
                {"description", description},
                {"composer_action", composerAction}};
}

Json AgentSettingOption::jsonDict() const {
    Json d{{"value", value}, {"label", label}};
    // An empty hint is dropped here, whereas to_json keeps it, so only the stored form can tell an
    // empty hint from an absent one.
    if (hint && !hint->empty()) d["hint"] = *hint;
    return d;
}

Json AgentSettingSpec::jsonDict() const {
    // Starting from an explicit array makes a spec without options yield [] instead of null.
    Json opts = Json::array();
    // Calls the option's jsonDict rather than relying on implicit conversion, which would pick
    // to_json and its different treatment of empty hints.
    for (const auto& o : options)
        opts.push_back(o.jsonDict());
    Json d{{"key", key},
           {"label", label},
           {"icon", icon},
           {"control", std::string(rawValue(control))},
           {"default_value", defaultValue},
           {"options", std::move(opts)},
           {"show_in_composer", showInComposer}};
    if (description && !description->empty()) d["description"] = *description;
    return d;
}

void to_json(Json& j, const AgentCapability& c) {
    j = Json{{"id", c.id},
             {"label", c.label},
             {"icon", c.icon},
             {"description", c.description},
             {"composerAction", c.composerAction}};
}

// The initializer goes by position, so the order must follow the struct's field order; four of the
// five fields are strings and a swap would still compile. The new value is complete before it is
// assigned, so a throw from a missing or mistyped key leaves c as it was.
void from_json(const Json& j, AgentCapability& c) {
    c = AgentCapability{strict::reqString(j, "id"), strict::reqString(j, "label"),
                        strict::reqString(j, "icon"), strict::reqString(j, "description"),
                        strict::reqBool(j, "composerAction")};
}

void to_json(Json& j, const AgentSettingOption& o) {
    j = Json{{"value", o.value}, {"label", o.label}};
    // Tests presence only: an empty hint is stored as "" and stays present after a round trip.
    if (o.hint) j["hint"] = *o.hint;
}

void from_json(const Json& j, AgentSettingOption& o) {
    o = AgentSettingOption{strict::reqString(j, "value"), strict::reqString(j, "label"),
                           strict::optString(j, "hint")};
}

void to_json(Json& j, const AgentSettingSpec& s) {
    Json opts = Json::array();
    // Each option is converted implicitly through the to_json overload for AgentSettingOption,
    // which must therefore stay declared before this point.
    for (const auto& o : s.options)
        opts.push_back(o);
    j = Json{{"key", s.key},
             {"label", s.label},
             {"icon", s.icon},
             {"control", std::string(rawValue(s.control))},
             {"defaultValue", s.defaultValue},
             {"options", std::move(opts)},
             {"showInComposer", s.showInComposer}};
    if (s.description) j["description"] = *s.description;
}

// Decodes into a local spec and moves it into s at the very end, so a failure at any key, even in
// the last option, leaves the caller's spec untouched.
void from_json(const Json& j, AgentSettingSpec& s) {
    AgentSettingSpec out;
    out.key = strict::reqString(j, "key");
    out.label = strict::reqString(j, "label");
    out.description = strict::optString(j, "description");
    out.icon = strict::reqString(j, "icon");
    std::string control = strict::reqString(j, "control");
    // A control such as "slider" ends the decoding with: key "control": unknown control "slider".
    // There is no fallback to menu here, unlike in rawValue.
    auto kind = controlKindFrom(control);
    if (!kind) throw DecodeError("key \"control\": unknown control \"" + control + "\"");
    out.control = *kind;
    out.defaultValue = strict::reqString(j, "defaultValue");
    // The lookup reports an absent list as a null pointer, which is turned into an error because
    // options are required. An empty array is accepted and gives a spec with no choices.
    const Json* options = strict::optArray(j, "options");
    if (!options) throw DecodeError("key \"options\": missing");
    // The label passed along carries the zero-based position, so the third option is named key
    // "options"[2] and a bad entry can be found in a long list.
    for (size_t i = 0; i < options->size(); ++i) {
        out.options.push_back(strict::decodeAs((*options)[i], "key \"options\"[" + std::to_string(i) + "]",
                                               [](const Json& o) { return o.get<AgentSettingOption>(); }));
    }
    out.showInComposer = strict::reqBool(j, "showInComposer");
    s = std::move(out);
}

namespace AgentCapabilityCatalog {

namespace {

using Caps = std::vector<AgentCapability>;
using Opts = std::vector<AgentSettingOption>;

// composerAction defaults to false, so a table entry becomes a composer button only by passing
// true as its last argument; in the tables below just the image_gen entries do.
AgentCapability cap(std::string id, std::string label, std::string icon, std::string description,
                    bool composerAction = false) {
    return AgentCapability{std::move(id), std::move(label), std::move(icon), std::move(description),
                           composerAction};
}

// The parameter order differs from the struct's field order: icon and description come after
// showInComposer. Fields are therefore set by name, and call sites must follow this signature,
// since swapping two of the string arguments would compile. Passing nullopt as description leaves
// that key out of both JSON shapes.
AgentSettingSpec spec(std::string key, std::string label, ControlKind control, std::string defaultValue,
                      bool showInComposer, std::string icon, std::optional<std::string> description,
                      Opts options) {
    AgentSettingSpec s;
    s.key = std::move(key);
    s.label = std::move(label);
    s.description = std::move(description);
    s.icon = std::move(icon);
    s.control = control;
    s.defaultValue = std::move(defaultValue);
    s.options = std::move(options);
    s.showInComposer = showInComposer;
    return s;
}

// Leaves the hint unset, so no option built by this catalog has a "hint" key in either JSON shape.
AgentSettingOption opt(std::string value, std::string label) {
    return AgentSettingOption{std::move(value), std::move(label), std::nullopt};
}

// Picks the kinds whose workspace badge depends on the caller's flag. None of them has a workspace
// entry in fixedCapabilities; listing one that does, such as codex, would make capabilities()
// return the badge twice.
bool hasOptionalWorkspaceBadge(AgentKind kind) {
    switch (kind) {
    case AgentKind::opencode:
    case AgentKind::cursor:
    case AgentKind::geminiCLI:
    case AgentKind::aider:
    case AgentKind::goose:
    case AgentKind::copilotCLI:
    case AgentKind::amp:
    case AgentKind::qwenCode:
    case AgentKind::kimiCLI:
    case AgentKind::droid:
    case AgentKind::openhands:
    case AgentKind::windsurf:
    case AgentKind::kiro:
    case AgentKind::zed:
    case AgentKind::cline:
    case AgentKind::customAgent:
        return true;
    // A kind not listed above, including one added later, ignores supportsWorkspaces.
    default:
        return false;
    }
}

// The order of entries is the order callers receive. An id keeps its meaning across kinds less
// strictly than it keeps its spelling: "thinking" has the icon sparkles for gemini and brain for
// gpt, and "sandbox" is labelled as an approval step for pylonNative, so label and icon have to be
// taken from the kind's own entry.
Caps fixedCapabilities(AgentKind kind) {
    switch (kind) {
    case AgentKind::antigravity:
        return {cap("image_gen", "生图", "wand.and.stars", "调用内置图片生成工具创作并回传高清图像", true),
                cap("vision", "识图", "eye", "支持上传图片进行视觉理解与分析"),
                cap("workspace", "工作区", "folder", "读写本机项目代码并执行终端任务"),
                cap("plan_mode", "规划模式", "map", "支持 Plan / Accept Edits / Auto 执行模式"),
                cap("browser", "浏览器", "safari", "自动化网页预览与交互"),
                cap("web_search", "联网搜索", "globe", "实时检索网络资料"),
                cap("mcp", "MCP 工具", "puzzlepiece.extension", "调用已安装的 MCP 服务与技能"),
                cap("sandbox", "终端沙箱", "shield", "支持沙箱隔离运行终端命令")};
    case AgentKind::gemini:
        return {
            cap("image_gen", "生图", "wand.and.stars", "直接按描述与比例生成图片并在对话内预览保存", true),
            cap("vision", "识图", "eye", "多模态视觉识别图片与文档"),
            cap("web_search", "联网搜索", "globe", "实时 Google / Web 搜索增强回答"),
            cap("thinking", "深度思考", "sparkles", "支持 Low 到 Max 多档推理深度")};
    case AgentKind::codex:
        return {cap("workspace", "工作区", "folder", "代码编辑、构建与测试执行"),
                cap("vision", "识图", "eye", "原生 --image 多模态视觉输入"),
                cap("web_search", "联网搜索", "globe", "实时 Web Search 请求"),
                cap("sandbox", "沙箱策略", "shield.lefthalf.filled", "只读 / 工作区可写 / 完全权限三档切换"),
                cap("worktree", "Worktree", "arrow.triangle.branch", "在独立 Git Worktree 隔离改动"),
                cap("mcp", "MCP 插件", "puzzlepiece.extension", "支持 ChatGPT/Codex 本地插件与 MCP"),
                cap("code_review", "代码审查", "checkmark.seal", "支持项目差异与代码审查")};
    case AgentKind::gpt:
        return {cap("image_gen", "生图", "wand.and.stars", "生成配图、海报或 UI 草图并自动回传", true),
                cap("vision", "识图", "eye", "原生视觉识图分析"),
                cap("web_search", "联网搜索", "globe", "实时联网检索最新信息"),
                cap("thinking", "推理深度", "brain", "支持 Low 到 Ultra 七档推理强度")};
    case AgentKind::hermes:
        return {cap("image_gen", "生图", "wand.and.stars", "调用生图工具/模型生成图像并回传显示", true),
                cap("vision", "识图", "eye", "通过 --image 传入图片进行分析"),
                cap("workspace", "工作区", "folder", "在指定目录运行多步工具"),
                cap("web_search", "联网搜索", "globe", "内置 Web 工具集"),
                cap("browser", "浏览器", "safari", "无头/真实浏览器工具集"),
                cap("skills", "技能集", "wrench.and.screwdriver", "按需切换 Toolsets 组合")};
    case AgentKind::claudeCode:
        return {cap("workspace", "工作区", "folder", "工程级代码理解、编辑与命令行执行"),
                cap("vision", "识图", "eye", "多模态图片与截图解析"),
                cap("thinking", "扩展思考", "sun.max", "Anthropic 原生 Thinking 思考流"),
                cap("plan_mode", "权限/规划", "map", "支持 Plan / Accept Edits / Bypass 模式"),
                cap("mcp", "MCP 工具", "puzzlepiece.extension", "连接本地 Claude MCP 服务")};
    case AgentKind::claudeAI:
        return {cap("vision", "识图", "eye", "多模态截图、图表与照片解析"),
                cap("thinking", "扩展思考", "sun.max", "支持深度推理输出")};
    case AgentKind::pylonNative:
        return {cap("workspace", "工作区", "folder", "原生读写/Patch/ripgrep/Git 与受控终端"),
                cap("thinking", "深度思考", "brain", "兼容推理链与扩展思考流"),
                cap("mcp", "MCP 工具", "puzzlepiece.extension", "自动调用所有已挂载 stdio/HTTP MCP 工具"),
                cap("sandbox", "高风险审批", "checkmark.shield",
                    "删文件/跨区写/危险命令/commit/非GET 自动推手机端审批"),
                cap("code_review", "Git Diff", "arrow.triangle.pull", "自动关联工作区 Diff 与空间群聊")};
    // Only streaming is fixed here; with supportsWorkspaces true, capabilities() returns workspace
    // followed by streaming.
    case AgentKind::customAgent:
        return {cap("streaming", "流式输出", "waveform", "实时命令/接口输出")};
    case AgentKind::customAI:
        return {cap("vision", "识图", "eye", "支持多模态模型时可解析图片"),
                cap("streaming", "流式输出", "waveform", "OpenAI 兼容 SSE 实时流")};
    // A newly added kind lands here and gets the tools and mcp badges until it has a case of its
    // own.
    default: // opencode and the generic command-line kinds
        return {cap("tools", "终端工具", "terminal", "本地编程与自动化工具链"),
                cap("mcp", "MCP 工具", "puzzlepiece.extension", "支持 MCP 工具扩展")};
    }
}

// Shared by antigravity, gemini, gpt and hermes, whose image_aspect_ratio specs all default to
// "auto"; that entry has to stay for the default to remain a valid choice.
Opts aspectRatioOptions() {
    return {opt("auto", "自动"),      opt("1:1", "1:1 方图"), opt("16:9", "16:9 横屏"),
            opt("9:16", "9:16 竖屏"), opt("4:3", "4:3 标准"), opt("3:4", "3:4 竖版")};
}

// Shared by antigravity and gemini, so a level added for one appears for the other as well.
Opts effortSixOptions() {
    return {opt("default", "跟随默认"), opt("low", "Low · 快速"),     opt("medium", "Medium · 均衡"),
            opt("high", "High · 深度"), opt("xhigh", "XHigh · 极深"), opt("max", "Max · 极限")};
}

// Shared by codex and gpt. It has the values of effortSixOptions plus "ultra", with different
// labels.
Opts reasoningSevenOptions() {
    return {opt("default", "跟随本机配置"), opt("low", "Low"), opt("medium", "Medium"), opt("high", "High"),
            opt("xhigh", "XHigh"),          opt("max", "Max"), opt("ultra", "Ultra")};
}

// Shared by claudeCode and claudeAI. There is no "xhigh" here: the list goes from high straight to
// max.
Opts claudeEffortOptions() {
    return {opt("default", "跟随默认"), opt("low", "Low"), opt("medium", "Medium"), opt("high", "High"),
            opt("max", "Max")};
}

// The values are the texts "false" and "true", not JSON booleans, because option values and
// defaultValue are strings. Used for the toggles that default to "false", so the default comes
// first.
Opts offOnOptions() {
    return {opt("false", "关闭"), opt("true", "开启")};
}
// Same two values in reverse order, for the toggles that default to "true".
Opts onOffOptions() {
    return {opt("true", "开启"), opt("false", "关闭")};
}

// Starts with "auto", so the list is never empty and the provider spec's default is present
// whatever the configuration holds. Two configured providers a and b give auto, a, b, with each
// name serving as both value and label.
Opts hermesProviderOptions() {
    Opts options{opt("auto", "自动路由 (auto)")};
    auto config = LocalAgentScanner::readHermesConfig(Paths::homeDirectory() / ".hermes");
    for (const auto& name : config.providers)
        options.push_back(opt(name, name));
    return options;
}

// Order and content follow the preset array, so a preset added there shows up here by itself. The
// provider_preset spec defaults to "openai", which must stay the raw value of one of the presets.
Opts nativePresetOptions() {
    Opts options;
    for (ZervaNativeProviderPreset preset : kAllZervaNativeProviderPresets)
        options.push_back(opt(std::string(rawValue(preset)), std::string(label(preset))));
    return options;
}

constexpr auto kMenu = ControlKind::menu;
constexpr auto kSegmented = ControlKind::segmented;
constexpr auto kToggle = ControlKind::toggle;

} // namespace

std::vector<AgentCapability> capabilities(AgentKind kind, bool supportsWorkspaces) {
    Caps caps = fixedCapabilities(kind);
    // Both conditions are needed. claudeCode keeps its fixed workspace badge even when the flag is
    // false, and claudeAI gains none when it is true.
    if (hasOptionalWorkspaceBadge(kind) && supportsWorkspaces) {
        std::string description =
            kind == AgentKind::customAgent ? "在工作目录执行脚本" : "读写代码仓库并执行命令";
        // Inserted at the front, ahead of the fixed badges: opencode yields workspace, tools, mcp
        // with the flag set and tools, mcp without it.
        caps.insert(caps.begin(), cap("workspace", "工作区", "folder", std::move(description)));
    }
    return caps;
}

// Each default is typed separately from its option list, so when editing either, check that the
// default still occurs among the values. The key for thinking effort varies by kind: "effort" for
// most that have it, "reasoning_effort" for codex and gpt, "reasoning" for hermes; code that reads
// a chosen value must use the kind's own key.
std::vector<AgentSettingSpec> settingsSchema(AgentKind kind) {
    switch (kind) {
    case AgentKind::antigravity:
        return {spec("effort", "推理强度", kMenu, "default", true, "gauge.with.dots.needle.67percent",
                     "对应 agy --effort 参数", effortSixOptions()),
                spec("mode", "执行模式", kSegmented, "auto", true, "slider.horizontal.3",
                     "对应 agy --mode（自动 / 自动改文件 / 仅规划）",
                     {opt("auto", "自动"), opt("accept-edits", "改文件"), opt("plan", "仅规划")}),
                spec("sandbox", "终端沙箱隔离", kToggle, "false", false, "shield",
                     "对应 agy --sandbox，限制高风险终端操作", offOnOptions()),
                spec("image_aspect_ratio", "默认生图比例", kMenu, "auto", false, "aspectratio", std::nullopt,
                     aspectRatioOptions())};
    case AgentKind::gemini:
        return {spec("effort", "思考深度", kMenu, "default", true, "sparkles",
                     "对应 Gemini 推理投入（--effort）", effortSixOptions()),
                spec("web_search", "联网搜索", kToggle, "true", true, "globe", "允许在对话中联网查询实时资料",
                     onOffOptions()),
                spec("image_aspect_ratio", "默认生图比例", kMenu, "auto", false, "aspectratio",
                     "Gemini 生图卡片的默认画幅比例", aspectRatioOptions())};
    case AgentKind::codex:
        return {spec("reasoning_effort", "推理强度", kMenu, "default", true,
                     "gauge.with.dots.needle.67percent", "对应 Codex model_reasoning_effort",
                     reasoningSevenOptions()),
                spec("sandbox", "沙箱权限策略", kSegmented, "danger-full-access", true,
                     "shield.lefthalf.filled", "对应 codex -s / --sandbox",
                     {opt("danger-full-access", "完全权限"), opt("workspace-write", "工作区可写"),
                      opt("read-only", "只读")}),
                spec("web_search", "实时联网搜索", kToggle, "true", true, "globe",
                     "对应 --enable web_search_request", onOffOptions()),
                spec("worktree", "独立 Git Worktree", kToggle, "false", false, "arrow.triangle.branch",
                     "新建会话时自动开启 --worktree 隔离分支", offOnOptions())};
    case AgentKind::gpt:
        return {spec("reasoning_effort", "推理强度", kMenu, "default", true, "brain",
                     "对应 OpenAI / GPT 推理深度", reasoningSevenOptions()),
                spec("web_search", "联网搜索", kToggle, "true", true, "globe", "允许搜索实时网络信息",
                     onOffOptions()),
                spec("image_aspect_ratio", "默认生图比例", kMenu, "auto", false, "aspectratio", std::nullopt,
                     aspectRatioOptions())};
    // The one branch that reads configuration from disk, through hermesProviderOptions. Its
    // reasoning list is written inline because it adds "none" and "minimal" to the seven shared
    // values. In toolsets, "web,browser" is a single choice whose value contains a comma, not two
    // choices.
    case AgentKind::hermes:
        return {spec("reasoning", "推理强度", kMenu, "default", true, "brain", "对应 hermes --reasoning 档位",
                     {opt("default", "跟随配置默认"), opt("none", "None · 关闭"),
                      opt("minimal", "Minimal · 极简"), opt("low", "Low"), opt("medium", "Medium"),
                      opt("high", "High"), opt("xhigh", "XHigh"), opt("max", "Max"), opt("ultra", "Ultra")}),
                spec("toolsets", "工具集 (-t)", kMenu, "default", true, "wrench.and.screwdriver",
                     "对应 hermes -t toolsets",
                     {opt("default", "全部工具集"), opt("chat", "仅纯对话 (chat)"),
                      opt("web,browser", "联网与浏览器"), opt("terminal,files", "终端与文件")}),
                spec("provider", "推理通道 (--provider)", kMenu, "auto", false, "network",
                     "切换 ~/.hermes/config.yaml 中配置的服务商", hermesProviderOptions()),
                spec("safe_mode", "安全模式 (--safe-mode)", kToggle, "false", false, "shield",
                     "开启后屏蔽危险命令执行", offOnOptions()),
                spec("image_aspect_ratio", "默认生图比例", kMenu, "auto", false, "aspectratio", std::nullopt,
                     aspectRatioOptions())};
    case AgentKind::opencode:
        return {spec("agent_mode", "执行模式", kSegmented, "build", true, "terminal",
                     "切换 OpenCode Build / Plan 模式",
                     {opt("build", "Build 构建"), opt("plan", "Plan 规划")})};
    // In permission_mode, "default" is one of the selectable modes while the preselected one is
    // "bypassPermissions"; in effort and max_turns, "default" is itself the preselected value.
    case AgentKind::claudeCode:
        return {spec("permission_mode", "权限模式", kSegmented, "bypassPermissions", true, "lock.shield",
                     "对应 Claude Code --permission-mode",
                     {opt("bypassPermissions", "自动放行"), opt("acceptEdits", "改文件"),
                      opt("plan", "仅规划"), opt("default", "标准")}),
                spec("effort", "思考深度", kMenu, "default", true, "sun.max", "对应 Claude --effort 档位",
                     claudeEffortOptions()),
                spec("max_turns", "单轮最大步数", kMenu, "default", false, "number.circle",
                     "对应 --max-turns 限制工具调用步数",
                     {opt("default", "不限制"), opt("10", "10 步"), opt("25", "25 步"), opt("50", "50 步")})};
    case AgentKind::claudeAI:
        return {spec("effort", "思考深度", kMenu, "default", true, "sun.max", "控制 Claude 推理与回答详细度",
                     claudeEffortOptions())};
    // max_steps has no "default" entry, unlike max_turns of claudeCode: its default is the
    // concrete "16". The effort list is inline since it stops at high.
    case AgentKind::pylonNative:
        return {
            spec("provider_preset", "模型厂商通道", kMenu, "openai", false, "network",
                 "直连官方标准 API 或本地 Ollama / Apple MLX", nativePresetOptions()),
            spec("effort", "推理深度", kMenu, "default", true, "brain", std::nullopt,
                 {opt("default", "默认"), opt("low", "Low"), opt("medium", "Medium"), opt("high", "High")}),
            spec("max_steps", "单轮最大步数", kMenu, "16", false, "number.circle", std::nullopt,
                 {opt("8", "8 步"), opt("16", "16 步"), opt("24", "24 步"), opt("32", "32 步")})};
    // opencode does not reach this branch, although it shares the default badges in
    // fixedCapabilities. Numbers are kept as text, so a chosen temperature matches an option only
    // in the same spelling: "0.0" is listed, "0" is not.
    default: // the generic command-line kinds, customAgent and customAI
        return {
            spec("temperature", "采样温度", kMenu, "default", true, "thermometer.medium",
                 "控制回复创造力（0.0 严谨 – 1.0 发散）",
                 {opt("default", "模型默认"), opt("0.0", "0.0 · 精确确定"), opt("0.3", "0.3 · 严谨"),
                  opt("0.7", "0.7 · 均衡"), opt("1.0", "1.0 · 创意")}),
            spec("max_tokens", "最大输出 Token", kMenu, "default", false, "text.word.spacing", std::nullopt,
                 {opt("default", "不限制"), opt("2048", "2048"), opt("4096", "4096"), opt("8192", "8192")})};
    }
}

} // namespace AgentCapabilityCatalog

} // namespace zerva
