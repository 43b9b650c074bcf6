/*
 * Resolves each palette colour on demand from the one stored scheme, so a single changed() signal
 * is enough to refresh every colour binding. followAppearance() links an engine's palette to the
 * appearance store: it copies the current state once, then repeats that on each darkChanged.
 */
#include "app/qml/ZervaPaper.hpp"

#include "app/presenters/PaperColors.hpp"
#include "app/qml/Singletons.hpp"
#include "app/services/AppearanceStore.hpp"

namespace zerva {

void ZervaPaper::setDark(bool dark) {
    const ColorScheme scheme = schemeFor(dark);
    // Setting the same scheme again emits nothing, so bindings are not re-evaluated for no change.
    if (scheme == scheme_) return;
    scheme_ = scheme;
    emit changed();
}

QColor ZervaPaper::ink() const { return paperColor(PaperRole::ink, scheme_); }
QColor ZervaPaper::inkSoft() const { return paperColor(PaperRole::inkSoft, scheme_); }
QColor ZervaPaper::surface() const { return paperColor(PaperRole::surface, scheme_); }
QColor ZervaPaper::paper() const { return paperColor(PaperRole::paper, scheme_); }
QColor ZervaPaper::accent() const { return paperColor(PaperRole::accent, scheme_); }
QColor ZervaPaper::statusPositive() const { return paperColor(PaperRole::statusPositive, scheme_); }
QColor ZervaPaper::statusWarning() const { return paperColor(PaperRole::statusWarning, scheme_); }
QColor ZervaPaper::statusDanger() const { return paperColor(PaperRole::statusDanger, scheme_); }
QColor ZervaPaper::cardRimStart() const { return cardRimGradient(scheme_).start; }
QColor ZervaPaper::cardRimEnd() const { return cardRimGradient(scheme_).end; }
QColor ZervaPaper::userBubbleStart() const { return userBubbleGradient(scheme_).start; }
QColor ZervaPaper::userBubbleEnd() const { return userBubbleGradient(scheme_).end; }
QColor ZervaPaper::ambientGlow() const { return ambientGlowColor(scheme_); }
QColor ZervaPaper::cornerGlow() const { return cornerGlowColor(scheme_); }

void ZervaPaper::setAppearance(ZervaAppearanceStore* store) {
    if (store == appearance_) return;
    // Held through a QPointer and not owned: appearance() returns null once the store is
    // destroyed.
    appearance_ = store;
    emit appearanceChanged();
}

QColor ZervaPaper::fade(const QColor& color, qreal factor) const { return withOpacity(color, factor); }

void followAppearance(QQmlEngine& engine, ZervaAppearanceStore& store) {
    ZervaPaper* paper = moduleSingleton<ZervaPaper>(engine, "ZervaPaper");
    if (paper == nullptr) return;
    // Copied by hand first, because the connection below reports only later changes.
    paper->setDark(store.isDark());
    paper->setAppearance(&store);
    // The signal carries no value, so the handler asks the store again. Having the palette as
    // context object ends the connection with it.
    QObject::connect(&store, &ZervaAppearanceStore::darkChanged, paper, [paper, &store] { paper->setDark(store.isDark()); });
}

} // namespace zerva
