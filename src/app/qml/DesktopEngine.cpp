/*
 * Runs the set-up steps on one engine in turn: the general preparation first, then the parts fed
 * by the appearance store, the view model and the link opener.
 */
#include "app/qml/DesktopEngine.hpp"

#include "app/qml/Singletons.hpp"
#include "app/qml/ZervaAgentIcons.hpp"
#include "app/qml/ZervaLinks.hpp"
#include "app/qml/ZervaModule.hpp"
#include "app/qml/ZervaPaper.hpp"
#include "app/viewmodel/PairingQRImageProvider.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"

namespace zerva {

void prepareDesktopEngine(QQmlEngine& engine, ZervaViewModel& vm, ZervaAppearanceStore& appearance,
                          std::shared_ptr<LinkOpener> links) {
    prepareQmlEngine(engine);
    followAppearance(engine, appearance);
    // The setting is applied only if the singleton is found; otherwise this step is skipped.
    if (auto* icons = moduleSingleton<ZervaAgentIcons>(engine, "ZervaAgentIcons"))
        icons->setUseNativeLogos(vm.config().useNativeAgentLogos);
    if (auto* opener = moduleSingleton<ZervaLinks>(engine, "ZervaLinks")) opener->setOpener(std::move(links));
    // The engine takes ownership of the provider, so it is not deleted here.
    engine.addImageProvider(QString::fromLatin1(PairingQRImageProvider::kProviderID),
                            vm.makeQRImageProvider());
}

} // namespace zerva
