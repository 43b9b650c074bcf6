// The add-agent and MCP manager sheets loaded offscreen over the real view model: their item trees follow
// the presenters, each presentation starts afresh, and the demonstration state is written beside the test
// program in both schemes (screens/zerva_add_agent_*.png with its custom and import tabs, zerva_mcp_*.png with its
// form and exposure tabs).
#include "app/presenters/AddAgentSheetModel.hpp"
#include "app/presenters/MCPManagerSheetModel.hpp"
#include "core/adapters/AgentProcess.hpp"
#include "app/qml/Singletons.hpp"
#include "app/qml/ZervaAgentIcons.hpp"
#include "app/qml/ZervaModule.hpp"
#include "app/qml/ZervaMotion.hpp"
#include "app/qml/ZervaPaper.hpp"
#include "app/support/QmlScene.hpp"
#include "app/support/ViewModelFixture.hpp"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace zerva::test {
namespace {

// One sheet on its own at its size, in a window of its own.
class SheetWindow : public QmlScene {
public:
    // Builds a small wrapper around the named sheet: for "AddAgentSheet" and dark it holds
    // "AddAgentSheet { id: sheet; ... dark: true; ... }". A close request only hides the sheet,
    // and the "shown" alias lets a test hide it and show it again in the same window.
    SheetWindow(ZervaViewModel& vm, const QString& sheet, QSize size, bool dark)
        : QmlScene("Item {\n required property var vm\n property alias shown: sheet.visible\n " + sheet +
                       " { id: sheet; objectName: \"sheet\"; anchors.fill: parent; vm: parent.vm; dark: " +
                       (dark ? "true" : "false") + "; onCloseRequested: visible = false }\n}\n",
                   {{"vm", QVariant::fromValue<QObject*>(&vm)}}, size, dark) {}

    QQuickItem* item(const char* name) const { return shownItem(name); }
    // Finds the presenter among the content's descendants by its type. Null means that the content
    // is not shown or holds a presenter of another type. The pointer is good only for one
    // presentation, so it has to be fetched again after the sheet was closed.
    template <typename T> T* presenter() const {
        QQuickItem* content = item("sheetContent");
        return content ? content->findChild<T*>() : nullptr;
    }
    void setShown(bool shown) { root()->setProperty("shown", shown); }
    void click(QQuickItem* item) { QmlScene::click(item); }
    // The wait lets pending layout and drawing finish before the picture is taken.
    QImage grab() {
        QTest::qWait(50);
        return QmlScene::grab();
    }
};

// The base fixture, with its temporary home, is built before the view model member and destroyed
// after it. Each test gets a fixture, and so a view model, of its own.
class SheetViews : public ViewModelTest {
protected:
    ZervaViewModel& vm() { return *t.vm; }
    // The result of mkpath is not looked at here; a missing folder shows up as a failed save in
    // the caller.
    static QDir screens() {
        QDir out(QDir(QCoreApplication::applicationDirPath()).filePath("screens"));
        out.mkpath(".");
        return out;
    }
    TestViewModel t;
};

TEST_F(SheetViews, TheAddAgentSheetFollowsItsPresenterAndStartsAfreshEachTime) {
    SheetWindow window(vm(), "AddAgentSheet", QSize(600, 560), false);
    auto* sheet = window.presenter<AddAgentSheetModel>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_NE(window.item("templatesTab"), nullptr);
    EXPECT_NE(window.item("templateRow"), nullptr);

    sheet->setTab(AddAgentSheetModel::kImportTab);
    EXPECT_EQ(window.item("templatesTab"), nullptr);
    // No error is shown before an import was tried; the unfinished "{" below then brings one up
    // through the button.
    EXPECT_EQ(window.item("importError"), nullptr);
    sheet->setJsonInput("{");
    window.click(window.item("importRun"));
    QQuickItem* error = window.item("importError");
    ASSERT_NE(error, nullptr);
    EXPECT_FALSE(error->property("text").toString().isEmpty());

    sheet->setTab(AddAgentSheetModel::kCustomTab);
    QQuickItem* add = window.item("customAdd");
    ASSERT_NE(add, nullptr);
    EXPECT_TRUE(add->property("isDisabled").toBool());
    EXPECT_NE(window.item("customArgs"), nullptr);
    // The mode decides which fields exist: the arguments field goes and the API key field takes
    // its place.
    sheet->chooseMode("openAICompatible");
    EXPECT_EQ(window.item("customArgs"), nullptr);
    EXPECT_NE(window.item("customApiKey"), nullptr);

    // Closed and shown again: a new presenter on the first tab with the sample text.
    window.setShown(false);
    window.setShown(true);
    // The earlier pointer belonged to the presentation that was closed, so it is replaced before
    // use. The tab, mode and text checked below were all changed above, or would have been by a
    // kept presenter.
    sheet = window.presenter<AddAgentSheetModel>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->tab(), AddAgentSheetModel::kTemplatesTab);
    EXPECT_EQ(sheet->mode(), "acpJSONRPC");
    EXPECT_EQ(sheet->jsonInput(), AddAgentRules::sampleManifest());

