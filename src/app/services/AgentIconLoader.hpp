#pragma once
// Finds an agent kind's logo: a PNG in the app's resources (":/AgentIcons/<name>.png"), looked up at most
// once per resource name for the life of the loader (found images are kept, misses remembered). The app
// ships no logo files of other makers, so tiles fall back to their neutral or monogram forms; the
// installed-app step of the design has no Linux counterpart and is left out. Main thread only.
#include "core/models/AgentKind.hpp"

#include <QHash>
#include <QImage>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace zerva {

class AgentIconLoader {
public:
    // Reads one resource name's image; the default reads the app's resources.
    using Probe = std::function<std::optional<QImage>(const QString& resourceName)>;

    AgentIconLoader();
    explicit AgentIconLoader(Probe probe);

    // Set once by the view model from the configuration, before any tile is drawn.
    bool useNativeLogos() const { return useNativeLogos_; }
    void setUseNativeLogos(bool on) { useNativeLogos_ = on; }

    // The logo, or nothing (logos off, a kind without resource, or none found).
    std::optional<QImage> image(AgentKind kind);

private:
    Probe probe_;
    bool useNativeLogos_ = true;
    QHash<QString, QImage> cache_;
    QSet<QString> checkedMissing_;
};

} // namespace zerva
