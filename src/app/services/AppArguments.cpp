/*
 * Scans the arguments once, ignoring unknown ones.
 */
#include "app/services/AppArguments.hpp"

namespace zerva {

AppArguments parseAppArguments(const QStringList& arguments) {
    AppArguments out;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (arg == QLatin1String("--snapshot-dir")) {
            // The value is not skipped afterwards: "--snapshot-dir --demo-snapshot" makes
            // "--demo-snapshot" the folder and also sets demoSnapshot.
            if (!out.snapshotFlag && i + 1 < arguments.size()) out.snapshotDirectory = arguments[i + 1];
            out.snapshotFlag = true;
        } else if (arg == QLatin1String("--demo-snapshot")) {
            out.demoSnapshot = true;
        }
        if (!out.link && arg.startsWith(QLatin1String("zerva:"), Qt::CaseInsensitive)) out.link = arg;
    }
    return out;
}

} // namespace zerva
