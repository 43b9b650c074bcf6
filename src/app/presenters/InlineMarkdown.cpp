/*
 * Converts a run of inline Markdown to the HTML subset of Qt's rich text, in one pass from left to
 * right. Converter::step looks at the character at the current position and lets code, emphasis,
 * link or autolink try to read a construct there. Each appends its HTML and returns the position
 * after what it took, or appends the marker as text when the construct is incomplete. Contents of
 * emphasis and links go through a nested Converter. The same pass can also report which stretches
 * were taken as a unit.
 */
#include "app/presenters/InlineMarkdown.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace zerva {
namespace {

// Bounds the recursion through nested converters. At this depth emphasis markers and "[" are plain
// text, while code and autolinks, which do not recurse, still work.
constexpr int kMaxNesting = 12;
constexpr qsizetype kMaxLinkText = 1000;

bool isAsciiPunctuation(QChar ch) {
    return ch.unicode() < 128 && QStringView(u"!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~").contains(ch);
}

// Positions outside the text count as blank, so a marker at the very end cannot open anything.
bool isSpaceAt(QStringView text, qsizetype i) { return i < 0 || i >= text.size() || text[i].isSpace(); }

// The double quote is escaped too because the result is also placed inside a quoted href
// attribute.
void appendEscaped(QString& out, QChar ch) {
    switch (ch.unicode()) {
    case u'&': out += QLatin1String("&amp;"); break;
    case u'<': out += QLatin1String("&lt;"); break;
    case u'>': out += QLatin1String("&gt;"); break;
    case u'"': out += QLatin1String("&quot;"); break;
    case u'\n': out += QLatin1String("<br/>"); break;
    default: out += ch;
    }
}

QString escaped(QStringView text) {
    QString out;
    for (QChar ch : text) appendEscaped(out, ch);
    return out;
}

// Needs `at` inside the text and returns at least 1, which callers rely on to move forward.
qsizetype runLength(QStringView text, qsizetype at) {
    qsizetype end = at;
    while (end < text.size() && text[end] == text[at]) ++end;
    return end - at;
}

// Works on one stretch of text, with positions relative to that stretch. Nested stretches get
// their own instance, so the remembered failed searches of one never apply to another. The text
// and the style are only referred to and must outlive it.
class Converter {
public:
    Converter(QStringView text, const InlineMarkdownStyle& style, int depth, bool inLink)
        : text_(text), style_(style), depth_(depth), inLink_(inLink) {}

    // With `spans`, also the stretches of more than one character that each step took: constructs, escapes
    // and runs of markers.
    QString run(std::vector<std::pair<qsizetype, qsizetype>>* spans = nullptr) {
        QString out;
        qsizetype i = 0;
        while (i < text_.size()) {
            const qsizetype from = i;
            step(out, i);
            // Ends are exclusive: "a *b*" reports one span, 2 to 5. Nested converters run without
            // `spans`, so positions always refer to the outermost text.
            if (spans != nullptr && i - from > 1) spans->emplace_back(from, i);
        }
        return out;
    }

private:
    // One construct or character at i, converted onto `out`; i moves past it.
    void step(QString& out, qsizetype& i) {
        const QChar ch = text_[i];
        // Tested before the markers, so an escaped one never opens a construct. A backslash at the
        // end or before anything but ASCII punctuation stays as text.
        if (ch == u'\\' && i + 1 < text_.size() && isAsciiPunctuation(text_[i + 1])) {
            appendEscaped(out, text_[i + 1]);
            i += 2;
        } else if (ch == u'`') {
            i = code(out, i);
        } else if ((ch == u'*' || ch == u'_' || ch == u'~') && depth_ < kMaxNesting) {
            i = emphasis(out, i);
        } else if (ch == u'[' && !inLink_ && depth_ < kMaxNesting) {
            i = link(out, i);
        } else if (ch == u'<' && !inLink_) {
            i = autolink(out, i);
        } else {
            appendEscaped(out, ch);
            ++i;
        }
    }

    QString inner(QStringView part, bool inLink) const {
        // Once inside a link the flag holds at every deeper level, so no anchor is placed within
        // another.
        return Converter(part, style_, depth_ + 1, inLink || inLink_).run();
    }