    // "启用" closes the sheet, which drops the presenter that asked for it.
    QQuickItem* enable = window.item("templateEnable");
    ASSERT_NE(enable, nullptr);
    // Lets the reopened sheet settle, since the click is aimed at the button's place in the
    // window.
    QTest::qWait(50);
    window.click(enable);
    EXPECT_EQ(window.item("sheetContent"), nullptr);
    EXPECT_EQ(vm().selectedTab(), "Agents");
    // Gives deletions posted by the closing a chance to run while the window and the view model
    // still exist.
    QTest::qWait(20);
}

// "校验并热导入" of a manifest whose version command would run shows that command and runs nothing; only
// "确认导入" runs it and imports.
TEST_F(SheetViews, TheImportButtonShowsTheManifestsVersionCommandAndOnlyTheConfirmationRunsIt) {
    // The version command creates this file, so its existence tells whether the command has run.
    const std::string marker = (home.path() / "version-ran").string();
    Json manifest = Json::parse(AddAgentRules::sampleManifest().toStdString());
    // Only the binary and its version arguments are replaced; the rest stays the sample manifest,
    // which is where the agent id expected at the end comes from.
    manifest["binaries"] = {"sh"};
    manifest["versionArgs"] = {"-c", "echo ran > " + marker};
    SheetWindow window(vm(), "AddAgentSheet", QSize(600, 560), false);
    auto* sheet = window.presenter<AddAgentSheetModel>();
    ASSERT_NE(sheet, nullptr);
    sheet->setTab(AddAgentSheetModel::kImportTab);
    sheet->setJsonInput(QString::fromStdString(manifest.dump(2)));
    EXPECT_EQ(window.item("importConfirm"), nullptr);
    window.click(window.item("importRun"));
    QQuickItem* command = window.item("importCommand");
    ASSERT_NE(command, nullptr);
    const QString shown = command->property("text").toString();
    // Only the end is compared, because the program may be shown with the path it was found at.
    // The script has to appear as one quoted argument, as in sh -c 'echo ran > ...'.
    EXPECT_TRUE(shown.endsWith("sh -c " + QString::fromStdString(AgentProcess::shellQuote("echo ran > " + marker))))
        << shown.toStdString();
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Dismissing must not count as consent: the second press of import has to ask again, and the
    // file must still be missing.
    window.click(window.item("importDismissButton"));
    EXPECT_EQ(window.item("importConfirm"), nullptr);
    window.click(window.item("importRun"));
    EXPECT_FALSE(std::filesystem::exists(marker));
    window.click(window.item("importConfirmButton"));
    // Checked straight after the click without a wait, so the command has to be finished by the
    // time the click returns.
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(vm().selectedAgentID(), "custom-acp-agent");
}

