/*
 * Turns captured terminal output into answer text by working on whole lines: one pass finds where
 * the answer begins, a second drops decoration and footer lines from there on. Matching uses
 * blank-trimmed copies, while the kept text comes from the untouched lines, so indentation inside
 * the answer survives. The session id is searched separately in the raw output, because the
 * cleaning pass removes the very lines that carry it.
 */
#include "core/adapters/HermesTextCleaner.hpp"

#include "platform/Text.hpp"

#include <vector>

namespace zerva::HermesTextCleaner {

namespace {

// Used as a prefix, so a longer rule matches too.
constexpr std::string_view kRule = "────";   // four U+2500
constexpr std::string_view kCaduceus = "☤ "; // U+2624 and a blank

// Lines split at LF, CR and CRLF.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(std::move(current));
            // A moved-from string has unspecified content, so it is cleared before reuse.
            current.clear();
            // Consumes the LF of a CRLF pair; otherwise "a\r\nb" would gain an empty line between
            // a and b.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            current.push_back(c);
        }
    }
    // The last piece is added even when empty, so the result has at least one line.
    lines.push_back(std::move(current));
    return lines;
}

std::string trimBlanks(std::string_view s) {
    size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return "";
    size_t end = s.find_last_not_of(" \t");
    return std::string(s.substr(begin, end - begin + 1));
}

bool startsWithAny(const std::string& s, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (Text::startsWith(s, p)) return true;
    return false;
}

bool isQuery(const std::string& t) {
    return startsWithAny(t, {"查询：", "Query:"});
}
bool isHeader(const std::string& t) {
    return t == "☤ Hermes" || Text::startsWith(t, kCaduceus);
}

} // namespace

std::string cleanResponse(std::string_view output) {
    std::vector<std::string> lines = splitLines(output);
    std::vector<std::string> trimmed;
    trimmed.reserve(lines.size());
    for (const auto& l : lines)
        trimmed.push_back(trimBlanks(l));

    // Stays 0 when no query echo is found: the filter below then sees the whole output.
    size_t start = 0;
    size_t query = 0;
    while (query < lines.size() && !isQuery(trimmed[query]))
        ++query;
    if (query < lines.size()) {
        // Searching from the query on ignores a banner printed before it. Example: "Query: hi", "☤
        // Hermes", "────", "Hello" gives query 0, header 1, start 2, then 3 past the rule.
        size_t header = query;
        while (header < lines.size() && !isHeader(trimmed[header]))
            ++header;
        if (header < lines.size()) {
            start = header + 1;
            if (start < lines.size() && Text::startsWith(trimmed[start], kRule)) ++start;
        } else {
            // Without a header the first rule after the query marks the start, and failing that
            // the line after the query.
            size_t rule = query;
            while (rule < lines.size() && !Text::startsWith(trimmed[rule], kRule))
                ++rule;
            start = rule < lines.size() ? rule + 1 : query + 1;
        }
    }

    std::vector<std::string> kept;
    bool footer = false;
    for (size_t i = start; i < lines.size(); ++i) {
        const std::string& t = trimmed[i];
        if (isQuery(t) || isHeader(t) || Text::startsWith(t, kRule)) continue;
        if (startsWithAny(t, {"恢复此会话", "Resume this session"})) {
            footer = true;
            continue;
        }
        if (Text::startsWith(t, "session_id:")) continue;
        // These labels and blank lines are dropped only once the footer was seen, so an answer may
        // itself contain "Session:" or empty lines.
        if (footer && (t.empty() || startsWithAny(t, {"hermes --resume", "会话：", "时长：", "消息：",
                                                      "Session:", "Duration:", "Messages:"})))
            continue;
        kept.push_back(lines[i]);
    }
    return Text::trim(Text::join(kept, "\n"));
}

std::optional<std::string> extractSessionID(std::string_view output) {
    for (const auto& piece : Text::split(output, '\n')) {
        if (piece.empty()) continue;
        std::string line = Text::trim(piece);
        constexpr std::string_view resume = "hermes --resume ";
        // Matched anywhere in the line, unlike the labels below, which must open it. An empty id
        // falls through to the next check or line.
        if (size_t at = line.find(resume); at != std::string::npos) {
            std::string id = Text::trim(std::string_view(line).substr(at + resume.size()));
            if (!id.empty()) return id;
        }
        if (Text::startsWith(line, "会话：")) {
            std::string id = Text::trim(std::string_view(line).substr(std::string_view("会话：").size()));
            if (!id.empty()) return id;
        }
        if (Text::startsWith(line, "Session:") || Text::startsWith(line, "session_id:")) {
            std::string id = Text::trim(std::string_view(line).substr(line.find(':') + 1));
            if (!id.empty()) return id;
        }
    }
    return std::nullopt;
}

} // namespace zerva::HermesTextCleaner
