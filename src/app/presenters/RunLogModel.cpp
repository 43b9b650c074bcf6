// The run log view's state and steps.
#include "app/presenters/RunLogModel.hpp"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QVariantMap>

namespace zerva {

RunLogModel::RunLogModel(QObject* parent)
    : QObject(parent), scheduler_(makeQtScheduler()), copyText_([](const QString& text) {
          QClipboard* clipboard = QGuiApplication::clipboard();
          // The old clipboard content is dropped before the new text is set.
          clipboard->clear();
          clipboard->setText(text);
      }) {
    // filtered and canCopy depend on the filters as well as on the logs, but notify through
    // entriesChanged, so a filter change has to be passed on to it.
    connect(this, &RunLogModel::filterChanged, this, &RunLogModel::entriesChanged);
}

// Setting the same object again returns early, which avoids a second watch on its logs. A new
// object brings other entries at once, hence the direct entriesChanged besides the one from the
// watch.
void RunLogModel::setVm(QObject* vm) {
    if (vm_.object() == vm) return;
    vm_ = ViewModelAccess(vm);
    vm_.watch({"logs"}, this, [this] { emit entriesChanged(); });
    emit vmChanged();
    emit entriesChanged();
}

void RunLogModel::setFilterText(const QString& text) {
    if (filterText_ == text) return;
    filterText_ = text;
    emit filterChanged();
}

void RunLogModel::setLevelFilter(const QString& level) {
    if (levelFilter_ == level) return;
    levelFilter_ = level;
    emit filterChanged();
}

// Only the first pair spells out its type; the others take it over. "success" is not offered, so
// with these choices such entries show only under the empty value.
QVariantList RunLogModel::levelChoices() {
    QVariantList choices;
    for (const auto& [value, label] : {std::pair{"", "全部"}, {"info", "信息"}, {"warning", "警告"}, {"error", "错误"}})
        choices.append(QVariantMap{{QStringLiteral("value"), QString::fromUtf8(value)},
                                   {QStringLiteral("label"), QString::fromUtf8(label)}});
    return choices;
}

QVariantList RunLogModel::logs() const {
    return itemsOf(vm_.read("logs"));
}

QVariantList RunLogModel::filtered() const {
    QVariantList rows;
    for (const QVariant& entry : filter(logs(), filterText_, levelFilter_)) {
        QVariantMap row = entry.toMap();
        // The timestamp counts seconds since the epoch and loses its fraction here, so 59.9 counts
        // as 59. The clock text is in local time.
        const qint64 seconds = static_cast<qint64>(row.value(QStringLiteral("timestamp")).toDouble());
        row.insert(QStringLiteral("time"), QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("HH:mm:ss")));
        row.insert(QStringLiteral("levelRole"), levelRole(row.value(QStringLiteral("level")).toString()));
        rows.append(row);
    }
    return rows;
}

// Looks at the unfiltered logs, so clearing stays possible when the filters hide every entry,
// while canCopy is then false.
bool RunLogModel::canClear() const {
    return !logs().isEmpty();
}

// The level must match exactly, whereas the text is trimmed, ignores case and may occur in either
// source or message: " NET " finds the source "Network". A blank text or an empty level switches
// that filter off.
QVariantList RunLogModel::filter(const QVariantList& logs, const QString& filterText, const QString& levelFilter) {
    const QString query = filterText.trimmed().toLower();
    QVariantList kept;
    for (const QVariant& entry : logs) {
        const QVariantMap map = entry.toMap();
        if (!levelFilter.isEmpty() && map.value(QStringLiteral("level")).toString() != levelFilter) continue;
        if (!query.isEmpty() && !map.value(QStringLiteral("source")).toString().toLower().contains(query) &&
            !map.value(QStringLiteral("message")).toString().toLower().contains(query))
            continue;
        kept.append(entry);
    }
    return kept;
}

QString RunLogModel::copyText(const QVariantList& entries) {
    QStringList lines;
    for (const QVariant& entry : entries) {
        const QVariantMap map = entry.toMap();
        lines.append(QStringLiteral("[") + map.value(QStringLiteral("level")).toString().toUpper() + QStringLiteral("] [") +
                     map.value(QStringLiteral("source")).toString() + QStringLiteral("] ") +
                     map.value(QStringLiteral("message")).toString());
    }
    return lines.join(QLatin1Char('\n'));
}

QString RunLogModel::levelRole(const QString& level) {
    if (level == QStringLiteral("success")) return QStringLiteral("statusPositive");
    if (level == QStringLiteral("warning")) return QStringLiteral("statusWarning");
    if (level == QStringLiteral("error")) return QStringLiteral("statusDanger");
    return QStringLiteral("accent");
}

void RunLogModel::copy() {
    // Filters anew with the same inputs as the view, but keeps the raw entries, since the text
    // needs no time or colour role.
    const QVariantList shown = filter(logs(), filterText_, levelFilter_);
    // Nothing shown means the clipboard keeps its content and no confirmation appears.
    if (shown.isEmpty()) return;
    copyText_(copyText(shown));
    copiedLogs_ = true;
    emit copiedLogsChanged();
    // Each copy schedules its own reset and cancels none: after copies at 0 and 1000 ms the flag
    // falls at 1500 ms.
    scheduler_->after(kCopiedMs, this, [this] {
        copiedLogs_ = false;
        emit copiedLogsChanged();
    });
}

// Emits nothing itself; the watch from setVm reports the change once the view model's logs change.
void RunLogModel::clear() {
    vm_.call("clearLogs");
}

} // namespace zerva
