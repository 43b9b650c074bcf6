#pragma once
// The run log view's state and steps: the level and text filters over the view model's `logs` (newest
// first), the copy button (the shown entries as plain text on the clipboard, "已复制" for 1.5 s after
// each copy, an earlier reset never moved) and the clear button (the view model empties its log). One
// model per opening of the sheet. Main thread only.
#include "app/services/Scheduler.hpp"
#include "app/services/ViewModelAccess.hpp"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <memory>

namespace zerva {

class RunLogModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* vm READ vm WRITE setVm NOTIFY vmChanged)
    Q_PROPERTY(QString filterText READ filterText WRITE setFilterText NOTIFY filterChanged)
    // "" for every level, else "info", "warning" or "error".
    Q_PROPERTY(QString levelFilter READ levelFilter WRITE setLevelFilter NOTIFY filterChanged)
    Q_PROPERTY(QVariantList levelChoices READ levelChoices CONSTANT)
    Q_PROPERTY(bool copiedLogs READ copiedLogs NOTIFY copiedLogsChanged)
    // {id, time, level, levelRole, source, message}.
    Q_PROPERTY(QVariantList filtered READ filtered NOTIFY entriesChanged)
    Q_PROPERTY(bool canCopy READ canCopy NOTIFY entriesChanged)
    Q_PROPERTY(bool canClear READ canClear NOTIFY entriesChanged)

public:
    static constexpr int kCopiedMs = 1500;

    explicit RunLogModel(QObject* parent = nullptr);

    QObject* vm() const { return vm_.object(); }
    void setVm(QObject* vm);
    QString filterText() const { return filterText_; }
    void setFilterText(const QString& text);
    QString levelFilter() const { return levelFilter_; }
    void setLevelFilter(const QString& level);
    static QVariantList levelChoices();
    bool copiedLogs() const { return copiedLogs_; }
    QVariantList filtered() const;
    bool canCopy() const { return !filtered().isEmpty(); }
    bool canClear() const;

    Q_INVOKABLE void copy();
    Q_INVOKABLE void clear();

    // Tests: a clock of their own and a clipboard of their own.
    void setScheduler(std::shared_ptr<Scheduler> scheduler) { scheduler_ = std::move(scheduler); }
    void setCopyText(std::function<void(const QString&)> copyText) { copyText_ = std::move(copyText); }

    // The entries of `logs` (the view model's form) that pass both filters, in their order.
    static QVariantList filter(const QVariantList& logs, const QString& filterText, const QString& levelFilter);
    // "[LEVEL] [source] message" per entry, joined by line feeds.
    static QString copyText(const QVariantList& entries);
    // Palette role of a level's dot.
    static QString levelRole(const QString& level);

signals:
    void vmChanged();
    void filterChanged();
    void copiedLogsChanged();
    void entriesChanged();

private:
    QVariantList logs() const;

    ViewModelAccess vm_{nullptr};
    QString filterText_;
    QString levelFilter_;
    bool copiedLogs_ = false;
    std::shared_ptr<Scheduler> scheduler_;
    std::function<void(const QString&)> copyText_;
};

} // namespace zerva
