// Checks over the QML files the module ships (read back from its resources): every symbol they name is
// mapped, and none uses an effect that the software renderer drops without a word.
#include "app/presenters/SymbolNames.hpp"
#include "app/support/AppTest.hpp"

#include <QDirIterator>
#include <QFile>
#include <QFontDatabase>
#include <QRegularExpression>
#include <QSet>

#include <vector>

namespace zerva {
namespace {

using QmlSources = test::AppTest;

// Maps each resource path to the file's text, subfolders included. A file that cannot be opened is
// left out, and a missing resource folder gives an empty map, over which a loop would pass without
// checking anything; that is why tests assert a minimum size first.
QMap<QString, QString> moduleQmlFiles() {
    QMap<QString, QString> files;
    QDirIterator it(QStringLiteral(":/Zerva/qml"), {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly)) files.insert(it.filePath(), QString::fromUtf8(file.readAll()));
    }
    return files;
}

// The names the Material Icons font has ligatures for, from the package's code point list.
QSet<QString> materialLigatures() {
    // Stays empty when the package is not installed; the caller turns that into a failure by
    // asserting a size.
    QSet<QString> names;
    QFile list(QStringLiteral("/usr/share/fonts-material-design-icons-iconfont/scss/_variables.scss"));
    if (!list.open(QIODevice::ReadOnly)) return names;
    // Takes the name from lines of the form "some_name": e001, where the comma is optional so that
    // the last entry counts too. The multiline option lets ^ and $ match at every line of the
    // text.
    static const QRegularExpression entry(QStringLiteral("^\\s*\"([a-z0-9_]+)\":\\s*[0-9a-f]+,?$"),
                                          QRegularExpression::MultilineOption);
    const QString text = QString::fromUtf8(list.readAll());
    for (auto match = entry.globalMatch(text); match.hasNext();) names.insert(match.next().captured(1));
    return names;
}

TEST_F(QmlSources, NoFileUsesEffectsTheSoftwareRendererDrops) {
    const QMap<QString, QString> files = moduleQmlFiles();
    ASSERT_GT(files.size(), 10);
    // A plain substring search, so a banned name inside a comment fails as well, and
    // "ShaderEffect" also catches ShaderEffectSource.
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        for (const char* banned : {"layer.effect", "ShaderEffect", "Qt5Compat", "MultiEffect"})
            EXPECT_FALSE(it.value().contains(QLatin1String(banned))) << it.key().toStdString() << " uses " << banned;
}

TEST_F(QmlSources, EverySymbolNameIsMappedToALigatureOfTheFont) {
    const QSet<QString> ligatures = materialLigatures();
    ASSERT_GT(ligatures.size(), 1000) << "the Material Icons package's code point list is missing";
    // Being mapped is not enough: the target must be a ligature the font has, since a ligature
    // font draws an unknown name as plain letters.
    for (const QString& name : knownSymbolNames())
        EXPECT_TRUE(ligatures.contains(materialLigature(name))) << name.toStdString() << " -> " << materialLigature(name).toStdString();

    // Names written in the module's QML files (a symbol's `name:` or a button's `icon:`).
    static const QRegularExpression used(QStringLiteral("\\b(?:name|icon):\\s*\"([a-z0-9.]+)\""));
    // Counts the matches so that a pattern that no longer fits how the files are written fails at
    // the end instead of passing with nothing checked.
    int seen = 0;
    for (const QString& text : moduleQmlFiles())
        for (auto match = used.globalMatch(text); match.hasNext(); ++seen) {
            // Only a literal right after the colon is caught, as in icon: "chevron.down". A name
            // chosen by an expression or taken from a record is not, hence the separate list
            // below.
            const QString name = match.next().captured(1);
            EXPECT_FALSE(materialLigature(name).isEmpty()) << name.toStdString();
        }
    EXPECT_GT(seen, 5);

    // Names the desktop's pages and records use.
    const char* pageNames[] = {
        "apple.logo", "arrow.clockwise", "arrow.down.circle", "arrow.triangle.branch", "arrow.triangle.pull",
        "arrow.up", "arrow.up.forward.app", "bolt.fill", "bolt.horizontal.circle.fill", "bolt.shield.fill",
        "bubble.left", "bubble.left.and.bubble.right", "checkmark", "checkmark.circle", "checkmark.circle.fill",
        "checkmark.seal.fill", "checkmark.shield", "chevron.down", "circle", "globe", "iphone", "macwindow", "qrcode", "chevron.left", "chevron.right", "chevron.up",
        "cpu", "cpu.fill", "doc.badge.plus", "doc.on.doc", "doc.text", "doc.text.magnifyingglass",
        "dot.radiowaves.left.and.right", "ellipsis", "envelope.badge", "exclamationmark.shield",
        "exclamationmark.shield.fill", "exclamationmark.triangle.fill", "eye", "eye.slash", "folder",
        "folder.badge.gearshape", "folder.fill", "gearshape", "ipad.and.iphone.slash", "key.fill", "key.horizontal",
        "laptopcomputer", "laptopcomputer.and.iphone", "link", "link.badge.minus", "lock.doc", "lock.shield",
        "magnifyingglass", "minus.circle", "person.2", "person.badge.key", "person.crop.circle", "person.fill",
        "photo", "play.fill", "plus", "point.3.connected.trianglepath.dotted",
        "point.3.filled.connected.trianglepath.dotted", "point.topleft.down.curvedto.point.bottomright.up.fill",
        "power", "rectangle.portrait.and.arrow.right", "server.rack", "shield.lefthalf.filled", "signature",
        "square.and.arrow.down", "square.and.arrow.up", "square.and.pencil", "square.grid.2x2", "stop.circle.fill",
        "stop.fill", "terminal", "terminal.fill", "text.append", "text.line.first.and.arrowtriangle.forward", "trash",
        "waveform.path.ecg", "wrench.and.screwdriver", "xmark", "xmark.circle.fill",
    };
    for (const char* name : pageNames) EXPECT_FALSE(materialLigature(QString::fromLatin1(name)).isEmpty()) << name;
    // An unknown name must map to nothing; with some default icon in its place, the checks for
    // emptiness above could not fail.
    EXPECT_TRUE(materialLigature(u"no.such.symbol").isEmpty());
}

// The text items of a QML text (`Text`, `TextEdit`, `Label`) that do not set `textFormat` among their own
// properties, as "line N"; strings and comments are skipped, and a format set inside a nested item or
// script block does not count for the item around it.
QStringList textItemsWithoutFormat(const QString& qml) {
    // One entry for each open brace, the innermost last. Braces that belong to no text item get an
    // entry too, so that each closing brace takes off its own opening one.
    struct Block {
        bool isText = false;
        bool hasFormat = false;
        int line = 0;
    };
    QStringList missing;
    std::vector<Block> blocks;
    int line = 1;
    const QStringView text(qml);
    const qsizetype n = qml.size();
    // Gives a null character at the end of the text, which equals neither the brace nor the colon
    // it is compared with.
    auto nextNonSpace = [&](qsizetype from) {
        while (from < n && qml[from].isSpace()) ++from;
        return from < n ? qml[from] : QChar();
    };
    // A single pass in which each branch leaves i on the last character it used up, because the
    // loop's own step then moves past it.
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = qml[i];
        if (c == u'\n') {
            ++line;
        } else if (c == u'"' || c == u'\'' || c == u'`') {
            // Stops on the closing quote of the same kind, so braces and property names inside a
            // string are not seen.
            for (++i; i < n && qml[i] != c; ++i) {
                // Skips the escaped character, so that \" does not end the string.
                if (qml[i] == u'\\') ++i;
                else if (qml[i] == u'\n') ++line;
            }
        } else if (text.mid(i, 2) == u"//") {
            while (i + 1 < n && qml[i + 1] != u'\n') ++i;
        } else if (text.mid(i, 2) == u"/*") {
            const qsizetype end = qml.indexOf(u"*/", i + 2);
            line += qml.mid(i, end < 0 ? n - i : end - i).count(u'\n');
            i = end < 0 ? n : end + 1;
        } else if (c.isLetter() || c == u'_') {
            // Dots belong to the word, so Text.PlainText is read as one word and not as the item
            // Text. SheetMarkdownText is likewise compared whole and does not match.
            qsizetype end = i;
            while (end < n && (qml[end].isLetterOrNumber() || qml[end] == u'_' || qml[end] == u'.')) ++end;
            const QStringView word = text.mid(i, end - i);
            if ((word == u"Text" || word == u"TextEdit" || word == u"Label") && nextNonSpace(end) == u'{') {
                // Moves onto the brace itself, so the branch for plain braces does not push a
                // second block for it.
                i = qml.indexOf(u'{', end);
                blocks.push_back({true, false, line});
                continue;
            }
            // Looks at the innermost block only. In onTextChanged: { textFormat: 1 } that is the
            // plain block of the handler, so the TextEdit around it still counts as lacking a
            // format.
            if (word == u"textFormat" && nextNonSpace(end) == u':' && !blocks.empty() && blocks.back().isText)
                blocks.back().hasFormat = true;
            i = end - 1;
        } else if (c == u'{') {
            blocks.push_back({});
        } else if (c == u'}' && !blocks.empty()) {
            // Judged at the closing brace, because the property may stand anywhere in the item.
            // Nested items are therefore reported before the one around them, and a stray closing
            // brace with an empty stack is ignored.
            if (blocks.back().isText && !blocks.back().hasFormat)
                missing << QStringLiteral("line %1").arg(blocks.back().line);
            blocks.pop_back();
        }
    }
    return missing;
}

