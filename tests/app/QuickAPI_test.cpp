// The quick API card's presets, fields and add step, over a view model in a home of the test's own; the
// add itself is recorded.
#include "app/presenters/QuickAPIModel.hpp"
#include "app/support/ViewModelFixture.hpp"

namespace zerva {
namespace {

using QuickAPI = test::ViewModelTest;

TEST_F(QuickAPI, StartsOnTheFirstPresetAndChoosingAnotherKeepsTheKey) {
    test::TestViewModel t;
    // This test adds nothing, so the callback takes any arguments and drops them. The card holds a
    // bare pointer to the view model, and t is declared first so that it outlives the card.
    QuickAPIModel card(t.vm.get(), [](auto&&...) {});
    ASSERT_EQ(QuickAPIModel::presets().size(), 6u);
    EXPECT_EQ(card.selectedID(), "deepseek");
    EXPECT_EQ(card.displayName(), "DeepSeek");
    EXPECT_EQ(card.model(), "deepseek-chat");
    EXPECT_TRUE(card.endpoint().startsWith("https://") && card.endpoint().endsWith("/v1"));
    // Name, endpoint and model are filled in by the preset, so the missing key is what blocks
    // saving.
    EXPECT_FALSE(card.canSave());
    EXPECT_TRUE(card.notice().isEmpty());

    card.setApiKey("sk-typed");
    // Choosing replaces name, endpoint and model with the new preset's values, while a key already
    // typed stays.
    card.choose("custom");
    EXPECT_EQ(card.apiKey(), "sk-typed");
    EXPECT_EQ(card.displayName(), "自定义 OpenAI");
    EXPECT_EQ(card.endpoint(), "https://api.openai.com/v1");
    EXPECT_EQ(card.model(), "gpt-4o");
    EXPECT_EQ(card.keyPlaceholder(), "获取地址：兼容 /v1/chat/completions");
    for (const QuickAPIPreset& preset : QuickAPIModel::presets())
        EXPECT_TRUE(preset.endpoint.startsWith("https://")) << preset.id.toStdString();
}

TEST_F(QuickAPI, AddingTrimsFallsBackToThePresetNameAndReports) {
    test::TestViewModel t;
    QStringList added;
    QuickAPIModel card(t.vm.get(), [&](const QString& name, const QString& endpoint, const QString& key,
                                       const QString& model) { added << name + "|" + endpoint + "|" + key + "|" + model; });
    card.setApiKey("   ");
    EXPECT_FALSE(card.canSave()) << "a key of spaces";
    // Calls save directly to show that it refuses by itself and does not rely on the caller asking
    // canSave first.
    card.save();
    EXPECT_TRUE(added.isEmpty());

    card.setDisplayName("  ");
    card.setModel("");
    card.setApiKey("  sk-1  ");
    ASSERT_TRUE(card.canSave());
    card.save();
    // The blank name becomes the preset's and the key loses its spaces, but the emptied model is
    // passed on empty; "deepseek-chat" is not put back.
    EXPECT_EQ(added, QStringList{"DeepSeek|https://api.deepseek.com/v1|sk-1|"});
    EXPECT_TRUE(card.apiKey().isEmpty());
    EXPECT_FALSE(card.canSave());
    EXPECT_EQ(card.notice(), "已接入「DeepSeek」");
    EXPECT_EQ(t.vm->setupStatusBanner(), "已接入「DeepSeek」");

    card.choose("kimi");
    EXPECT_TRUE(card.notice().isEmpty());
    card.setApiKey("sk-2");
    card.save();
    // Saving cleared the key, so it is typed again. The same values are then added twice, which
    // with the DeepSeek entry makes 3.
    card.setApiKey("sk-2");
    card.save();
    EXPECT_EQ(added.size(), 3) << "nothing checks for duplicates";
}

} // namespace
} // namespace zerva
