#pragma once
// A QR code drawn with Unicode half blocks, two module rows per text line, black on an explicit white
// background (ANSI colours), so that it scans on a dark terminal as on a light one. Made to fit an 80x24
// terminal: error correction level L, the text split into the densest segments (numeric, alphanumeric,
// bytes), and a quiet zone of two modules, which phone scanners read. A pairing link of the daemon (about
// 140 characters) is version 6: 45 columns, 23 lines, for a machine name of up to 12 characters. Pure; any
// thread.
#include <string>
#include <vector>

namespace zerva::TerminalQRCode {

inline constexpr int kQuietModules = 2;

// The code's lines, each ending in a colour reset; empty when the text does not fit any QR version.
std::vector<std::string> render(const std::string& text);

} // namespace zerva::TerminalQRCode