    qsizetype code(QString& out, qsizetype at) {
        const qsizetype ticks = runLength(text_, at);
        qsizetype search = at + ticks;
        // An earlier search for a run of this length reached the end without success, so a search
        // starting later must fail as well. Runs of 16 or more backticks have no slot and are
        // searched each time.
        if (ticks < qsizetype(noCodeCloserFrom_.size()) && noCodeCloserFrom_[ticks] >= 0 &&
            search >= noCodeCloserFrom_[ticks]) {
            out += QString(ticks, u'`');
            return search;
        }
        while (search < text_.size()) {
            const qsizetype next = text_.indexOf(u'`', search);
            if (next < 0) break;
            const qsizetype length = runLength(text_, next);
            // Only a run of exactly the same length closes, so shorter runs can be part of the
            // code: "`` `a` ``" shows `a` with its backticks. One space is stripped from each
            // side, unless the content is all blank.
            if (length == ticks) {
                QStringView content = text_.mid(at + ticks, next - at - ticks);
                if (content.size() >= 2 && content.front() == u' ' && content.back() == u' ' &&
                    !content.trimmed().isEmpty())
                    content = content.mid(1, content.size() - 2);
                out += QStringLiteral("<code style=\"font-family: '%1'\">").arg(style_.codeFamily);
                // Appended after arg has finished, so a "%1" within the code is not taken for a
                // placeholder.
                out += escaped(content);
                out += QLatin1String("</code>");
                return next + length;
            }
            search = next + length;
        }
        if (ticks < qsizetype(noCodeCloserFrom_.size())) noCodeCloserFrom_[ticks] = at + ticks;
        out += QString(ticks, u'`');
        return at + ticks;
    }

    // The closing run for `marker` × `width` after `from`, or -1.
    qsizetype closer(QChar marker, qsizetype width, qsizetype from) {
        // Two slots for each marker, by width: "*" uses 0 and 1, "_" 2 and 3, "~" 4 and 5. For
        // "__" this gives 1 * 2 + 1 = 3.
        const int slot = (marker == u'*' ? 0 : marker == u'_' ? 1 : 2) * 2 + int(width - 1);
        if (noCloserFrom_[slot] >= 0 && from >= noCloserFrom_[slot]) return -1;
        qsizetype search = from;
        while (search < text_.size()) {
            const qsizetype next = text_.indexOf(marker, search);
            if (next < 0) break;
            const qsizetype length = runLength(text_, next);
            // The closer must directly follow text and cannot sit right at the start, so "****"
            // makes no empty bold.
            const bool afterText = next > from && !isSpaceAt(text_, next - 1);
            // An underscore followed by a letter or digit is within a word and does not close.
            const bool wordAfter = marker == u'_' && next + length < text_.size() && text_[next + length].isLetterOrNumber();
            // A longer run may close a shorter opener: in "*a**" the first of the two stars closes
            // and the other stays as text.
            if (length >= width && afterText && !wordAfter) return next;
            search = next + length;
        }
        noCloserFrom_[slot] = from;
        return -1;
    }

    qsizetype emphasis(QString& out, qsizetype at) {
        const QChar marker = text_[at];
        const qsizetype length = runLength(text_, at);
        // Strikethrough needs two tildes, so a single one fails the length test below. For the
        // others one marker is italic and two or more are bold.
        const qsizetype width = marker == u'~' ? 2 : std::min<qsizetype>(length, 2);
        const bool wordBefore = marker == u'_' && at > 0 && text_[at - 1].isLetterOrNumber();
        // An opener must touch the text after it, and "_" must not follow a letter or digit, which
        // leaves "snake_case" alone. The whole run is then taken as text, so its remaining markers
        // are not tried again.
        if (length < width || isSpaceAt(text_, at + width) || wordBefore) {
            out += text_.mid(at, length).toString();
            return at + length;
        }
        const qsizetype close = closer(marker, width, at + width);
        if (close < 0) {
            out += text_.mid(at, length).toString();
            return at + length;
        }
        const char* tag = marker == u'~' ? "s" : width == 2 ? "b" : "i";
        out += QStringLiteral("<%1>").arg(QLatin1String(tag));
        out += inner(text_.mid(at + width, close - at - width), false);
        out += QStringLiteral("</%1>").arg(QLatin1String(tag));
        return close + width;
    }

