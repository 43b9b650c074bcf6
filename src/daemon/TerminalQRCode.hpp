#pragma once
// A QR code drawn with Unicode half blocks, two module rows per text line, black on an explicit white
// background (ANSI colours), so that it scans on a dark terminal as on a light one and fits in 80 columns.
// Error correction level M and a quiet zone of four modules, as the desktop app's pairing card. Pure; any
// thread.
#include <string>
#include <vector>

namespace zerva::TerminalQRCode {

inline constexpr int kQuietModules = 4;

// The code's lines, each ending in a colour reset; empty when the text does not fit any QR version.
std::vector<std::string> render(const std::string& text);

} // namespace zerva::TerminalQRCode
