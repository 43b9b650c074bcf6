#pragma once
// The output of a setup flow as text: each stream decoded by a decoder of its own that keeps a character
// split across two reads, both streams in arrival order (a switch of stream starts a new line), and only
// the last kKeep characters kept, so a noisy installer costs bounded memory. Invalid bytes become U+FFFD.
// Not thread-safe: one reader thread owns it.
#include <QString>
#include <QStringDecoder>

#include <string_view>

namespace zerva {

class SetupFlowOutput {
public:
    static constexpr qsizetype kKeep = 16384;

    // Stream 1: standard output, 2: standard error.
    void append(int stream, std::string_view bytes);
    const QString& text() const { return text_; }
    // The last line (ended by a line feed or a carriage return) that is not empty once trimmed, trimmed;
    // empty when there is none.
    QString lastLine() const { return lastNonEmptyLine(text_); }
    static QString lastNonEmptyLine(const QString& text);

private:
    QStringDecoder out_{QStringDecoder::Utf8};
    QStringDecoder err_{QStringDecoder::Utf8};
    QString text_;
    int lastStream_ = 0;
};

} // namespace zerva
