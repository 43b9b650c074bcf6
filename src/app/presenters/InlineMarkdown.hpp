#pragma once
// Inline Markdown of one message run to Qt rich text: emphasis, strong emphasis, strikethrough, inline
// code, links and autolinks, backslash escapes. Block syntax (headings, lists, quotes, fences) shows as
// typed, and white space and line breaks are kept. Everything else is escaped, so HTML in a message shows as
// text. Link targets are only written into the text; whether a click opens one is LinkPolicy's decision.
// Pure; linear in the run's length for unmatched delimiters.
#include <QColor>
#include <QString>
#include <QStringView>

#include <utility>
#include <vector>

namespace zerva {

struct InlineMarkdownStyle {
    QColor linkColor;
    QString codeFamily;
};

QString inlineMarkdownToHtml(QStringView run, const InlineMarkdownStyle& style);

// The stretches [first, second) of `run` that its outermost constructs take (code spans, emphasis, links,
// autolinks, escapes, runs of markers), in order: a run cut only outside them reads the same in two parts.
std::vector<std::pair<qsizetype, qsizetype>> inlineMarkdownSpans(QStringView run);

} // namespace zerva
