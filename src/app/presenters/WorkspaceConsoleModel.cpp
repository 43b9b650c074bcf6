// The workspace console panel's state and steps.
#include "app/presenters/WorkspaceConsoleModel.hpp"
#include "app/presenters/WorkspaceConsoleFiles.hpp"
#include "app/services/MainThreadHop.hpp"

#include <QVariantMap>
#include <cmath>

namespace zerva {

namespace Files = WorkspaceConsoleFiles;

namespace {
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}
} // namespace

WorkspaceConsoleModel::WorkspaceConsoleModel(QObject* parent) : QObject(parent) {}

WorkspaceConsoleModel::~WorkspaceConsoleModel() {
    // Workers finish while the model still exists; what they post is then dropped.
    work_.stopAndJoin();
}

void WorkspaceConsoleModel::setRootPath(const QString& path) {
    if (rootPath_ == path) return;
    rootPath_ = path;
    emit rootPathChanged();
    // Before appear() the path is only stored; appear() then derives the folder from it.
    if (!appeared_) return;
    currentDir_ = rootFolder();
    setPreview(std::nullopt, std::nullopt);
    refreshAll();
}

void WorkspaceConsoleModel::setActiveTab(const QString& tab) {
    if (activeTab_ == tab) return;
    activeTab_ = tab;
    emit activeTabChanged();
}

QString WorkspaceConsoleModel::rootFolder() const {
    return qs(Files::rootFolder(rootPath_.toStdString()));
}

QString WorkspaceConsoleModel::rootName() const {
    const QString root = rootFolder();
    // Nothing follows the slash of "/", so taking the last section would give an empty name;
    // "/home/u/work" gives "work".
    if (root == QStringLiteral("/")) return root;
    return root.section(QLatin1Char('/'), -1);
}

QVariantList WorkspaceConsoleModel::fileItems() const {
    return fileItems_;
}

QString WorkspaceConsoleModel::gitState() const {
    // Loading is tested first, because the previous snapshot stays in place until the new result
    // arrives. Without a snapshot the answer is "notRepository", also before the first refresh.
    if (isLoading_) return QStringLiteral("loading");
    if (!gitSnap_) return QStringLiteral("notRepository");
    if (gitSnap_->statusShort.empty() && gitDiffPatch_.isEmpty()) return QStringLiteral("clean");
    return QStringLiteral("changes");
}

QString WorkspaceConsoleModel::branch() const {
    return gitSnap_ ? qs(gitSnap_->branch) : QString();
}

QString WorkspaceConsoleModel::diffStat() const {
    return gitSnap_ ? qs(gitSnap_->diffStat) : QString();
}

int WorkspaceConsoleModel::untrackedCount() const {
    return gitSnap_ ? static_cast<int>(gitSnap_->untrackedFiles.size()) : 0;
}

QString WorkspaceConsoleModel::untrackedHeading() const {
    return QStringLiteral("新增未跟踪文件 (") + QString::number(untrackedCount()) + QStringLiteral(")");
}

QStringList WorkspaceConsoleModel::untrackedShown() const {
    QStringList shown;
    if (!gitSnap_) return shown;
    for (const std::string& path : gitSnap_->untrackedFiles) {
        // Only the rows are capped, not the count: with 35 files the heading says 35 and 20 rows
        // are shown.
        if (shown.size() >= kUntrackedShown) break;
        shown.append(QStringLiteral("+ ") + qs(path));
    }
    return shown;
}

QVariantList WorkspaceConsoleModel::diffLines() const {
    QVariantList lines;
    // Splitting an empty string would still give one element, and so a blank row.
    if (gitDiffPatch_.isEmpty()) return lines;
    // Every line break splits, as the diff text is shown line by line.
    QString patch = gitDiffPatch_;
    // Runs before the split, so that a "\r\n" break leaves no carriage return at the end of its
    // line.
    patch.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (const QString& line : patch.split(QLatin1Char('\n'))) {
        const std::string text = line.toStdString();
        lines.append(QVariantMap{{QStringLiteral("text"), line.isEmpty() ? QStringLiteral(" ") : line},
                                 {QStringLiteral("role"), qs(Files::diffRole(text))}});
    }
    return lines;
}

void WorkspaceConsoleModel::appear() {
    appeared_ = true;
    currentDir_ = rootFolder();
    emit filesChanged();
    refreshAll();
}

