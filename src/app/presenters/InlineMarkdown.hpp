#pragma once
// Inline Markdown of one message run to Qt rich text: emphasis, strong emphasis, strikethrough, inline
// code, links and autolinks, backslash escapes. Block syntax (headings, lists, quotes, fences) shows as
// typed, and white space and line breaks are kept. Everything else is escaped, so HTML in a message shows as
// text. Link targets are only written into the text; whether a click opens one is LinkPolicy's decision.
// Pure; linear in the run's length for unmatched delimiters.
#include <QColor>
#include <QString>
#include <QStringView>

namespace zerva {

struct InlineMarkdownStyle {
    QColor linkColor;
    QString codeFamily;
};

QString inlineMarkdownToHtml(QStringView run, const InlineMarkdownStyle& style);

} // namespace zerva