TEST_F(SheetViews, TheMCPSheetShowsAFailedMountAsAFailure) {
    // The first seam is replaced by one that fails each time with a launch error for "npx", so the
    // failure does not depend on what is installed and no server is started.
    vm().setMCPSeams({[](const ZervaMCPServerConfig&, int, std::stop_token) -> MCPResult<std::vector<ZervaMCPToolDescriptor>> {
                          return ZervaMCPClientError::processLaunchFailed("npx");
                      },
                      {}});
    SheetWindow window(vm(), "MCPManagerSheet", QSize(650, 590), false);
    auto* sheet = window.presenter<MCPManagerSheetModel>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_NE(window.item("mcpEmpty"), nullptr);
    EXPECT_EQ(window.item("mcpBanner"), nullptr);
    window.click(window.item("presetChip"));
    // The mount reports back later, so the banner is polled for.
    ASSERT_TRUE(waitFor([&] { return window.item("mcpBanner") != nullptr; }));
    EXPECT_TRUE(window.item("mcpBanner")->property("isError").toBool());
    QQuickItem* card = window.item("serverCard");
    ASSERT_NE(card, nullptr);
    // A server that failed to mount is still listed, with its error on the card, and so the empty
    // notice is gone until the card is deleted.
    EXPECT_NE(window.item("serverError"), nullptr);
    EXPECT_EQ(window.item("mcpEmpty"), nullptr);
    window.click(window.item("serverDelete"));
    EXPECT_EQ(window.item("serverCard"), nullptr);

    sheet->setTab(MCPManagerSheetModel::kExposeTab);
    EXPECT_EQ(window.item("snippet"), nullptr);
    window.click(window.item("snippetToggle"));
    ASSERT_NE(window.item("snippet"), nullptr);
    // The text on screen is compared with the presenter's own, so the view may not build or alter
    // the snippet itself.
    EXPECT_EQ(window.item("snippet")->property("text").toString(), sheet->snippet());
    EXPECT_TRUE(window.item("httpTokenNote")->property("text").toString().contains("Authorization"));
    window.click(window.item("exposeSwitch"));
    // The switch has to reach the view model's configuration, not just change its own look.
    EXPECT_TRUE(vm().config().mcpServerExpose.enabled);
}

// A paste that would make the editor hold more than a manifest may is refused before the editor takes it;
// one within the limit goes in where the selection was.
TEST_F(SheetViews, AnOversizedPasteIsRefusedBeforeTheEditorLaysItOut) {
    SheetWindow window(vm(), "AddAgentSheet", QSize(600, 560), false);
    auto* sheet = window.presenter<AddAgentSheetModel>();
    ASSERT_NE(sheet, nullptr);
    sheet->setTab(AddAgentSheetModel::kImportTab);
    sheet->setJsonInput("{}");
    QQuickItem* editor = window.item("importEditor");
    ASSERT_NE(editor, nullptr);
    window.click(editor);
    // The paste below is sent as a key press to the window, so it reaches the editor only while
    // the editor has the focus.
    ASSERT_EQ(window.window().activeFocusItem(), editor);
    // The editor already holds "{}", two characters. In the second case the paste alone would fit,
    // but limit - 1 + 2 = limit + 1, so it is the sum that must be checked. In the third, 2 + 3 =
    // 5 characters are well within it. The text is plain ASCII, so characters and bytes count the
    // same.
    const struct {
        qsizetype length;
        const char* error;
        const char* text; // null: unchanged
    } cases[] = {{AddAgentRules::kMaxManifestBytes * 3, "清单超过 1 MiB，无法导入", nullptr},
                 {AddAgentRules::kMaxManifestBytes - 1, "清单超过 1 MiB，无法导入", nullptr},
                 {3, "", "{}xyz"}};
    for (const auto& c : cases) {
        sheet->setJsonInput("{}");
        sheet->importManifest(); // clears the error line, then sets one of its own
        // Puts the cursor behind "{}", which is why the accepted paste ends up as "{}xyz".
        editor->setProperty("cursorPosition", 2);
        QGuiApplication::clipboard()->setText(c.length == 3 ? QStringLiteral("xyz") : QString(c.length, QLatin1Char('x')));
        // An accepted paste has to leave the error line as it was, so its text is kept for the
        // comparison. The empty error in the third case is never read.
        const QString before = sheet->importError();
        QTest::keyClick(&window.window(), Qt::Key_V, Qt::ControlModifier);
        if (c.text == nullptr) {
            EXPECT_EQ(sheet->importError(), c.error) << c.length;
            // Both sides are checked, since a refusal has to leave the presenter's text and the
            // editor's text equally untouched.
            EXPECT_EQ(sheet->jsonInput(), "{}") << c.length;
            EXPECT_EQ(editor->property("text").toString(), "{}") << c.length;
        } else {
            EXPECT_EQ(sheet->importError(), before);
            EXPECT_EQ(sheet->jsonInput(), c.text);
        }
    }
}

