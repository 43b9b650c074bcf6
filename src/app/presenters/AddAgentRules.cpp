/*
 * Holds the decisions behind adding an agent as free functions that keep no state between calls.
 * For templates, they filter manifests and pair each with a configured agent; for the custom form,
 * changeMode adjusts the fields, canSubmit checks them and customCall turns them into arguments,
 * in that order, since customCall checks nothing itself. For an import, importRefusal goes from
 * cheap checks to costly ones: size, raw control characters, nesting depth, decoded strings and
 * last the id. Text that is not valid JSON passes it, leaving the syntax error to the manifest
 * decoder.
 */
#include "app/presenters/AddAgentRules.hpp"

#include "platform/Json.hpp"
#include "platform/Text.hpp"

#include <QVariantMap>
#include <algorithm>
#include <utility>

namespace zerva::AddAgentRules {
namespace {

std::string trimmed(const QString& text) {
    return text.trimmed().toStdString();
}

bool isControl(char32_t c) {
    // Tab, line feed and carriage return are layout, not control.
    if (c == U'\t' || c == U'\n' || c == U'\r') return false;
    // Covers the C0 range, DEL and the C1 range: U+0085 counts as control, while U+00A0, the
    // no-break space, does not.
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

// Works on code points because UTF-8 continuation bytes overlap the C1 range: "À" is the bytes C3
// 80, and a check byte by byte would take the 80 for a control character.
bool hasControl(std::string_view text) {
    const std::u32string points = Text::codepoints(text);
    return std::any_of(points.begin(), points.end(), isControl);
}

// Keys and string values at every level; the parser bounds the depth.
bool holdsControl(const Json& value) {
    if (value.is_string()) return hasControl(value.get_ref<const std::string&>());
    if (value.is_object()) {
        for (const auto& [key, item] : value.items())
            if (hasControl(key) || holdsControl(item)) return true;
        return false;
    }
    if (value.is_array())
        return std::any_of(value.begin(), value.end(), [](const Json& item) { return holdsControl(item); });
    // Numbers, booleans and null carry no text, so they cannot hold a control character.
    return false;
}

} // namespace

std::optional<AgentKind> matchedKind(std::string_view manifestID) {
    // Several keys may lead to one kind, as "gemini" and "gemini-cli" do. The views point at
    // string literals, so the static table never outlives its text.
    static const std::vector<std::pair<std::string_view, AgentKind>> table = {
        {"claude-code", AgentKind::claudeCode}, {"claude", AgentKind::claudeCode},
        {"codex", AgentKind::codex},            {"antigravity", AgentKind::antigravity},
        {"gemini-cli", AgentKind::geminiCLI},   {"gemini", AgentKind::geminiCLI},
        {"cursor", AgentKind::cursor},          {"opencode", AgentKind::opencode},
        {"aider", AgentKind::aider},            {"goose", AgentKind::goose},
        {"copilot-cli", AgentKind::copilotCLI}, {"copilot", AgentKind::copilotCLI},
        {"amp", AgentKind::amp},                {"qwen-code", AgentKind::qwenCode},
        {"qwen", AgentKind::qwenCode},          {"kimi-cli", AgentKind::kimiCLI},
        {"kimi", AgentKind::kimiCLI},           {"droid", AgentKind::droid},
        {"openhands", AgentKind::openhands},    {"windsurf", AgentKind::windsurf},
        {"kiro", AgentKind::kiro},              {"zed", AgentKind::zed},
        {"cline", AgentKind::cline},            {"hermes", AgentKind::hermes},
    };
    const std::string id = Text::lowercase(manifestID);
    for (const auto& [key, kind] : table)
        if (id == key) return kind;
    return std::nullopt;
}

bool passesFilter(const AgentAdapterManifest& manifest, const QString& filter) {
    const QString query = filter.trimmed().toLower();
    if (query.isEmpty()) return true;
    // The braced list holds copies of the three strings for as long as the loop runs, so the
    // references stay valid.
    for (const std::string& field : {manifest.name, manifest.id, manifest.tagline})
        if (QString::fromStdString(field).toLower().contains(query)) return true;
    return QString::fromUtf8(rawValue(manifest.driver).data(), rawValue(manifest.driver).size()).contains(query);
}

// The order of the agents decides before the kind of match: an earlier agent that matches by
// manifestID wins over a later one whose own id matches. The pointer goes into the caller's vector
// and is valid only until that vector changes.
const AgentProfile* configuredAgent(const std::vector<AgentProfile>& agents, const AgentAdapterManifest& manifest) {
    for (const AgentProfile& agent : agents) {
        if (Text::equalsIgnoringCase(agent.id, manifest.id)) return &agent;
        if (agent.manifestID && Text::equalsIgnoringCase(*agent.manifestID, manifest.id)) return &agent;
    }
    return nullptr;
}

// Quotes are ordinary characters here: -m "a b" becomes three words, -m, "a and b", with the
// quotes kept.
std::vector<std::string> splitWords(const QString& text) {
    std::vector<std::string> words;
    QString word;
    for (QChar c : text) {
        if (c.isSpace()) {
            if (!word.isEmpty()) words.push_back(word.toStdString());
            word.clear();
        } else {
            word.append(c);
        }
    }
    // No white space closes the last word, so it has to be added after the loop.
    if (!word.isEmpty()) words.push_back(word.toStdString());
    return words;
}

// Keys are compared after trimming, so "PATH " and "PATH" are one variable. An empty value is
// kept, and the map sorts by key, so the order of the rows is lost.
std::map<std::string, std::string> environment(const std::vector<EnvRow>& rows) {
    std::map<std::string, std::string> env;
    for (const EnvRow& row : rows)
        if (std::string key = trimmed(row.key); !key.empty()) env[key] = row.value.toStdString();
    return env;
}

QVariantList rowsForQml(const std::vector<EnvRow>& rows) {
    QVariantList list;
    for (const EnvRow& row : rows) list << QVariantMap{{"id", row.id}, {"key", row.key}, {"value", row.value}};
    return list;
}

// The flag picks the column: true writes the key, false the value. An id that no row has changes
// nothing.
void setRowField(std::vector<EnvRow>& rows, const QString& id, bool key, const QString& text) {
    for (EnvRow& row : rows)
        if (row.id == id) (key ? row.key : row.value) = text;
}

const std::vector<ProtocolChoice>& protocols() {
    static const std::vector<ProtocolChoice> choices = {
        {AgentAdapterMode::acpJSONRPC, "ACP 标准协议 (acp-jsonrpc)"},
        {AgentAdapterMode::genericAgentCLI, "标准 CLI 参数模板 (cli-stream)"},
        {AgentAdapterMode::customCommand, "通用 Shell 命令 (pty-generic)"},
        {AgentAdapterMode::openAICompatible, "OpenAI 兼容 API (/v1)"},
    };
    return choices;
}

// Only a template that is empty, or still the ACP default when going to the CLI, is replaced; text
// the user typed survives. From "acp", choosing the CLI gives "-p {{prompt}} --model {{model}}",
// and going back to ACP keeps that, because it is no longer empty.
void changeMode(CustomForm& form, AgentAdapterMode mode) {
    form.mode = mode;
    switch (mode) {
    case AgentAdapterMode::acpJSONRPC:
        if (form.argsTemplateText.isEmpty()) form.argsTemplateText = QStringLiteral("acp");
        break;
    case AgentAdapterMode::genericAgentCLI:
        if (form.argsTemplateText.isEmpty() || form.argsTemplateText == QLatin1String("acp"))
            form.argsTemplateText = QStringLiteral("-p {{prompt}} --model {{model}}");
        break;
    case AgentAdapterMode::openAICompatible:
        form.supportsWorkspaces = false;
        break;
    default:
        break;
    }
}

bool canSubmit(const CustomForm& form) {
    if (form.name.trimmed().isEmpty()) return false;
    switch (form.mode) {
    case AgentAdapterMode::customCommand:
        return !form.commandTemplate.trimmed().isEmpty() || !form.binaryPath.trimmed().isEmpty();
    case AgentAdapterMode::openAICompatible:
        return !form.endpointURL.trimmed().isEmpty();
    // ACP and the CLI template both start a program, so the command path is what they need.
    default:
        return !form.binaryPath.trimmed().isEmpty();
    }
}

// Expects a form that canSubmit accepted. Only the name is trimmed; the path, endpoint, key,
// command and model go out as typed.
CustomAgentCall customCall(const CustomForm& form) {
    CustomAgentCall call;
    call.name = trimmed(form.name);
    call.kind = form.supportsWorkspaces ? AgentKind::customAgent : AgentKind::customAI;
    call.mode = form.mode;
    call.binaryPath = form.binaryPath.toStdString();
    // For the other modes a blank template still gives a list, though an empty one, which differs
    // from the absent list of the shell and OpenAI modes.
    if (form.mode != AgentAdapterMode::customCommand && form.mode != AgentAdapterMode::openAICompatible)
        call.argsTemplate = splitWords(form.argsTemplateText);
    if (std::map<std::string, std::string> env = environment(form.envPairs); !env.empty()) call.env = std::move(env);
    call.endpoint = form.endpointURL.toStdString();
    call.apiKey = form.apiKey.toStdString();
    call.command = form.commandTemplate.toStdString();
    call.model = form.defaultModel.toStdString();
    return call;
}

QString sampleManifest() {
    return QStringLiteral("{\n"
                          "  \"id\": \"custom-acp-agent\",\n"
                          "  \"name\": \"My Local ACP Agent\",\n"
                          "  \"tagline\": \"标准 ACP (JSON-RPC stdio) 本地编码代理\",\n"
                          "  \"driver\": \"acp-jsonrpc\",\n"
                          "  \"binaries\": [\"my-agent\"],\n"
                          "  \"versionArgs\": [\"--version\"],\n"
                          "  \"acpCommandArgs\": [\"acp\"],\n"
                          "  \"argsTemplate\": [\"-p\", \"{{prompt}}\", \"--model\", \"{{model}}\"],\n"
                          "  \"streamFormat\": \"acp-jsonrpc\",\n"
                          "  \"defaultModels\": [\"default\"],\n"
                          "  \"env\": {},\n"
                          "  \"supportsWorkspaces\": true,\n"
                          "  \"source\": \"user\"\n"
                          "}");
}

QString tooLargeRefusal() {
    return QStringLiteral("清单超过 1 MiB，无法导入");
}

std::optional<QString> importRefusal(const QString& text) {
    // The limit counts UTF-8 bytes, not QString units: 400,000 Chinese characters are 400,000
    // units but 1,200,000 bytes, and are refused.
    const QByteArray bytes = text.toUtf8();
    if (bytes.size() > kMaxManifestBytes) return tooLargeRefusal();
    if (hasControl(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()))))
        return QStringLiteral("清单含有控制字符，无法导入");
    const loose::ParseOutcome parsed = loose::parseChecked(std::string_view(bytes.constData(), bytes.size()));
    if (parsed.tooDeep)
        return QStringLiteral("清单嵌套超过 %1 层，无法导入").arg(kMaxJsonDepth);
    // Escaped control characters ("\u0007") decode into names and paths just the same.
    if (parsed.value && holdsControl(*parsed.value)) return QStringLiteral("清单含有控制字符，无法导入");
    // The id names the manifest's file: one that reads as a path is refused rather than rewritten.
    if (parsed.value && parsed.value->is_object()) {
        // An id that is absent reads as empty and passes here, since neither path check matches an
        // empty string.
        const std::string id = Text::trim(loose::string(*parsed.value, "id").value_or(""));
        // "." and ".." are refused, while "a..b" and ".x" pass because they hold something besides
        // dots.
        const bool onlyDots = !id.empty() && id.find_first_not_of('.') == std::string::npos;
        if (onlyDots || id.find('/') != std::string::npos || id.find('\\') != std::string::npos)
            return QStringLiteral("清单的 id 不能是路径（不能含 / 或 \\，也不能只由点组成）");
    }
    return std::nullopt;
}

} // namespace zerva::AddAgentRules
