#include "app/services/SetupFlowOutput.hpp"

namespace zerva {

void SetupFlowOutput::append(int stream, std::string_view bytes) {
    QStringDecoder& decoder = stream == 2 ? err_ : out_;
    const QString decoded = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (decoded.isEmpty()) return;
    if (lastStream_ != 0 && lastStream_ != stream && !text_.isEmpty() && !text_.endsWith(QLatin1Char('\n')))
        text_.append(QLatin1Char('\n'));
    lastStream_ = stream;
    text_.append(decoded);
    if (text_.size() > kKeep) {
        qsizetype cut = text_.size() - kKeep;
        // Never leave half of a surrogate pair at the front.
        if (text_.at(cut).isLowSurrogate()) ++cut;
        text_.remove(0, cut);
    }
}

QString SetupFlowOutput::lastNonEmptyLine(const QString& text) {
    // Carriage returns break lines too: progress bars redraw their line with them.
    qsizetype end = text.size();
    while (end > 0) {
        qsizetype start = end - 1;
        while (start >= 0 && text.at(start) != QLatin1Char('\n') && text.at(start) != QLatin1Char('\r'))
            --start;
        const QString line = text.mid(start + 1, end - start - 1).trimmed();
        if (!line.isEmpty()) return line;
        end = start;
    }
    return {};
}

} // namespace zerva