TEST_F(QmlSources, TheCheckForAFormatSeesTheItemsThatLackOne) {
    // Each case sets one trap: a format in a nested item, in a handler, in a comment or in a
    // string, line counting across a block comment, and a type whose name merely ends in Text.
    const std::pair<const char*, QStringList> cases[] = {
        {"Text { text: vm.name }", {"line 1"}},
        {"Text { textFormat: Text.PlainText; text: vm.name }", {}},
        {"Item {\n  Label {\n    Text { textFormat: Text.PlainText }\n  }\n}", {"line 2"}},
        {"TextEdit {\n  onTextChanged: { textFormat: 1 }\n}", {"line 1"}},
        {"Text {\n  // textFormat: Text.PlainText\n  text: \"textFormat: x { }\"\n}", {"line 1"}},
        {"Text {\n  /* a\n  b */\n  font.pixelSize: 2\n}\nText { text: \"a\" }", {"line 1", "line 6"}},
        {"SheetMarkdownText { markdown: x }\nRow { Text {\n textFormat: Text.PlainText\n } }", {}},
    };
    for (const auto& [qml, expected] : cases) EXPECT_EQ(textItemsWithoutFormat(QString::fromUtf8(qml)), expected) << qml;
}

// Outside data is never markup: each text item states its format, and the only rich ones are the markdown
// renderer's, fed by ZervaMarkdown (which escapes any HTML of the text it is given).
TEST_F(QmlSources, EveryTextItemStatesItsFormatAndOnlyTheMarkdownRendererIsRich) {
    const QMap<QString, QString> files = moduleQmlFiles();
    ASSERT_GT(files.size(), 10);
    static const QRegularExpression format(QStringLiteral("\\btextFormat:\\s*([A-Za-z.]+)"));
    QStringList rich;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        // Comparing with an empty list instead of testing for emptiness makes a failure print the
        // lines at fault.
        EXPECT_EQ(textItemsWithoutFormat(it.value()), QStringList()) << it.key().toStdString();
        for (auto match = format.globalMatch(it.value()); match.hasNext();) {
            const QString value = match.next().captured(1);
            if (value == QLatin1String("Text.PlainText") || value == QLatin1String("TextEdit.PlainText")) continue;
            // Keeps the last folder and the file name, such as "markdown/MarkdownTextRun.qml".
            // Whatever is not one of the two plain values lands here, so an automatic format or an
            // expression fails the check that follows.
            rich << it.key().section(u'/', -2);
            EXPECT_TRUE(value == QLatin1String("Text.RichText") || value == QLatin1String("TextEdit.RichText"))
                << value.toStdString();
            // Looks for the exact spelling anywhere in the file, so a rich item whose text is
            // assigned in another way fails even if it ends up calling the renderer.
            EXPECT_TRUE(it.value().contains(QLatin1String("text: ZervaMarkdown.html("))) << it.key().toStdString();
        }
    }
    rich.sort();
    // There is one entry for each rich format found, not for each file, so a second rich item in
    // either of these files fails too.
    EXPECT_EQ(rich, (QStringList{"addagent/SheetMarkdownText.qml", "markdown/MarkdownTextRun.qml"}));
}

TEST_F(QmlSources, TheFontsComeFromTheSystemPackages) {
    // Asks Qt for the installed families by name; the messages give the package that provides each
    // font.
    const QStringList families = QFontDatabase::families();
    EXPECT_TRUE(families.contains("WenQuanYi Micro Hei")) << "fonts-wqy-microhei";
    EXPECT_TRUE(families.contains("Material Icons")) << "fonts-material-design-icons-iconfont";
}

} // namespace
} // namespace zerva
