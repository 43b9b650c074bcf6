/*
 * Merges a fixed table of built-in agent manifests with JSON files from a folder, and imports or
 * deletes such files. Reads run through loadAll, which lays each decodable file over the table by
 * id; manifest() is a search in that result. Imports run through decodeManifest, which checks and
 * normalises the document before importManifest touches the disk. Import and delete both derive
 * the file name from cleanManifestID, so the two must keep using the same rule. The built-in table
 * is the only state held between calls.
 */
#include "core/adapters/AgentManifestRegistry.hpp"

#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <map>

namespace zerva::AgentAdapterManifestRegistry {

namespace {

using Strings = std::vector<std::string>;
using OptStrings = std::optional<Strings>;

// Fills a manifest from positional arguments and sets the values shared by the whole table: the
// version arguments, workspace support and the source. resumeArgs and acpArgs have the same type
// and sit side by side, so swapping them in a row still compiles.
AgentAdapterManifest builtin(std::string id, std::string name, std::string tagline, AgentDriverKind driver,
                             Strings binaries, Strings args, OptStrings resumeArgs, OptStrings acpArgs,
                             std::string streamFormat, Strings models, std::optional<std::string> authHint,
                             std::string homepage) {
    AgentAdapterManifest m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.tagline = std::move(tagline);
    m.driver = driver;
    m.binaries = std::move(binaries);
    m.versionArgs = {"--version"};
    m.argsTemplate = std::move(args);
    m.resumeArgsTemplate = std::move(resumeArgs);
    m.acpCommandArgs = std::move(acpArgs);
    m.streamFormat = std::move(streamFormat);
    m.defaultModels = std::move(models);
    m.authHintCommand = std::move(authHint);
    m.homepageURL = std::move(homepage);
    m.supportsWorkspaces = true;
    m.source = "builtin";
    return m;
}

// Row order matters: loadAll lists the built-ins in this sequence. The {{prompt}}, {{model}} and
// {{session_id}} markers are stored literally; nothing here substitutes them.
std::vector<AgentAdapterManifest> makeBuiltIns() {
    using D = AgentDriverKind;
    // Converts both to an absent argument list and to an absent login hint, so one name serves
    // each optional column.
    const auto none = std::nullopt;
    return {
        builtin("claude-code", "Claude Code", "Anthropic 公开 CLI 工程 Agent（stream-json）", D::cliStream,
                {"claude"},
                {"-p", "{{prompt}}", "--output-format", "stream-json", "--verbose", "--model", "{{model}}"},
                Strings{"-p", "{{prompt}}", "--resume", "{{session_id}}", "--output-format", "stream-json",
                        "--verbose", "--model", "{{model}}"},
                none, "claude-stream-json", {"claude-sonnet-4-5", "claude-opus-4-1"}, "claude auth login",
                "https://docs.anthropic.com/en/docs/claude-code/overview"),
        builtin("codex", "Codex CLI", "OpenAI 公开无头 Codex CLI（exec --json）", D::cliStream, {"codex"},
                {"exec", "--json", "--model", "{{model}}", "{{prompt}}"},
                Strings{"exec", "resume", "{{session_id}}", "--json", "{{prompt}}"}, none, "codex-jsonl",
                {"default"}, "codex login", "https://github.com/openai/codex"),
        builtin("opencode", "OpenCode", "开源多模型终端编码 Agent（支持 ACP / CLI）", D::acpJSONRPC,
                {"opencode"}, {"{{prompt}}"}, none, Strings{"acp"}, "acp-jsonrpc", {"default"}, none,
                "https://opencode.ai"),
        builtin("gemini-cli", "Gemini CLI", "Google 开源终端 Gemini CLI（支持 ACP / 非交互流式）",
                D::cliStream, {"gemini"}, {"-p", "{{prompt}}", "--model", "{{model}}"}, none,
                Strings{"--experimental-acp"}, "plain", {"gemini-2.5-pro", "gemini-2.5-flash"}, "gemini",
                "https://github.com/google-gemini/gemini-cli"),
        builtin("aider", "Aider", "开源 Git 协作编程 CLI Agent", D::cliStream, {"aider"},
                {"--yes-always", "--no-auto-commits", "--model", "{{model}}", "--message", "{{prompt}}"},
                none, none, "plain", {"default", "sonnet", "gpt-4o", "deepseek"}, none, "https://aider.chat"),
        builtin("goose", "Goose", "Block 开源 MCP 原生本地自动化 Agent", D::cliStream, {"goose"},
                {"run", "--text", "{{prompt}}"}, none, Strings{"acp"}, "plain", {"default"}, none,
                "https://block.github.io/goose/"),
        builtin("zed-acp", "Zed ACP Agent", "标准 Agent Client Protocol (JSON-RPC stdio) 接入", D::acpJSONRPC,
                {"zed"}, {"{{prompt}}"}, none, Strings{"acp"}, "acp-jsonrpc", {"default"}, none,
                "https://agentclientprotocol.com"),
        builtin("qwen-code", "Qwen Code", "通义千问开源终端编程 Agent", D::cliStream, {"qwen"},
                {"-p", "{{prompt}}", "--model", "{{model}}"}, none, none, "plain",
                {"qwen3-coder-plus", "default"}, none, "https://github.com/QwenLM/qwen-code"),
        builtin("kimi-cli", "Kimi CLI", "月之暗面 Kimi CLI 终端编程 Agent", D::cliStream, {"kimi"},
                {"-p", "{{prompt}}"}, none, Strings{"--acp"}, "plain", {"kimi-k2", "default"}, none,
                "https://github.com/MoonshotAI/kimi-cli"),
        builtin("cline", "Cline CLI", "Cline 开源自主编程 CLI Agent", D::cliStream, {"cline"},
                {"-y", "{{prompt}}"}, none, none, "plain", {"default"}, none, "https://cline.bot"),
    };
}

// Lets callers pass null to get the POSIX file system; a given one is passed on unchanged.
std::shared_ptr<FileSystem> orDefault(std::shared_ptr<FileSystem> fs) {
    return fs ? std::move(fs) : makePosixFileSystem();
}

// Compares plain ASCII ranges, so the result does not depend on the locale. An empty view or one
// longer than a byte is refused.
bool isIDCharacter(std::string_view g) {
    if (g.size() != 1) return false;
    char c = g[0];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

} // namespace

const std::vector<AgentAdapterManifest>& builtInManifests() {
    static const std::vector<AgentAdapterManifest> all = makeBuiltIns();
    return all;
}

Path defaultManifestsDirectory() {
    return Paths::dataRoot() / "manifests";
}

// Works on UTF-8 bytes: a lead byte outside the allowed set yields one "-" and its continuation
// bytes yield nothing. For example "a/é" with a two-byte é becomes "a--". Slashes are replaced
// too, so the id plus ".json" stays a single name in the folder. Blanks at the ends are not
// trimmed but become "-".
std::string cleanManifestID(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    // One "-" per code point, so a letter with a combining accent keeps its letter.
    for (size_t i = 0; i < id.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(id[i]);
        if ((byte & 0xC0) == 0x80) continue; // inside a code point
        if (isIDCharacter(id.substr(i, 1)))
            out.push_back(id[i]);
        else
            out.push_back('-');
    }
    return out;
}

// Keeps two structures: `order` records where an id first appeared, `byID` holds its latest
// manifest. Replacing a manifest therefore never moves it in the result.
std::vector<AgentAdapterManifest> loadAll(const Path& manifestsDir, std::shared_ptr<FileSystem> fs) {
    fs = orDefault(std::move(fs));
    std::vector<std::string> order;
    std::map<std::string, AgentAdapterManifest> byID;
    for (const auto& m : builtInManifests()) {
        order.push_back(m.id);
        byID.insert_or_assign(m.id, m);
    }
    // When the folder cannot be listed, the result is just the built-ins.
    if (auto names = fs->listDirectory(manifestsDir)) {
        // listDirectory sorts by name in byte order, which is code-point order for UTF-8 names.
        for (const std::string& name : *names) {
            if (Text::asciiLower(Path(name).extension().string()) != ".json") continue;
            auto bytes = fs->readFile(manifestsDir / name);
            if (!bytes) continue;
            auto json = loose::parse(*bytes);
            if (!json) continue;
            AgentAdapterManifest m;
            try {
                m = json->get<AgentAdapterManifest>();
            } catch (const DecodeError&) {
                continue;
            } catch (const Json::exception&) {
                continue;
            }
            // A file cannot pass itself off as built-in; other values, such as the "imported"
            // written by decodeManifest, are kept.
            if (m.source == "builtin" || m.source.empty()) m.source = "user";
            // Must run before the insert below, which would make the id look known. A file with id
            // "codex" adds no second entry, while a new id is appended once even if two files
            // carry it. The id comes from the document, not from the file name.
            if (!byID.count(m.id)) order.push_back(m.id);
            // Copied out first, because the manifest that holds the id is moved in the same call.
            std::string id = m.id;
            byID.insert_or_assign(std::move(id), std::move(m));
        }
    }
    std::vector<AgentAdapterManifest> out;
    out.reserve(order.size());
    for (const auto& id : order)
        out.push_back(byID.at(id));
    return out;
}

// Exact, case-sensitive match on the merged list, so a user file wins over the built-in of the
// same id. Every lookup reads the folder again.
std::optional<AgentAdapterManifest> manifest(std::string_view id, const Path& manifestsDir,
                                             std::shared_ptr<FileSystem> fs) {
    for (auto& m : loadAll(manifestsDir, std::move(fs)))
        if (m.id == id) return std::move(m);
    return std::nullopt;
}

ManifestImport decodeManifest(std::string_view bytes) {
    auto json = loose::parse(bytes);
    if (!json) return ManifestError{ManifestError::Kind::undecodable, "The manifest is not valid JSON."};
    AgentAdapterManifest m;
    try {
        m = strict::decodeAs(*json, "manifest", [](const Json& j) { return j.get<AgentAdapterManifest>(); });
    } catch (const DecodeError& e) {
        return ManifestError{ManifestError::Kind::undecodable, e.description()};
    }
    // Trimming has to come first: " my agent " gives "my-agent", whereas cleaning first would turn
    // the outer blanks into dashes. The emptiness check below sees the cleaned id, so an id of one
    // disallowed character passes as "-".
    m.id = cleanManifestID(Text::trim(m.id));
    if (m.id.empty() || Text::isBlank(m.name))
        return ManifestError{ManifestError::Kind::missingIdOrName, "Manifest 缺少有效的 id 或 name"};
    // Overrides whatever source the document claims.
    m.source = "imported";
    return m;
}

// Decoding comes before any disk access, so a refused document does not even create the folder.
// Importing a built-in id such as "codex" writes codex.json, which replaces that built-in from the
// next loadAll on.
ManifestImport importManifest(std::string_view bytes, const Path& manifestsDir,
                              std::shared_ptr<FileSystem> fs) {
    fs = orDefault(std::move(fs));
    ManifestImport decoded = decodeManifest(bytes);
    if (!decoded) return decoded;
    const AgentAdapterManifest& m = decoded.value();
    if (Status st = fs->createDirectories(manifestsDir); !st.ok())
        return ManifestError{ManifestError::Kind::fileSystem, st.description()};
    if (Status st = fs->writeFileAtomic(manifestsDir / (m.id + ".json"), dumpPretty(Json(m)), 0644); !st.ok())
        return ManifestError{ManifestError::Kind::fileSystem, st.description()};
    return m;
}

// Finds the file by its name, not by the id inside it. Deleting a file that replaced a built-in
// brings the built-in back at the next loadAll; a built-in without a file has nothing to remove.
Status deleteUserManifest(std::string_view id, const Path& manifestsDir, std::shared_ptr<FileSystem> fs) {
    std::string cleaned = cleanManifestID(id);
    if (cleaned.empty()) return Status::error(Status::Code::notFound, "no manifest file for an empty id");
    return orDefault(std::move(fs))->removeFile(manifestsDir / (cleaned + ".json"));
}

} // namespace zerva::AgentAdapterManifestRegistry
