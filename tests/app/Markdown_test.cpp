#include "app/presenters/InlineMarkdown.hpp"
#include "app/presenters/LinkPolicy.hpp"
#include "app/presenters/MessageSegments.hpp"
#include "app/qml/MarkdownBlocks.hpp"
#include "app/qml/Singletons.hpp"
#include "app/qml/ZervaLinks.hpp"
#include "app/services/PictureFile.hpp"
#include "app/support/AppTest.hpp"
#include "app/support/QmlScene.hpp"
#include "app/support/RecordingLinkOpener.hpp"
#include "support/ScopedEnv.hpp"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextDocument>

#include <algorithm>
#include <map>

#include <sys/stat.h>

namespace zerva {
namespace {

using Markdown = test::AppTest;
using Kind = MessageSegment::Kind;

MessageSegment text(const char* value) { return {Kind::text, QString::fromUtf8(value)}; }
MessageSegment image(const char* value) { return {Kind::image, QString::fromUtf8(value)}; }

TEST_F(Markdown, SegmentsOfAMessage) {
    struct Row {
        const char* raw;
        std::vector<MessageSegment> segments;
    };
    const Row rows[] = {
        {"", {text("")}},
        {"one\ntwo", {text("one\ntwo")}},
        {"before\n@image:</abs/a.png>\nafter", {text("before"), image("/abs/a.png"), text("after")}},
        {"@image:~/pics/a.png", {image("~/pics/a.png")}},
        {" \t@image:  <~/b.png>  ", {image("~/b.png")}},
        {"x @image:/a.png", {text("x @image:/a.png")}},
        {"@IMAGE:/a.png", {text("@IMAGE:/a.png")}},
        {"a\n@image:<>\nb", {text("a"), text("b")}},
        {"a\n@image:\nb", {text("a"), text("b")}},
        {"@image:<a.png", {image("<a.png")}},
        {"@image:/a.png\n@image:/b.png", {image("/a.png"), image("/b.png")}},
        {"a\n\n  b  \n@image:/c.png", {text("a\n\n  b  "), image("/c.png")}},
        // A carriage return is part of the line: the path keeps it, so the brackets stay.
        {"@image:</a.png>\r", {image("</a.png>\r")}},
    };
    for (const Row& row : rows) EXPECT_EQ(segmentMessage(QString::fromUtf8(row.raw)), row.segments) << row.raw;
}

QString plainOf(const QString& html) {
    QTextDocument document;
    document.setHtml(html);
    return document.toPlainText();
}

TEST_F(Markdown, BlocksCutRunsAtBlankLinesAndLongStretchesAndJoinBackToTheRuns) {
    using K = MessageSegment::Kind;
    struct Row {
        const char* raw;
        std::vector<MessageBlock> blocks;
    };
    const std::vector<Row> rows{
        {"", {{K::text, "", true}}},
        {"one\ntwo", {{K::text, "one\ntwo", true}}},
        {"a\n\nb", {{K::text, "a", true}, {K::text, "\nb", false}}},
        {"a\n\n\nb\n", {{K::text, "a", true}, {K::text, "\n\nb", false}, {K::text, "", false}}},
        {"a\n@image:<p.png>\n\nb", {{K::text, "a", true}, {K::image, "p.png", true}, {K::text, "\nb", true}}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(messageBlocks(QString::fromUtf8(row.raw)), row.blocks) << row.raw;

    QStringList lines;
    for (int i = 0; i < 3 * kMaxBlockLines + 5; ++i)
        lines << QString("line %1").arg(i);
    const std::vector<MessageBlock> blocks = messageBlocks(lines.join('\n'));
    ASSERT_EQ(blocks.size(), 4u);
    QStringList joined;
    for (const MessageBlock& block : blocks) {
        EXPECT_LE(block.value.count('\n'), kMaxBlockLines - 1);
        joined << block.value;
    }
    EXPECT_EQ(joined.join('\n'), lines.join('\n'));
}

// The blocks of one run joined again: "\n" between them, nothing before one that continues its line.
QString joined(const std::vector<MessageBlock>& blocks) {
    QString out;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0 && !blocks[i].continuesLine) out += u'\n';
        out += blocks[i].value;
    }
    return out;
}

// `piece` again and again, up to `length` characters (never cutting one of its characters).
QString repeated(const QString& piece, qsizetype length) {
    QString out;
    while (out.size() + piece.size() <= length) out += piece;
    return out;
}

// How many of each construct the rich text of `run` holds.
std::map<QString, qsizetype> constructsOf(QStringView run) {
    const QString html = inlineMarkdownToHtml(run, {QColor("#000000"), "Mono"});
    std::map<QString, qsizetype> out;
    for (const char* tag : {"<b>", "<i>", "<s>", "<code", "<a "})
        out[tag] = html.count(QLatin1String(tag));
    return out;
}

// Lines far longer than a block may hold: cut after a sentence where there is one, else after a word or
// between ideographs, never inside a character a reader sees (emoji joined by ZWJ, flags, skin tones) nor
// inside a link, emphasis or code span; a code block longer than the bound is cut only between its lines.
TEST_F(Markdown, BlocksAreBoundedByCharactersAndCutWhereTheTextAllows) {
    const QString fence = "```cpp\n" + repeated("    int x = parse(input); // one step of the loop\n\n", 6000) + "```";
    struct Row {
        const char* name;
        QString raw;
        const char* cutAfter; // what every block ends with that the next one continues; "" for anything
        bool cutInLines;      // some block continues its line
        QStringList starts = {}; // what every block starts with one of, when given
    };
    const QStringList emoji{"👩‍💻", "👨‍👩‍👧", "🇯🇵", "👍🏽"};
    const std::vector<Row> rows{
        {"a 100,000-character line of sentences",
         repeated("The parser reads each field in turn and hands the rest on to the next one. ", 100000), ". ",
         true},
        {"a line of Chinese", repeated("这一段说明了流式输出的工作方式，每一个片段都会立即显示在窗口中。", 30000), "。", true},
        {"Chinese without punctuation", repeated("流式输出的工作方式", 10000), "", true},
        {"emoji with joiners, flags and skin tones, no blanks", repeated(emoji.join(""), 20000), "", true, emoji},
        {"words without sentences", repeated("word ", 10000), " ", true},
        {"links, emphasis and code spans",
         repeated("see [the long guide to parsing](https://example.com/guide/parsing) and **the bold part of it** "
                  "or *this* with `code(x, y)` done ",
                  20000),
         " ", true},
        {"a paragraph, then a code block longer than the bound", "before it\n" + fence + "\nafter it", "", false},
        {"short lines", repeated("a short line\n", 20000), "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<MessageBlock> blocks = messageBlocks(row.raw);
        ASSERT_GT(blocks.size(), 2u);
        EXPECT_EQ(joined(blocks), row.raw);
        bool continued = false;
        std::map<QString, qsizetype> constructs;
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, row.raw);
        qsizetype at = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const MessageBlock& block = blocks[i];
            EXPECT_LE(block.value.size(), kMaxBlockCharacters) << i;
            EXPECT_EQ(block.startsSegment, i == 0) << i;
            if (!row.starts.isEmpty()) {
                EXPECT_TRUE(std::any_of(row.starts.begin(), row.starts.end(),
                                        [&](const QString& start) { return block.value.startsWith(start); }))
                    << i;
            }
            if (i > 0 && !block.continuesLine) ++at;
            if (block.continuesLine) {
                continued = true;
                // Never inside a character: the whole line has a grapheme boundary there.
                finder.setPosition(at);
                EXPECT_TRUE(finder.isAtBoundary()) << i;
                EXPECT_TRUE(blocks[i - 1].value.endsWith(QString::fromUtf8(row.cutAfter))) << i;
                EXPECT_GE(blocks[i - 1].value.size(), kMaxBlockCharacters / 2) << i;
            }
            at += block.value.size();
            for (const auto& [tag, count] : constructsOf(block.value)) constructs[tag] += count;
        }
        EXPECT_EQ(continued, row.cutInLines);
        // Each construct reads in its block as it does in the whole text; a code block too long for one
        // block shows as typed, in parts.
        if (!row.raw.contains("```")) {
            EXPECT_EQ(constructs, constructsOf(row.raw));
        }
    }

