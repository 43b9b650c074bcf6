#pragma once
// The desktop app's command line: screenshot mode and a zerva:// link handed over by the desktop entry.
#include <QString>
#include <QStringList>
#include <optional>

namespace zerva {

struct AppArguments {
    // The element after the first exact "--snapshot-dir", unchanged; none when the flag is absent or last.
    std::optional<QString> snapshotDirectory;
    // Any element equal to "--snapshot-dir": the app then shows no window of its own.
    bool snapshotFlag = false;
    // Any element equal to "--demo-snapshot"; only counts together with a folder.
    bool demoSnapshot = false;
    // The first element that is a zerva: link (the desktop entry passes it as %u), else none.
    std::optional<QString> link;

    bool snapshotMode() const { return snapshotDirectory.has_value(); }
};

// `arguments` as QCoreApplication::arguments() gives them: the first element is the program path.
AppArguments parseAppArguments(const QStringList& arguments);

} // namespace zerva
