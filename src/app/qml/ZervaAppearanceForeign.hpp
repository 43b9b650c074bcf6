#pragma once
// Makes the appearance store (a plain QObject of the app library) known to QML and its tools as the type
// ZervaAppearanceStore, so pages bind to `ZervaPaper.appearance.mode` with checked property names. QML never
// creates one: the app object owns the store.
#include "app/services/AppearanceStore.hpp"

#include <QtQml/qqmlregistration.h>

namespace zerva {

struct ZervaAppearanceForeign {
    Q_GADGET
    QML_FOREIGN(zerva::ZervaAppearanceStore)
    QML_NAMED_ELEMENT(ZervaAppearanceStore)
    QML_UNCREATABLE("the app object owns the appearance store")
};

} // namespace zerva