    // A code block within the bound is one block, blank lines and all: it reads as code.
    const QString code = "```\nint x;\n\nint y;\n```";
    EXPECT_EQ(messageBlocks("text\n" + code + "\nmore"),
              (std::vector<MessageBlock>{
                  {Kind::text, "text", true}, {Kind::text, code, false}, {Kind::text, "more", false}}));
    EXPECT_EQ(constructsOf(code)["<code"], 1);
    // A longer one: its blank lines cut nothing, it starts a block of its own and the text after it too.
    const std::vector<MessageBlock> blocks = messageBlocks("before it\n" + fence + "\nafter it");
    EXPECT_EQ(blocks.front().value, "before it");
    EXPECT_TRUE(blocks[1].value.startsWith("```cpp\n"));
    EXPECT_EQ(blocks[blocks.size() - 2].value.right(4), "\n```");
    EXPECT_EQ(blocks.back().value, "after it");
    for (size_t i = 1; i + 2 < blocks.size(); ++i)
        EXPECT_EQ(blocks[i].value.count('\n'), kMaxBlockLines - 1) << i; // never cut at a blank line
}

// A streamed answer: each longer text changes the last block or adds one, never the blocks before.
TEST_F(Markdown, AGrowingMessageChangesOnlyItsLastBlock) {
    MarkdownBlocks model;
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset), removed(&model, &QAbstractItemModel::rowsRemoved),
        changed(&model, &QAbstractItemModel::dataChanged), inserted(&model, &QAbstractItemModel::rowsInserted);
    QString text;
    for (int paragraph = 0; paragraph < 60; ++paragraph)
        for (int word = 0; word < 40; ++word) {
            text += QString("w%1 ").arg(word);
            if (word == 39) text += QStringLiteral("\n\n");
            const int last = model.count() - 1;
            const int changedBefore = static_cast<int>(changed.count());
            model.setRaw(text);
            for (qsizetype i = changedBefore; i < changed.count(); ++i)
                ASSERT_GE(changed[i][0].toModelIndex().row(), last) << text.size();
        }
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(model.count(), 61); // sixty paragraphs and the empty line after the last
    EXPECT_EQ(inserted.count(), 61); // the first block, then one per paragraph's end
}

