#pragma once
// The engine's and the system's errors are written for the log, in English ("connection refused by …",
// Avahi's "Daemon not running", "not JSON"); the window says them in Chinese. A known shape becomes its
// Chinese sentence with the detail that helps (the host and port refused); any other text is kept as it is.
// Pure; callers keep the original in the log.
#include <QString>

#include <string_view>

namespace zerva {

QString windowErrorText(std::string_view original);
inline QString windowErrorText(const QString& original) { return windowErrorText(original.toStdString()); }

} // namespace zerva
