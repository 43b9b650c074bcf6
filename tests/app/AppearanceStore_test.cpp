/*
 * Checks how the appearance store reads, applies and saves the light or dark choice, and how that
 * choice reaches the QML palette. The tests share a pattern: a settings file in a temporary
 * folder, a system scheme set by hand, and a store built over both. A mode chosen in the store
 * goes to the file and on to the palette, while in system mode the scheme decides. The last test
 * covers the conversion of desktop portal answers into a scheme.
 */
#include "app/qml/Singletons.hpp"
#include "app/qml/ZervaPaper.hpp"
#include "app/services/AppearanceStore.hpp"
#include "app/support/AppTest.hpp"
#include "app/support/FixedColorScheme.hpp"

#include <QDBusVariant>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

namespace zerva {
namespace {

using FixedScheme = test::FixedColorScheme;

class AppearanceStore : public test::AppTest {
protected:
    // Each call opens the same file anew, which is how a test stands in for the next start of the
    // app. The caller keeps the result alive for as long as the store that refers to it.
    std::unique_ptr<QSettings> settings() {
        return std::make_unique<QSettings>(folder_.filePath("desktop.ini"), QSettings::IniFormat);
    }
    QTemporaryDir folder_;
    FixedScheme system_;
};

TEST_F(AppearanceStore, StoredModeIsReadExactlyAndStartingWritesNoMode) {
    struct Row {
        std::optional<QString> stored;
        ZervaAppearanceMode mode;
    };
    const Row rows[] = {{QStringLiteral("dark"), ZervaAppearanceMode::dark},
                        {QStringLiteral("light"), ZervaAppearanceMode::light},
                        {QStringLiteral("Dark"), ZervaAppearanceMode::system},
                        {QStringLiteral("x"), ZervaAppearanceMode::system},
                        {std::nullopt, ZervaAppearanceMode::system}};
    for (const Row& row : rows) {
        auto file = settings();
        // The rows share one file, so the value of the row before must go first; otherwise the
        // unset row would read "x".
        file->clear();
        if (row.stored) file->setValue("zerva.appearanceMode", *row.stored);
        ZervaAppearanceStore store(*file, system_);
        EXPECT_EQ(store.mode(), row.mode) << row.stored.value_or("(none)").toStdString();
        // An unknown value such as "Dark" is treated as system but stays in the file unchanged,
        // and an unset key stays unset.
        EXPECT_EQ(file->value("zerva.appearanceMode"), row.stored ? QVariant(*row.stored) : QVariant());
    }
}

TEST_F(AppearanceStore, ChoosingAModeStoresItForTheNextStart) {
    {
        auto file = settings();
        ZervaAppearanceStore store(*file, system_);
        QSignalSpy dark(&store, &ZervaAppearanceStore::darkChanged);
        store.setModeRaw("dark");
        EXPECT_EQ(file->value("zerva.appearanceMode").toString(), "dark");
        EXPECT_TRUE(store.isDark());
        EXPECT_EQ(dark.count(), 1);
        store.setModeRaw("Light"); // not a raw value: ignored
        EXPECT_EQ(store.mode(), ZervaAppearanceMode::dark);
        store.setMode(ZervaAppearanceMode::light);
    }
    // The first store and its settings are gone by now, so light can come from the file alone.
    auto file = settings();
    ZervaAppearanceStore next(*file, system_);
    EXPECT_EQ(next.mode(), ZervaAppearanceMode::light);
    EXPECT_FALSE(next.isDark());
}

TEST_F(AppearanceStore, ThemeIsAlwaysSlate) {
    auto file = settings();
    // A stored theme other than slate is overwritten as soon as the store is built.
    file->setValue("zerva.theme", "grove");
    ZervaAppearanceStore store(*file, system_);
    EXPECT_EQ(file->value("zerva.theme").toString(), "slate");
    QSignalSpy theme(&store, &ZervaAppearanceStore::themeChanged);
    store.setTheme(ZervaThemeID::dusk);
    EXPECT_EQ(store.theme(), ZervaThemeID::slate);
    EXPECT_EQ(store.themeRaw(), "slate");
    EXPECT_GE(theme.count(), 1) << "observers see the theme snap back";
    EXPECT_EQ(file->value("zerva.theme").toString(), "slate");
}

TEST_F(AppearanceStore, SystemModeFollowsTheSystemSchemeAndThePaletteFollowsTheStore) {
    auto file = settings();
    ZervaAppearanceStore store(*file, system_);
    QQmlEngine engine;
    // The palette is a singleton of its engine, so the store is tied to the same engine that the
    // palette is then taken from.
    followAppearance(engine, store);
    ZervaPaper* paper = moduleSingleton<ZervaPaper>(engine, "ZervaPaper");
    ASSERT_NE(paper, nullptr);
    EXPECT_FALSE(paper->dark());

    system_.set(ColorScheme::dark);
    EXPECT_TRUE(store.isDark());
    EXPECT_TRUE(paper->dark());
    EXPECT_EQ(paper->paper(), QColor("#111113"));

    // A fixed mode ignores the system.
    store.setMode(ZervaAppearanceMode::light);
    system_.set(ColorScheme::dark);
    EXPECT_FALSE(paper->dark());

    // Pages reach the store through the palette, as the settings sheet's pill does.
    QQmlComponent sheet(&engine);
    sheet.setData("import QtQml\nimport Zerva\nQtObject { Component.onCompleted: ZervaPaper.appearance.mode = \"dark\" }\n", QUrl());
    std::unique_ptr<QObject> object(sheet.create());
    ASSERT_NE(object, nullptr) << sheet.errorString().toStdString();
    EXPECT_EQ(store.mode(), ZervaAppearanceMode::dark);
    EXPECT_TRUE(paper->dark());
    EXPECT_EQ(file->value("zerva.appearanceMode").toString(), "dark");
}

TEST_F(AppearanceStore, PortalValuesGiveASchemeOnlyForAPreference) {
    struct Row {
        QVariant value;
        std::optional<ColorScheme> scheme;
    };
    // The value must be an unsigned integer of 1 or 2, however deeply wrapped in variants; the
    // text "1" gives no scheme.
    const Row rows[] = {
        {QVariant::fromValue(uint(1)), ColorScheme::dark},
        {QVariant::fromValue(uint(2)), ColorScheme::light},
        {QVariant::fromValue(uint(0)), std::nullopt},
        {QVariant::fromValue(uint(7)), std::nullopt},
        {QVariant(QStringLiteral("1")), std::nullopt},
        {QVariant(), std::nullopt},
        // Read's answer: a variant holding a variant.
        {QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(uint(1)))))), ColorScheme::dark},
    };
    for (const Row& row : rows) EXPECT_EQ(schemeFromPortalValue(row.value), row.scheme) << row.value.typeName();
}

} // namespace
} // namespace zerva