// `whole` streamed in pieces of each size, then replaced: after each change the growing blocks are those
// of the whole text so far, and the index they report is the first block that differs from before.
void expectGrowingBlocksOfTheWholeText(const QString& whole, std::initializer_list<qsizetype> pieces) {
    for (const qsizetype piece : pieces) {
        GrowingMessageBlocks growing;
        std::vector<MessageBlock> before;
        auto check = [&](const QString& text, size_t changed) {
            const std::vector<MessageBlock> expected = messageBlocks(text);
            ASSERT_EQ(growing.blocks(), expected) << piece << ": " << text.toStdString();
            ASSERT_EQ(growing.size(), text.size());
            ASSERT_LE(changed, expected.size());
            for (size_t i = 0; i < changed; ++i)
                ASSERT_EQ(before.at(i), expected[i]) << text.toStdString();
            if (changed < expected.size() && changed < before.size()) {
                ASSERT_NE(before[changed], expected[changed]) << text.toStdString();
            }
            before = expected;
        };
        for (qsizetype length = 0; length < whole.size(); length += piece) {
            const QStringView more = QStringView(whole).mid(length, piece);
            const size_t changed = growing.append(more);
            check(whole.left(length + more.size()), changed);
        }
        // Not a longer text: cut again from the start.
        for (const QString& text : {whole.left(whole.size() / 2), QStringLiteral("other\n\ntext"), QString()}) {
            const size_t changed = growing.reset(text);
            check(text, changed);
        }
    }
}

TEST_F(Markdown, GrowingBlocksAreTheBlocksOfTheWholeTextAfterEachChange) {
    QStringList lines{"# Title", "", "para one", "still one", "", "", "@image: <a.png>", "after", "@ima", "x"};
    for (int i = 0; i < kMaxBlockLines + 3; ++i)
        lines << QString("long %1").arg(i);
    lines << "" << "  @image:  " << "@image: b.png" << "" << "@image:" << "" << "" << "end\r" << "@image: c";
    lines << "```" << "" << "in code" << "" << "~~~" << "```" << "" << "after code";
    expectGrowingBlocksOfTheWholeText(lines.join('\n'), {1, 2, 3, 7, 40});
}

