#include "core/adapters/DriverSupport.hpp"

#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace zerva::DriverSupport {

std::string searchedProgram(std::string_view name) {
    auto environment = LocalAgentEnvironment::enrichedEnvironment();
    return std::string(name) + "（已搜索 PATH：" + environment["PATH"] + "）";
}

std::string setting(const std::map<std::string, std::string>& settings, std::string_view key) {
    auto it = settings.find(std::string(key));
    return it == settings.end() ? std::string() : it->second;
}

bool autoApprove(const std::map<std::string, std::string>& settings, const AgentProfile& agent) {
    auto it = settings.find("auto_approve");
    return it != settings.end() ? it->second == "true" : agent.autoApprove;
}

std::string sessionModel(const PylonSession& session, const AgentProfile& agent) {
    return session.model.empty() ? agent.defaultModel : session.model;
}

std::string quotedWords(const std::vector<std::string>& arguments) {
    std::vector<std::string> words;
    words.reserve(arguments.size());
    for (const auto& a : arguments)
        words.push_back(AgentProcess::shellQuote(a));
    return Text::join(words, " ");
}

std::string remoteFolderPrefix(const std::optional<std::string>& folder) {
    if (!folder) return "cd \"$HOME\"; ";
    return "cd " + AgentProcess::shellQuote(*folder) + " 2>/dev/null || cd \"$HOME\"; ";
}

namespace {

// The escape of `c`, as appendQuoted writes it, or none for a byte that stands as it is.
std::string_view escapeOf(unsigned char c, char (&buffer)[6]) {
    switch (c) {
    case '\b':
        return "\\b";
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\f':
        return "\\f";
    case '\r':
        return "\\r";
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    default:
        if (c >= 0x20) return {};
        static constexpr char kHex[] = "0123456789abcdef";
        buffer[0] = '\\';
        buffer[1] = 'u';
        buffer[2] = '0';
        buffer[3] = '0';
        buffer[4] = kHex[c >> 4];
        buffer[5] = kHex[c & 0xF];
        return {buffer, 6};
    }
}

} // namespace

bool quoteInPlace(std::string& text, std::string_view head, std::string_view tail) {
    char buffer[6];
    size_t quoted = 2;
    for (char c : text)
        quoted += std::max<size_t>(1, escapeOf(static_cast<unsigned char>(c), buffer).size());
    const size_t total = head.size() + quoted + tail.size();
    if (total > text.capacity() || !Text::isValidUtf8(text)) return false;
    // From the end: the text's bytes are each read before the line, which is never shorter, reaches them.
    const size_t size = text.size();
    text.resize(total);
    char* out = text.data();
    size_t at = total - tail.size();
    std::memcpy(out + at, tail.data(), tail.size());
    out[--at] = '"';
    for (size_t i = size; i-- > 0;) {
        const std::string_view escape = escapeOf(static_cast<unsigned char>(out[i]), buffer);
        if (escape.empty()) {
            out[--at] = out[i];
            continue;
        }
        at -= escape.size();
        std::memcpy(out + at, escape.data(), escape.size());
    }
    out[--at] = '"';
    std::memcpy(out, head.data(), head.size());
    return true;
}

std::string localWorkingFolder(std::string_view sessionCwd) {
    std::string folder = Text::trim(sessionCwd);
    std::string home = Paths::homeDirectory().string();
    if (folder.empty()) return home;
    folder = SessionStore::expandTilde(folder);
    std::error_code ec;
    return std::filesystem::exists(folder, ec) ? folder : home;
}

std::string exitFailureText(const AgentProcess::Outcome& outcome, std::string_view name) {
    std::string err = Text::trim(outcome.text);
    if (!err.empty()) return Text::graphemePrefix(err, 400);
    return std::string(name) + " 退出码 " + std::to_string(outcome.status);
}

CollectedRun runCollectingText(AgentTurn& turn, const std::string& executable,
                               const std::vector<std::string>& arguments, const std::string& cwd,
                               const std::map<std::string, std::string>& extraEnv) {
    CollectedRun result;
    // Lines arrive on this thread, one at a time, so the text needs no lock.
    auto onLine = [&](const std::string& line) {
        std::string piece = line + "\n";
        result.text += piece;
        emit(turn, AgentTurnEvent::textDelta(std::move(piece)));
    };
    result.outcome = AgentProcess::streamProcess(*turn.launcher, *turn.run, executable, arguments, cwd,
                                                 turn.timeoutSeconds, extraEnv, nullptr, {}, onLine);
    return result;
}

std::string fillPlaceholders(std::string_view text, const Placeholders& values) {
    // At one position the longer prompt form wins, as "{{prompt}}" also holds "{prompt}".
    const std::pair<std::string_view, const std::string*> names[] = {
        {"{{prompt}}", &values.prompt}, {"{prompt}", &values.prompt},          {"{{model}}", &values.model},
        {"{{cwd}}", &values.cwd},       {"{{session_id}}", &values.sessionID},
    };
    std::string out;
    out.reserve(text.size() + values.prompt.size());
    size_t pos = 0;
    while (pos < text.size()) {
        bool replaced = false;
        if (text[pos] == '{') {
            for (const auto& [name, value] : names) {
                if (text.substr(pos, name.size()) == name) {
                    out += *value;
                    pos += name.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out.push_back(text[pos++]);
    }
    return out;
}

} // namespace zerva::DriverSupport
