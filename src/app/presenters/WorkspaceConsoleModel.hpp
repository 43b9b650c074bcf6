#pragma once
// The workspace console panel's state and steps: the git tab (a snapshot and a 240-line diff from a
// worker), the files tab (listing, going down and up within the root folder) and the preview box (read on
// a worker through WorkspaceConsoleFiles). Results of a superseded refresh or preview are dropped. Main
// thread only; workers hold no state of the model and report through a hop that the model outlives.
#include "app/viewmodel/BackgroundWork.hpp"
#include "core/spaces/SpaceWorkspaceGit.hpp"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <cstdint>
#include <memory>
#include <optional>

namespace zerva {

class WorkspaceConsoleModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString rootPath READ rootPath WRITE setRootPath NOTIFY rootPathChanged)
    Q_PROPERTY(QString activeTab READ activeTab WRITE setActiveTab NOTIFY activeTabChanged)
    Q_PROPERTY(QString rootFolder READ rootFolder NOTIFY rootPathChanged)
    Q_PROPERTY(QString rootName READ rootName NOTIFY rootPathChanged)
    Q_PROPERTY(QString currentDir READ currentDir NOTIFY filesChanged)
    Q_PROPERTY(bool showsGoUp READ showsGoUp NOTIFY filesChanged)
    Q_PROPERTY(QVariantList fileItems READ fileItems NOTIFY filesChanged)
    Q_PROPERTY(bool hasPreview READ hasPreview NOTIFY previewChanged)
    Q_PROPERTY(QString previewTitle READ previewTitle NOTIFY previewChanged)
    Q_PROPERTY(QString previewBody READ previewBody NOTIFY previewChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY gitChanged)
    // "loading", "notRepository", "clean" or "changes".
    Q_PROPERTY(QString gitState READ gitState NOTIFY gitChanged)
    Q_PROPERTY(QString branch READ branch NOTIFY gitChanged)
    Q_PROPERTY(QString diffStat READ diffStat NOTIFY gitChanged)
    Q_PROPERTY(int untrackedCount READ untrackedCount NOTIFY gitChanged)
    Q_PROPERTY(QString untrackedHeading READ untrackedHeading NOTIFY gitChanged)
    Q_PROPERTY(QStringList untrackedShown READ untrackedShown NOTIFY gitChanged)
    // {text, role}: one per diff line, an empty line as one space.
    Q_PROPERTY(QVariantList diffLines READ diffLines NOTIFY gitChanged)

public:
    static constexpr int kDiffLines = 240;
    static constexpr int kUntrackedShown = 20;

    explicit WorkspaceConsoleModel(QObject* parent = nullptr);
    ~WorkspaceConsoleModel() override;

    QString rootPath() const { return rootPath_; }
    void setRootPath(const QString& path);
    QString activeTab() const { return activeTab_; }
    void setActiveTab(const QString& tab);
    QString rootFolder() const;
    QString rootName() const;
    QString currentDir() const { return currentDir_; }
    bool showsGoUp() const { return currentDir_ != rootFolder(); }
    QVariantList fileItems() const;
    bool hasPreview() const { return previewTitle_.has_value() && previewBody_.has_value(); }
    QString previewTitle() const { return previewTitle_.value_or(QString()); }
    QString previewBody() const { return previewBody_.value_or(QString()); }
    bool isLoading() const { return isLoading_; }
    QString gitState() const;
    QString branch() const;
    QString diffStat() const;
    int untrackedCount() const;
    QString untrackedHeading() const;
    QStringList untrackedShown() const;
    QVariantList diffLines() const;

    // The panel came on screen: the root folder, then a refresh.
    Q_INVOKABLE void appear();
    // Git state from a worker; the listing of the current folder at once.
    Q_INVOKABLE void refreshAll();
    Q_INVOKABLE void enterFolder(const QString& path);
    Q_INVOKABLE void goUp();
    // Reads the file on a worker; the box opens when the text (or the note) is there.
    Q_INVOKABLE void openPreview(const QString& path, const QString& name, qint64 listedSize);
    Q_INVOKABLE void closePreview();

    // ByteCountFormatter's file style, decimal units.
    static QString byteCountText(int64_t bytes);

signals:
    void rootPathChanged();
    void activeTabChanged();
    void filesChanged();
    void previewChanged();
    void gitChanged();

private:
    void loadFiles(const QString& path);
    void setPreview(std::optional<QString> title, std::optional<QString> body);

    QString rootPath_;
    QString activeTab_ = QStringLiteral("gitDiff");
    QString currentDir_;
    QVariantList fileItems_;
    std::optional<QString> previewTitle_;
    std::optional<QString> previewBody_;
    std::optional<SpaceWorkspaceGit::Snapshot> gitSnap_;
    QString gitDiffPatch_;
    bool isLoading_ = false;
    bool appeared_ = false;
    uint64_t refreshGeneration_ = 0;
    uint64_t previewGeneration_ = 0;
    BackgroundWork work_; // last: joined first
};

} // namespace zerva
