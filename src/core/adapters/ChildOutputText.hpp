#pragma once
// What an agent program prints, made fit to show on the phone: terminal control sequences taken out, and
// an error text cleared of the lines that only a terminal user needs (start-up warnings, stack frames,
// the path of a crash report) so that its cause survives the cut to a few hundred characters.
// Stateless; safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace zerva::ChildOutputText {

// The text without ANSI escape sequences (CSI, OSC, DCS/APC/PM/SOS strings, two-byte escapes, their C1
// forms) and without other control characters but tab, line feed and carriage return. Invalid UTF-8 stays
// as it was.
std::string withoutEscapes(std::string_view text);
// Whether withoutEscapes would change the text.
bool hasEscapes(std::string_view text);

// An error text from standard error: escapes removed, noise lines left out, trimmed, at most
// `maxCharacters` characters. Empty when nothing is left.
std::string failureText(std::string_view stderrText, size_t maxCharacters = 400);

} // namespace zerva::ChildOutputText
