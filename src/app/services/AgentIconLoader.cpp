/*
 * Looks up logos by resource name through a replaceable probe, and remembers both hits and misses
 * so that a name is probed only once.
 */
#include "app/services/AgentIconLoader.hpp"

#include "app/presenters/AgentIconRules.hpp"

#include <QFile>

namespace zerva {
namespace {

std::optional<QImage> readResource(const QString& name) {
    const QString path = QStringLiteral(":/AgentIcons/%1.png").arg(name);
    if (!QFile::exists(path)) return std::nullopt;
    QImage image(path);
    if (image.isNull()) return std::nullopt;
    return image;
}

} // namespace

AgentIconLoader::AgentIconLoader() : probe_(readResource) {}

AgentIconLoader::AgentIconLoader(Probe probe) : probe_(std::move(probe)) {}

std::optional<QImage> AgentIconLoader::image(AgentKind kind) {
    // Tested before the caches, which survive switching logos off and on again.
    if (!useNativeLogos_) return std::nullopt;
    const QString name = agenticons::resourceName(kind);
    if (name.isEmpty()) return std::nullopt;
    if (const auto found = cache_.constFind(name); found != cache_.constEnd()) return *found;
    if (checkedMissing_.contains(name)) return std::nullopt;
    // An empty probe function counts as a miss; calling it would throw std::bad_function_call.
    if (std::optional<QImage> image = probe_ ? probe_(name) : std::nullopt) {
        cache_.insert(name, *image);
        return image;
    }
    checkedMissing_.insert(name);
    return std::nullopt;
}

} // namespace zerva