// The same for lines far longer than a block, a code block longer than the bound, and a long line of
// blanks that turns into a picture line at its end.
TEST_F(Markdown, GrowingBlocksOfLongLinesAreTheBlocksOfTheWholeText) {
    const QString whole = repeated("One sentence of the answer, then the next. ", 7000) + "\n" +
                          repeated("中文的句子，还有更多。", 3000) + "\n```\n" + repeated("code line\n\n", 3000) +
                          "```\n" + repeated("👩‍💻 [a link](https://example.com/x) **bold text** and `x` ", 5000) +
                          "\n" + QString(4000, u' ') + "@image: p.png\nend";
    expectGrowingBlocksOfTheWholeText(whole, {13, 101, 997});
}

TEST_F(Markdown, InlineConversionTable) {
    const InlineMarkdownStyle style{QColor("#2C587C"), "Mono"};
    struct Row {
        const char* markdown;
        const char* contains; // in the rich text
        const char* plain;    // what the reader sees
    };
    const Row rows[] = {
        {"**b**", "<b>b</b>", "b"},
        {"*i* and _j_", "<i>i</i> and <i>j</i>", "i and j"},
        {"~~gone~~", "<s>gone</s>", "gone"},
        {"`a < b`", "<code style=\"font-family: 'Mono'\">a &lt; b</code>", "a < b"},
        {"`` a `b` ``", ">a `b`</code>", "a `b`"},
        {"[站点](https://example.com/a?b=1&c=2)", "<a href=\"https://example.com/a?b=1&amp;c=2\"", "站点"},
        {"<https://example.com>", "<a href=\"https://example.com\"", "https://example.com"},
        {"[x](javascript:alert(1))", "<a href=\"javascript:alert(1)\"", "x"},
        {"# heading", "# heading", "# heading"},
        {"- item\n> quote", "- item<br/>&gt; quote", "- item\n> quote"},
        {"<b>raw</b> & \"q\"", "&lt;b&gt;raw&lt;/b&gt; &amp; &quot;q&quot;", "<b>raw</b> & \"q\""},
        {"\\*not\\*", "*not*", "*not*"},
        {"2 * 3 * 4", "2 * 3 * 4", "2 * 3 * 4"},
        {"snake_case_name", "snake_case_name", "snake_case_name"},
        {"**unclosed", "**unclosed", "**unclosed"},
        {"[a](<https://x.test/a b>)", "href=\"https://x.test/a b\"", "a"},
        {"  two  spaces", "  two  spaces", "  two  spaces"},
    };
    for (const Row& row : rows) {
        const QString html = inlineMarkdownToHtml(QString::fromUtf8(row.markdown), style);
        EXPECT_TRUE(html.contains(QString::fromUtf8(row.contains))) << row.markdown << "\n" << html.toStdString();
        EXPECT_EQ(plainOf(html), QString::fromUtf8(row.plain)) << row.markdown;
    }
}

TEST_F(Markdown, RunsKeepTheirLinesWithExtraSpacingBetween) {
    QTextDocument document;
    document.setHtml(inlineMarkdownToHtml(u"one\ntwo", {QColor("#000000"), "Mono"}));
    ASSERT_EQ(document.blockCount(), 1) << "a line feed is a line break, not a paragraph";
    const QTextBlockFormat format = document.firstBlock().blockFormat();
    EXPECT_EQ(format.lineHeightType(), QTextBlockFormat::LineDistanceHeight);
    EXPECT_DOUBLE_EQ(format.lineHeight(), 3.5);
}

TEST_F(Markdown, ManyLoneMarkersStayCheap) {
    QString hostile = QStringLiteral("`");
    for (int i = 0; i < 20000; ++i) hostile += QStringLiteral("*a _b [c ~~e ");
    const QString html = inlineMarkdownToHtml(hostile, {QColor("#000000"), "Mono"});
    EXPECT_EQ(plainOf(html), hostile);
}

TEST_F(Markdown, OnlyHttpsOrLoopbackHttpLinksOpen) {
    struct Row {
        const char* link;
        bool opens;
    };
    const Row rows[] = {
        {"https://example.com/x", true},     {"HTTPS://Example.com", true},  {"http://127.0.0.1:5173/", true},
        {"http://localhost:3000", true},     {"http://[::1]:8080/", true},   {"http://127.9.9.9/", true},
        {"http://example.com", false},       {"http://10.0.0.1/", false},    {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},      {"zerva://auth/callback", false}, {"mailto:a@b.test", false},
        {"https://", false},                 {"", false},                    {"ftp://example.com", false},
        {"http://127.0.0.1.evil.test/", false},
    };
    for (const Row& row : rows) EXPECT_EQ(mayOpenLink(QUrl(QString::fromUtf8(row.link), QUrl::StrictMode)), row.opens) << row.link;
}

