#include "core/adapters/ChildOutputText.hpp"

#include "platform/Text.hpp"

#include <array>
#include <vector>

namespace zerva::ChildOutputText {

namespace {

constexpr unsigned char kEsc = 0x1b;
constexpr unsigned char kBel = 0x07;

bool isControl(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f;
}

// A C1 control written in UTF-8 (U+0080 to U+009F) starts at `i`.
bool isC1At(std::string_view s, size_t i) {
    return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xc2 &&
           static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9f;
}

// The end of a control string (OSC, DCS, SOS, PM, APC) whose body starts at `i`: after its BEL or string
// terminator, or the end of the text.
size_t controlStringEnd(std::string_view s, size_t i) {
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == kBel) return i + 1;
        if (c == kEsc && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
        if (isC1At(s, i) && static_cast<unsigned char>(s[i + 1]) == 0x9c) return i + 2;
    }
    return s.size();
}

// The end of a CSI sequence whose parameters start at `i`: after its final byte.
size_t csiEnd(std::string_view s, size_t i) {
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x40 && c <= 0x7e) return i + 1;
        if (c < 0x20 || c > 0x3f) return i; // not a sequence after all: what follows is text again
    }
    return s.size();
}

// The end of the escape sequence that starts at `i` (an ESC or a C1 control), or 0 when none starts there.
size_t escapeEnd(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == kEsc) {
        if (i + 1 >= s.size()) return s.size();
        const auto n = static_cast<unsigned char>(s[i + 1]);
        if (n == '[') return csiEnd(s, i + 2);
        if (n == ']' || n == 'P' || n == 'X' || n == '^' || n == '_') return controlStringEnd(s, i + 2);
        size_t j = i + 1;
        while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
               static_cast<unsigned char>(s[j]) <= 0x2f)
            ++j;
        if (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x30 &&
            static_cast<unsigned char>(s[j]) <= 0x7e)
            return j + 1;
        return j; // a lone ESC
    }
    if (isC1At(s, i)) {
        const auto n = static_cast<unsigned char>(s[i + 1]);
        if (n == 0x9b) return csiEnd(s, i + 2);
        if (n == 0x9d || n == 0x90 || n == 0x98 || n == 0x9e || n == 0x9f) return controlStringEnd(s, i + 2);
        return i + 2;
    }
    return 0;
}

bool startsEscape(std::string_view s, size_t i) {
    return static_cast<unsigned char>(s[i]) == kEsc || isC1At(s, i) ||
           isControl(static_cast<unsigned char>(s[i]));
}

// Lines only a terminal user needs: start-up warnings about the terminal and tools, stack frames, the
// braces around an error's dumped fields.
bool isNoiseLine(std::string_view trimmed) {
    // "[STARTUP] Phase '…' was started but never ended": Gemini CLI's start-up timing notes.
    static constexpr std::array<std::string_view, 4> kWarnings = {
        "Ripgrep is not available", "Loaded cached credentials", "Warning: Basic terminal detected",
        "[STARTUP] "};
    if (trimmed.empty() || trimmed == "{" || trimmed == "}") return true;
    for (std::string_view w : kWarnings)
        if (Text::startsWith(trimmed, w)) return true;
    // "Warning: True color (24-bit) support not detected", "Warning: 256-color support not detected"
    if (Text::startsWith(trimmed, "Warning: ") && Text::contains(trimmed, "support not detected"))
        return true;
    return Text::startsWith(trimmed, "at ") &&
           (trimmed.back() == ')' || Text::contains(trimmed, "file:") || Text::contains(trimmed, "node:"));
}

// Takes out "Full report available at: <path>" (where a crash report was written on this machine).
void dropReportPaths(std::string& text) {
    static constexpr std::string_view kReport = "Full report available at: ";
    for (size_t at = text.find(kReport); at != std::string::npos; at = text.find(kReport, at)) {
        size_t end = text.find_first_of(" \t\n", at + kReport.size());
        if (end == std::string::npos) end = text.size();
        while (end < text.size() && text[end] == ' ')
            ++end;
        text.erase(at, end - at);
    }
}

} // namespace

bool hasEscapes(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (startsEscape(text, i)) return true;
    return false;
}

std::string withoutEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (size_t end = escapeEnd(text, i)) {
            i = end;
        } else if (isControl(static_cast<unsigned char>(text[i]))) {
            ++i;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

std::string failureText(std::string_view stderrText, size_t maxCharacters) {
    std::string text = withoutEscapes(stderrText);
    dropReportPaths(text);
    std::vector<std::string> kept;
    bool inBacktrace = false; // a Rust program's "Stack backtrace:" and its numbered frames
    for (std::string& line : Text::split(text, '\n')) {
        // A carriage return inside a line rewrote it on a terminal: only its last part was left to see.
        std::string_view shown = line;
        while (!shown.empty() && shown.back() == '\r')
            shown.remove_suffix(1);
        if (size_t cr = shown.rfind('\r'); cr != std::string_view::npos) shown.remove_prefix(cr + 1);
        std::string trimmed = Text::trim(shown);
        if (trimmed == "Stack backtrace:") inBacktrace = true;
        if (inBacktrace) {
            const size_t digits = trimmed.find_first_not_of("0123456789");
            const bool frame = trimmed == "Stack backtrace:" || Text::startsWith(trimmed, "at ") ||
                               (digits > 0 && digits != std::string::npos && trimmed[digits] == ':');
            if (frame || trimmed.empty()) continue;
            inBacktrace = false;
        }
        if (!isNoiseLine(trimmed)) kept.emplace_back(shown);
    }
    return Text::graphemePrefix(Text::trim(Text::join(kept, "\n")), maxCharacters);
}

} // namespace zerva::ChildOutputText