void WorkspaceConsoleModel::refreshAll() {
    // The root is resolved here and captured by value, so the worker need not read rootPath_,
    // which the main thread may change.
    const std::string root = Files::rootFolder(rootPath_.toStdString());
    isLoading_ = true;
    emit gitChanged();
    // Each refresh takes a new number. If refresh 2 starts while 1 runs, the result of 1 finds 2
    // in the member and is dropped, and isLoading_ stays true until 2 reports.
    const uint64_t generation = ++refreshGeneration_;
    work_.start([this, root, generation](std::stop_token stop) {
        std::optional<SpaceWorkspaceGit::Snapshot> snapshot = SpaceWorkspaceGit::snapshot(root);
        std::string patch;
        if (snapshot && !stop.stop_requested())
            patch = SpaceWorkspaceGit::diffPatch(root, kDiffLines).value_or(std::string());
        if (stop.stop_requested()) return;
        // The worker's results reach the members only inside this hop, on the main thread, so they
        // need no lock.
        hopTo(this, [this, generation, snapshot = std::move(snapshot), patch = std::move(patch)] {
            // A newer refresh owns the tab; this one's results are stale.
            if (generation != refreshGeneration_) return;
            gitSnap_ = snapshot;
            gitDiffPatch_ = qs(patch);
            isLoading_ = false;
            emit gitChanged();
        });
    });
    // Listed directly on the calling thread, without waiting for the git result. Before appear()
    // currentDir_ may still be empty, hence the root.
    loadFiles(currentDir_.isEmpty() ? qs(root) : currentDir_);
}

void WorkspaceConsoleModel::loadFiles(const QString& path) {
    // The old rows go first, so a folder that cannot be listed shows as empty rather than with the
    // previous folder's entries.
    fileItems_.clear();
    for (const Files::Item& item : Files::list(path.toStdString()))
        fileItems_.append(QVariantMap{{QStringLiteral("name"), qs(item.name)},
                                      {QStringLiteral("path"), qs(item.path)},
                                      {QStringLiteral("isDirectory"), item.isDirectory},
                                      {QStringLiteral("size"), QVariant::fromValue<qint64>(item.size)},
                                      {QStringLiteral("sizeText"), byteCountText(item.size)}});
    emit filesChanged();
}

void WorkspaceConsoleModel::enterFolder(const QString& path) {
    // Set before loadFiles, whose filesChanged is also the notify signal of currentDir and
    // showsGoUp.
    currentDir_ = path;
    loadFiles(path);
}

void WorkspaceConsoleModel::goUp() {
    // At the root parentWithin gives the root again, so going up there only closes the preview and
    // lists anew.
    currentDir_ = qs(Files::parentWithin(currentDir_.toStdString(), rootFolder().toStdString()));
    setPreview(std::nullopt, std::nullopt);
    loadFiles(currentDir_);
}

void WorkspaceConsoleModel::openPreview(const QString& path, const QString& name, qint64 listedSize) {
    // Opening a second file before the first is read makes the first result stale. The preview
    // already shown stays up until the new text arrives.
    const uint64_t generation = ++previewGeneration_;
    work_.start([this, path = path.toStdString(), name, listedSize, generation](std::stop_token stop) {
        std::string body = Files::previewBody(path, listedSize);
        if (stop.stop_requested()) return;
        hopTo(this, [this, name, generation, body = qs(body)] {
            if (generation == previewGeneration_) setPreview(name, body);
        });
    });
}

void WorkspaceConsoleModel::closePreview() {
    setPreview(std::nullopt, std::nullopt);
}

void WorkspaceConsoleModel::setPreview(std::optional<QString> title, std::optional<QString> body) {
    // Closing also drops a preview still being read.
    if (!title) ++previewGeneration_;
    // The count above must come before this return: closing while nothing is shown changes no text
    // but still has to cancel a pending read.
    if (previewTitle_ == title && previewBody_ == body) return;
    previewTitle_ = std::move(title);
    previewBody_ = std::move(body);
    emit previewChanged();
}

QString WorkspaceConsoleModel::byteCountText(int64_t bytes) {
    if (bytes <= 0) return QStringLiteral("零 KB");
    if (bytes < 1000) return QString::number(bytes) + QStringLiteral(" 字节");
    // Rounded to whole KB: 1499 gives 1 KB and 1500 gives 2 KB.
    if (bytes < 1000 * 1000) return QString::number(std::llround(static_cast<double>(bytes) / 1000.0)) + QStringLiteral(" KB");
    static const char* kUnits[] = {"MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1e6;
    int unit = 0;
    // 2500000 gives 2.5 MB; 1200000000 starts as 1200.0, is divided once and gives 1.2 GB. The
    // bound on unit keeps the index within kUnits, so the largest sizes stay in TB, such as 5000.0
    // TB.
    while (value >= 1000.0 && unit < 2) {
        value /= 1000.0;
        ++unit;
    }
    return QString::number(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
}

} // namespace zerva
