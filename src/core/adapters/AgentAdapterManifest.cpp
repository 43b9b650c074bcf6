/*
 * Turns an agent's manifest into the argument list of a turn, an AgentProfile and two JSON forms.
 * The driver kind chooses the profile's mode and which arguments the profile carries. to_json()
 * and from_json() are a pair sharing camelCase keys, while jsonDict() writes snake_case keys and a
 * readable driver label that from_json() does not accept. In JSON the driver travels as its raw
 * string, so rawValue() and agentDriverKindFrom() have to stay inverse to each other.
 */
#include "core/adapters/AgentAdapterManifest.hpp"

#include "platform/Text.hpp"

namespace zerva {

std::string_view rawValue(AgentDriverKind kind) {
    switch (kind) {
    case AgentDriverKind::cliStream:
        return "cli-stream";
    case AgentDriverKind::acpJSONRPC:
        return "acp-jsonrpc";
    case AgentDriverKind::ptyGeneric:
        return "pty-generic";
    }
    return "cli-stream";
}

// Searches by comparing rawValue(), so a new kind needs both a case there and an entry in
// kAllAgentDriverKinds. The match is exact: "ACP-JSONRPC" gives nullopt.
std::optional<AgentDriverKind> agentDriverKindFrom(std::string_view raw) {
    for (AgentDriverKind k : kAllAgentDriverKinds)
        if (rawValue(k) == raw) return k;
    return std::nullopt;
}

std::string_view label(AgentDriverKind kind) {
    switch (kind) {
    case AgentDriverKind::cliStream:
        return "公开 CLI 流式驱动 (cli-stream)";
    case AgentDriverKind::acpJSONRPC:
        return "ACP 标准协议 (acp-jsonrpc)";
    case AgentDriverKind::ptyGeneric:
        return "通用命令行驱动 (pty-generic)";
    }
    return "";
}

// Looks at the kind alone, so cliStream always maps to genericAgentCLI here. toAgentProfile() also
// checks the stream format and may pick a more specific mode for the same kind.
AgentAdapterMode adapterMode(AgentDriverKind kind) {
    switch (kind) {
    case AgentDriverKind::cliStream:
        return AgentAdapterMode::genericAgentCLI;
    case AgentDriverKind::acpJSONRPC:
        return AgentAdapterMode::acpJSONRPC;
    case AgentDriverKind::ptyGeneric:
        return AgentAdapterMode::customCommand;
    }
    return AgentAdapterMode::genericAgentCLI;
}

namespace {

// An empty name and "default" in any ASCII case both count as no model chosen; renderArguments()
// then leaves the model flag out.
bool isDefaultModel(std::string_view model) {
    std::string trimmed = Text::trim(model);
    return trimmed.empty() || Text::asciiLower(trimmed) == "default";
}

// Replaces each placeholder of `element` once, left to right; inserted values are not looked at again.
std::string substitute(std::string_view element, std::string_view prompt, std::string_view model,
                       std::string_view cwd, std::string_view sessionID) {
    // At one position the longer prompt form wins, as "{{prompt}}" also contains "{prompt}".
    const std::array<std::pair<std::string_view, std::string_view>, 5> placeholders = {{
        {"{{prompt}}", prompt},
        {"{prompt}", prompt},
        {"{{model}}", model},
        {"{{cwd}}", cwd},
        {"{{session_id}}", sessionID},
    }};
    std::string out;
    out.reserve(element.size() + prompt.size());
    size_t pos = 0;
    while (pos < element.size()) {
        if (element[pos] == '{') {
            bool replaced = false;
            for (const auto& [name, value] : placeholders) {
                // Near the end of the element substr() returns a shorter piece, which simply fails
                // to match; pos is below size() here, so it can't throw.
                if (element.substr(pos, name.size()) == name) {
                    out.append(value);
                    pos += name.size();
                    replaced = true;
                    break;
                }
            }
            if (replaced) continue;
        }
        // A brace that starts no placeholder is copied like any other character, and the search
        // resumes one position later. With cwd "/w", "{{{cwd}}" copies the first brace, matches at
        // the second and gives "{/w".
        out.push_back(element[pos++]);
    }
    return out;
}

// Strips only blanks and tabs, so line breaks at either end stay. For " a\t" begin and end are
// both 1, and one character is kept.
std::string trimBlanksAndTabs(std::string_view s) {
    size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return "";
    size_t end = s.find_last_not_of(" \t");
    return std::string(s.substr(begin, end - begin + 1));
}

void putStrings(Json& j, const char* key, const std::vector<std::string>& v) {
    j[key] = v;
}

std::vector<std::string> reqStrings(const Json& j, std::string_view key) {
    auto v = strict::optStringArray(j, key);
    // The test is for a missing value, not for an empty list.
    if (!v) throw DecodeError("key \"" + std::string(key) + "\": missing");
    return std::move(*v);
}

} // namespace

std::vector<std::string>
AgentAdapterManifest::renderArguments(std::string_view prompt, std::string_view model, std::string_view cwd,
                                      const std::optional<std::string>& sessionID) const {
    // An empty session ID counts as a fresh turn. When resuming without a resume template,
    // argsTemplate is used, and a "{{session_id}}" in it is still filled in.
    bool resuming = sessionID && !sessionID->empty();
    const std::vector<std::string>& tmpl =
        resuming && resumeArgsTemplate ? *resumeArgsTemplate : argsTemplate;
    std::string_view session = sessionID ? std::string_view(*sessionID) : std::string_view();
    std::vector<std::string> out;
    out.reserve(tmpl.size());
    bool dropModel = isDefaultModel(model);
    for (size_t i = 0; i < tmpl.size(); ++i) {
        const std::string& e = tmpl[i];
        // Only this exact pair is dropped: {"--model", "{{model}}", "{prompt}"} with model
        // "default" leaves just the prompt. A single element "--model={{model}}" stays and
        // receives the model text as passed in. The bound on i + 1 comes first because the flag
        // may be the last element.
        if (dropModel && (e == "--model" || e == "-m") && i + 1 < tmpl.size() && tmpl[i + 1] == "{{model}}") {
            ++i; // the flag and its placeholder go together
            continue;
        }
        // Each remaining template element becomes exactly one argument, so a prompt with spaces or
        // quotes is not split, and an element that turns out empty still keeps its place.
        out.push_back(substitute(e, prompt, model, cwd, session));
    }
    return out;
}

// Builds a new profile from the manifest and the detection result. `detected` decides both whether
// the profile is enabled and which status note it shows.
AgentProfile AgentAdapterManifest::toAgentProfile(const std::string& binaryPath, bool detected) const {
    AgentProfile p(id, AgentKind::customAgent);
    p.displayName = name;
    p.tagline = tagline;
    p.enabled = detected;
    p.detected = detected;
    p.binaryPath = binaryPath;
    p.version = "";
    p.defaultModel = defaultModels.empty() ? "default" : defaultModels.front();
    p.availableModels = defaultModels;
    switch (driver) {
    case AgentDriverKind::acpJSONRPC:
        p.mode = AgentAdapterMode::acpJSONRPC;
        break;
    case AgentDriverKind::ptyGeneric:
        p.mode = AgentAdapterMode::customCommand;
        break;
    case AgentDriverKind::cliStream:
        // The format names are compared exactly; any other value falls back to the generic mode
        // instead of failing.
        p.mode = streamFormat == "claude-stream-json" ? AgentAdapterMode::claudeStreamJSON
                 : streamFormat == "codex-jsonl"      ? AgentAdapterMode::codexExec
                                                      : AgentAdapterMode::genericAgentCLI;
        break;
    }
    p.endpointURL = "";
    p.apiKey = "";
    if (driver == AgentDriverKind::ptyGeneric) {
        // The program is the detected path, else the first binary name, else the manifest's id.
        // With no path, binaries {"foo"} and arguments {"-p", "{prompt}"}, the template becomes
        // "foo -p {prompt}"; its placeholders are not filled in here. Without arguments, trimming
        // removes the blank left after the program.
        std::string base = !binaryPath.empty() ? binaryPath : !binaries.empty() ? binaries.front() : id;
        p.customCommandTemplate = trimBlanksAndTabs(base + " " + Text::join(argsTemplate, " "));
    }
    p.autoApprove = true;
    p.supportsWorkspaces = supportsWorkspaces;
    p.statusNote = detected ? "已就绪（" + std::string(rawValue(driver)) + "）"
                            : "未检测到 " + (binaries.empty() ? name : binaries.front());
    p.runtimeSettings.clear();
    p.remoteTargets.clear();
    p.activeRemoteTargetID = "local";
    p.manifestID = id;
    // An ACP agent is started with its own command arguments, not with argsTemplate. Only an
    // absent list becomes {"acp"}; a list that is present but empty stays empty.
    if (driver == AgentDriverKind::acpJSONRPC)
        p.customArgsTemplate = acpCommandArgs ? *acpCommandArgs : std::vector<std::string>{"acp"};
    else
        p.customArgsTemplate = argsTemplate;
    p.customEnv = env;
    return p;
}

Json AgentAdapterManifest::jsonDict() const {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["tagline"] = tagline;
    j["driver"] = rawValue(driver);
    j["driver_label"] = label(driver);
    putStrings(j, "binaries", binaries);
    putStrings(j, "version_args", versionArgs);
    putStrings(j, "args_template", argsTemplate);
    // Optional members without a value leave their key out instead of writing null.
    if (resumeArgsTemplate) putStrings(j, "resume_args_template", *resumeArgsTemplate);
    if (acpCommandArgs) putStrings(j, "acp_command_args", *acpCommandArgs);
    j["stream_format"] = streamFormat;
    putStrings(j, "default_models", defaultModels);
    if (authHintCommand) j["auth_hint_command"] = *authHintCommand;
    if (homepageURL) j["homepage_url"] = *homepageURL;
    j["env"] = env;
    j["supports_workspaces"] = supportsWorkspaces;
    j["source"] = source;
    return j;
}

// The keys must match those from_json() reads. Every key it requires is written unconditionally,
// and the optional ones are skipped when unset, which it reads back as unset.
void to_json(Json& j, const AgentAdapterManifest& m) {
    j = Json::object();
    j["id"] = m.id;
    j["name"] = m.name;
    j["tagline"] = m.tagline;
    j["driver"] = rawValue(m.driver);
    putStrings(j, "binaries", m.binaries);
    putStrings(j, "versionArgs", m.versionArgs);
    putStrings(j, "argsTemplate", m.argsTemplate);
    if (m.resumeArgsTemplate) putStrings(j, "resumeArgsTemplate", *m.resumeArgsTemplate);
    if (m.acpCommandArgs) putStrings(j, "acpCommandArgs", *m.acpCommandArgs);
    j["streamFormat"] = m.streamFormat;
    putStrings(j, "defaultModels", m.defaultModels);
    if (m.authHintCommand) j["authHintCommand"] = *m.authHintCommand;
    if (m.homepageURL) j["homepageURL"] = *m.homepageURL;
    j["env"] = m.env;
    j["supportsWorkspaces"] = m.supportsWorkspaces;
    j["source"] = m.source;
}

void from_json(const Json& j, AgentAdapterManifest& m) {
    // Decoding fills a local manifest and moves it into `m` at the very end, so a DecodeError
    // midway leaves the caller's object unchanged.
    AgentAdapterManifest out;
    out.id = strict::reqString(j, "id");
    out.name = strict::reqString(j, "name");
    out.tagline = strict::reqString(j, "tagline");
    std::string driver = strict::reqString(j, "driver");
    auto kind = agentDriverKindFrom(driver);
    // An unknown driver is rejected here, since falling back to some kind would run the agent with
    // the wrong protocol.
    if (!kind) throw DecodeError("key \"driver\": unknown driver " + driver);
    out.driver = *kind;
    out.binaries = reqStrings(j, "binaries");
    out.versionArgs = reqStrings(j, "versionArgs");
    out.argsTemplate = reqStrings(j, "argsTemplate");
    out.resumeArgsTemplate = strict::optStringArray(j, "resumeArgsTemplate");
    out.acpCommandArgs = strict::optStringArray(j, "acpCommandArgs");
    out.streamFormat = strict::reqString(j, "streamFormat");
    out.defaultModels = reqStrings(j, "defaultModels");
    out.authHintCommand = strict::optString(j, "authHintCommand");
    out.homepageURL = strict::optString(j, "homepageURL");
    auto env = strict::optStringMap(j, "env");
    // The key is required even when there are no variables; to_json() writes it in that case too.
    if (!env) throw DecodeError("key \"env\": missing");
    out.env = std::map<std::string, std::string>(env->begin(), env->end());
    out.supportsWorkspaces = strict::reqBool(j, "supportsWorkspaces");
    out.source = strict::reqString(j, "source");
    m = std::move(out);
}

} // namespace zerva
