#pragma once
// Readies a QML engine of the desktop app for the module's pages: the import path, the palette following
// the appearance store, the agent tiles' logo switch from the configuration, the one link opener and the
// pairing QR images of the view model. The app calls it on every engine it makes; the view model, the
// store and the opener must outlive the engine.
#include "app/services/AppearanceStore.hpp"
#include "app/services/LinkOpener.hpp"

#include <QQmlEngine>
#include <memory>

namespace zerva {

class ZervaViewModel;

void prepareDesktopEngine(QQmlEngine& engine, ZervaViewModel& vm, ZervaAppearanceStore& appearance,
                          std::shared_ptr<LinkOpener> links);

} // namespace zerva