    // "[text](destination)" or "[text](destination "title")"; anything else leaves the "[" as text.
    qsizetype link(QString& out, qsizetype at) {
        qsizetype nesting = 0;
        qsizetype close = -1;
        // A bounded window keeps a text of many lone "[" linear.
        const qsizetype window = std::min<qsizetype>(text_.size(), at + kMaxLinkText);
        // Inner brackets are counted, so the label ends at the "]" that balances the first "[". A
        // backslash hides the next character from the count.
        for (qsizetype i = at; i < window; ++i) {
            if (text_[i] == u'\\') { ++i; continue; }
            if (text_[i] == u'[') ++nesting;
            if (text_[i] == u']' && --nesting == 0) { close = i; break; }
        }
        if (close < 0) {
            // Only the bracket is consumed; the text after it is converted as usual, including any
            // markers in it. The other failures below do the same.
            out += QLatin1String("[");
            return at + 1;
        }
        if (close + 1 >= text_.size() || text_[close + 1] != u'(') {
            out += QLatin1String("[");
            return at + 1;
        }
        qsizetype i = close + 2;
        while (i < text_.size() && text_[i] == u' ') ++i;
        QString destination;
        if (i < text_.size() && text_[i] == u'<') {
            const qsizetype end = text_.indexOf(u'>', i);
            // The angle-bracket form may hold blanks but no line break.
            if (end < 0 || text_.mid(i, end - i).contains(u'\n')) { out += QLatin1String("["); return at + 1; }
            destination = text_.mid(i + 1, end - i - 1).toString();
            i = end + 1;
        } else {
            int parens = 0;
            while (i < text_.size() && !text_[i].isSpace()) {
                if (text_[i] == u'(') ++parens;
                // Balanced brackets belong to the destination: "[a](b(c)d)" gives "b(c)d", as the
                // first ")" pairs with the inner "(" and only the second, met at count 0, ends it.
                if (text_[i] == u')' && parens-- == 0) break;
                destination += text_[i];
                ++i;
            }
        }
        while (i < text_.size() && text_[i] == u' ') ++i;
        // A title is skipped over and does not reach the output.
        if (i < text_.size() && text_[i] == u'"') {
            const qsizetype end = text_.indexOf(u'"', i + 1);
            if (end < 0) { out += QLatin1String("["); return at + 1; }
            i = end + 1;
            while (i < text_.size() && text_[i] == u' ') ++i;
        }
        if (i >= text_.size() || text_[i] != u')') {
            out += QLatin1String("[");
            return at + 1;
        }
        // The label is converted with links switched off, while the destination is passed on as
        // typed, without its backslashes being resolved.
        appendAnchor(out, destination, inner(text_.mid(at + 1, close - at - 1), true));
        return i + 1;
    }

    // "<scheme:rest>" with no blanks inside.
    qsizetype autolink(QString& out, qsizetype at) {
        qsizetype i = at + 1;
        qsizetype schemeLength = 0;
        while (i < text_.size() && (text_[i].isLetterOrNumber() || text_[i] == u'+' || text_[i] == u'.' || text_[i] == u'-') &&
               text_[i].unicode() < 128) {
            ++i;
            ++schemeLength;
        }
        // The scheme needs 2 to 32 characters, a leading letter and a colon, so "<b>" has its
        // bracket escaped and appears as text.
        if (schemeLength < 2 || schemeLength > 32 || !text_[at + 1].isLetter() || i >= text_.size() || text_[i] != u':') {
            out += QLatin1String("&lt;");
            return at + 1;
        }
        qsizetype end = i;
        while (end < text_.size() && text_[end] != u'>' && text_[end] != u'<' && !text_[end].isSpace()) ++end;
        if (end >= text_.size() || text_[end] != u'>') {
            out += QLatin1String("&lt;");
            return at + 1;
        }
        const QString target = text_.mid(at + 1, end - at - 1).toString();
        // The label is escaped, not converted, so "*" or "_" in an address stays as it is.
        appendAnchor(out, target, escaped(target));
        return end + 1;
    }

    void appendAnchor(QString& out, const QString& target, const QString& labelHtml) const {
        // Both values go into one arg call, which fills the placeholders together, so a "%2"
        // inside the address is not replaced by the colour.
        out += QStringLiteral("<a href=\"%1\" style=\"color: %2; text-decoration: none\">")
                   .arg(escaped(target), style_.linkColor.name(QColor::HexRgb));
        out += labelHtml;
        out += QLatin1String("</a>");
    }

    QStringView text_;
    const InlineMarkdownStyle& style_;
    int depth_;
    bool inLink_;
    // Where a search for a closer already failed to the end of the text: a later opener cannot match
    // either, which keeps long texts full of lone markers linear.
    std::array<qsizetype, 6> noCloserFrom_ = {-1, -1, -1, -1, -1, -1};
    // Indexed by the length of the backtick run; -1 means no search of that length has failed yet.
    std::array<qsizetype, 16> noCodeCloserFrom_ = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
};

} // namespace

// The result is one paragraph, even for an empty run. Its line spacing uses a Qt-specific style
// property, so it is meant for Qt's rich text and not for a browser.
QString inlineMarkdownToHtml(QStringView run, const InlineMarkdownStyle& style) {
    // 3.5 points between lines, white space kept as typed.
    return QStringLiteral("<p style=\"margin: 0; white-space: pre-wrap; line-height: 3.5px; "
                          "-qt-line-height-type: line-distance\">") +
           Converter(run, style, 0, false).run() + QStringLiteral("</p>");
}

} // namespace zerva

namespace zerva {

std::vector<std::pair<qsizetype, qsizetype>> inlineMarkdownSpans(QStringView run) {
    std::vector<std::pair<qsizetype, qsizetype>> spans;
    const InlineMarkdownStyle style;
    // Runs the real conversion and drops the HTML, so the spans agree with what
    // inlineMarkdownToHtml consumes. The default style affects only the dropped text.
    Converter(run, style, 0, false).run(&spans);
    return spans;
}

} // namespace zerva