TEST_F(Markdown, ClickedLinksGoThroughTheOneOpener) {
    test::QmlScene scene(R"qml(RichMarkdownText { width: 380; raw: "[bad](file:///etc/passwd) [ok](https://example.com/ok)" })qml");
    auto opener = std::make_shared<test::RecordingLinkOpener>();
    ZervaLinks* links = moduleSingleton<ZervaLinks>(scene.engine(), "ZervaLinks");
    ASSERT_NE(links, nullptr);
    links->setOpener(opener);
    EXPECT_FALSE(links->open("file:///etc/passwd"));
    EXPECT_FALSE(links->open("zerva://auth/callback?access_token=x"));
    EXPECT_TRUE(links->open("https://example.com/ok"));
    EXPECT_EQ(opener->opened, QStringList({"https://example.com/ok"}));

    // Real clicks on the rendered text "bad ok": the first link's letters, then the second's.
    QQuickItem* edit = scene.item("markdownRun");
    ASSERT_NE(edit, nullptr);
    auto clickAt = [&](int position) {
        QRectF glyph;
        QMetaObject::invokeMethod(edit, "positionToRectangle", Q_RETURN_ARG(QRectF, glyph), Q_ARG(int, position));
        scene.click(edit, QPointF(glyph.x() + 3, glyph.center().y()));
    };
    opener->opened.clear();
    clickAt(1);
    EXPECT_TRUE(opener->opened.isEmpty());
    clickAt(5);
    EXPECT_EQ(opener->opened, QStringList({"https://example.com/ok"}));
}

TEST_F(Markdown, PicturesAreReadOnlyFromRegularFilesWithinTheLimits) {
    QTemporaryDir folder;
    const QString png = folder.filePath("shot.png");
    QImage picture(800, 400, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    ASSERT_TRUE(picture.save(png));
    const QString fifo = folder.filePath("pipe.png");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString text = folder.filePath("notes.png");
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a picture");
    file.close();
    const QString big = folder.filePath("big.png");
    QFile bigFile(big);
    ASSERT_TRUE(bigFile.open(QIODevice::WriteOnly));
    ASSERT_TRUE(bigFile.resize(kMaxPictureBytes + 1));
    bigFile.close();

    const std::optional<QImage> read = readPictureFile(png, QSize(760, 560));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), QSize(760, 380)) << "decoded no larger than it is shown";
    for (const QString& refused : {fifo, text, big, folder.path(), folder.filePath("missing.png"), QStringLiteral("/dev/zero")})
        EXPECT_FALSE(readPictureFile(refused, QSize(760, 560))) << refused.toStdString();
}

TEST_F(Markdown, PictureLinesShowThePictureOrItsNameFromTheHomeFolder) {
    QTemporaryDir home;
    zerva::testing::ScopedEnv env("HOME", home.path().toStdString());
    ASSERT_TRUE(QDir(home.path()).mkpath("pics"));
    QImage picture(100, 50, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(home.filePath("pics/a.png")));
    const QString fifo = home.filePath("pics/pipe.png");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    test::QmlScene scene(R"qml(Column {
        width: 400
        MarkdownPicture { objectName: "found"; path: "~/pics/a.png" }
        MarkdownPicture { objectName: "missing"; path: "~/pics/none.png" }
        MarkdownPicture { objectName: "pipe"; path: "~/pics/pipe.png" }
    })qml");
    auto child = [&](const char* picture, const char* part) {
        return scene.item(scene.item(picture), part);
    };
    QTRY_VERIFY(child("found", "pictureImage")->isVisible());
    // Scaled to fit 380 × 280: a 2:1 picture is 380 wide.
    EXPECT_EQ(child("found", "pictureImage")->width(), 380);
    EXPECT_EQ(child("found", "pictureImage")->height(), 190);
    QTRY_VERIFY(child("missing", "pictureFallback")->isVisible());
    EXPECT_EQ(child("missing", "pictureName")->property("text").toString(), "none.png");
    QTRY_VERIFY(child("pipe", "pictureFallback")->isVisible());
    EXPECT_FALSE(child("pipe", "pictureImage")->isVisible());
}

} // namespace
} // namespace zerva