// Typing into an environment row's key keeps the field's focus, so the whole text arrives rather than its
// first character, and Tab moves on to the row's value.
TEST_F(SheetViews, TypingIntoAnEnvironmentRowKeepsTheFocusAndTabMovesToTheValue) {
    const struct {
        const char* sheet;
        QSize size;
    } sheets[] = {{"AddAgentSheet", QSize(600, 560)}, {"MCPManagerSheet", QSize(650, 590)}};
    for (const auto& each : sheets) {
        SCOPED_TRACE(each.sheet);
        SheetWindow window(vm(), each.sheet, each.size, false);
        // The two presenters share no type here, so the rows are read through a function. It holds
        // the presenter's bare pointer and is used only while this window is open.
        std::function<QVariantList()> rows;
        // The presenter that is found tells which sheet this is; the lookup for the other type
        // gives null.
        if (auto* sheet = window.presenter<AddAgentSheetModel>()) {
            sheet->setTab(AddAgentSheetModel::kCustomTab);
            sheet->addEnvRow();
            rows = [sheet] { return sheet->envRows(); };
        } else if (auto* mcp = window.presenter<MCPManagerSheetModel>()) {
            mcp->setTab(MCPManagerSheetModel::kAddServerTab);
            mcp->addEnvRow();
            rows = [mcp] { return mcp->envRows(); };
        }
        // Still empty when neither presenter was found, which ends the test before rows is called.
        ASSERT_TRUE(rows);
        // The input's name is the same in the key and the value field, so the search starts inside
        // the key field.
        QQuickItem* key = window.shownItem("fieldInput", window.item("envKey"));
        ASSERT_NE(key, nullptr);
        QQuickItem* focused = window.typeInto(key, "API_URL");
        // Compares the objects, not their names: if the row were rebuilt while typing, the focus
        // would be lost or sit on another item, and only part of "API_URL" would arrive.
        ASSERT_EQ(focused, key) << (focused ? focused->metaObject()->className() : "no focus");

        QTest::keyClick(&window.window(), Qt::Key_Tab);
        focused = window.window().activeFocusItem();
        ASSERT_NE(focused, nullptr);
        // Looked up only now, after the typing, so it is the value field as it stands at this
        // moment.
        EXPECT_EQ(focused, window.shownItem("fieldInput", window.item("envValue")));
        for (const QChar c : QStringLiteral("https://x"))
            QTest::keyClick(&window.window(), c.toLatin1());
        // Typing must edit the one row that was added and not make more; both halves have to be
        // stored in it.
        ASSERT_EQ(rows().size(), 1);
        EXPECT_EQ(rows().front().toMap().value("key"), "API_URL");
        EXPECT_EQ(rows().front().toMap().value("value"), "https://x");
    }
}

TEST_F(SheetViews, TheDemonstrationStateIsDrawnInBothSchemes) {
    vm().bootstrapDemoSnapshot();
    vm().applyDemoMCPState();
    // Six pictures are written for each scheme, twelve in all, from the one demonstration state.
    for (bool dark : {false, true}) {
        const QString scheme = dark ? "dark" : "light";
        {
            // In a block of its own, so this window is gone before the MCP sheet opens.
            SheetWindow window(vm(), "AddAgentSheet", QSize(600, 560), dark);
            ASSERT_NE(window.item("templateRow"), nullptr);
            ASSERT_TRUE(window.grab().save(screens().filePath("zerva_add_agent_" + scheme + ".png")));
            auto* sheet = window.presenter<AddAgentSheetModel>();
            sheet->setTab(AddAgentSheetModel::kCustomTab);
            sheet->addEnvRow();
            ASSERT_TRUE(window.grab().save(screens().filePath("zerva_add_agent_custom_" + scheme + ".png")));
            sheet->setTab(AddAgentSheetModel::kImportTab);
            // Unfinished JSON on purpose, so the import tab is drawn with its error line.
            sheet->setJsonInput("{");
            sheet->importManifest();
            ASSERT_TRUE(window.grab().save(screens().filePath("zerva_add_agent_import_" + scheme + ".png")));
        }
        SheetWindow window(vm(), "MCPManagerSheet", QSize(650, 590), dark);
        ASSERT_NE(window.item("serverCard"), nullptr);
        ASSERT_TRUE(window.grab().save(screens().filePath("zerva_mcp_" + scheme + ".png")));
        auto* sheet = window.presenter<MCPManagerSheetModel>();
        sheet->setTab(MCPManagerSheetModel::kExposeTab);
        // Opened through the presenter instead of a click, so the picture includes the snippet.
        sheet->setShowExposeSnippet(true);
        ASSERT_TRUE(window.grab().save(screens().filePath("zerva_mcp_expose_" + scheme + ".png")));
        sheet->setTab(MCPManagerSheetModel::kAddServerTab);
        ASSERT_TRUE(window.grab().save(screens().filePath("zerva_mcp_form_" + scheme + ".png")));
    }
}

} // namespace
} // namespace zerva::test
