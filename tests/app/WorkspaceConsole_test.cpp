// The workspace console: its file rules (what the preview reads, how far "返回上级" climbs, how "~" is
// written, the listing's order) and the panel model over real folders and git repositories.
#include "app/presenters/WorkspaceConsoleFiles.hpp"
#include "app/presenters/WorkspaceConsoleModel.hpp"
#include "app/support/ViewModelFixture.hpp"

#include <QVariantMap>
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zerva {
namespace {

namespace Files = WorkspaceConsoleFiles;
namespace fs = std::filesystem;
using WorkspaceConsole = test::ViewModelTest;

// Replaces a file that is already there. Binary mode writes the bytes as given, and the temporary
// stream closes at the end of its statement, so the file is complete on return.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// lstat does not follow a symlink, so a link reports its own size, not its target's. A path that
// cannot be examined gives 0.
int64_t sizeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

void git(const fs::path& folder, const std::string& args) {
    const std::string command = "git -C '" + folder.string() + "' " + args + " >/dev/null 2>&1";
    // A failure here ends only this helper; the calling test is marked as failed but runs on.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The rows fix two separate limits: a file of 511999 bytes is previewed and one of 512000 gets the
// note, while text that is read is cut to 12000 characters. A link gets the note even though its
// target is readable text.
TEST_F(WorkspaceConsole, PreviewReadsOnlySmallRegularTextFiles) {
    const fs::path dir = home.path() / "w";
    const std::string note = Files::kPreviewNote;
    writeFile(dir / "small.txt", std::string(511999, 'a'));
    writeFile(dir / "limit.txt", std::string(512000, 'a'));
    writeFile(dir / "mega.txt", std::string(1000000, 'a'));
    writeFile(dir / "long.txt", std::string(20000, 'b'));
    writeFile(dir / "empty.txt", "");
    // The length is given because the third byte is NUL, where a plain C string would end.
    writeFile(dir / "binary.bin", std::string("\xff\xfe\x00\x01", 4));
    writeFile(dir / "han.txt", "中文");
    fs::create_symlink(dir / "han.txt", dir / "link.txt");
    // Opening a pipe for reading normally blocks until a writer comes, so a preview that did so
    // would hang the test here instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::string path;
        int64_t listedSize; // -1: the file's size now
        std::string expected;
    };
    const Case cases[] = {
        {"just below the limit", (dir / "small.txt").string(), -1, std::string(12000, 'a')},
        {"at the limit", (dir / "limit.txt").string(), -1, note},
        {"a 1 MB file", (dir / "mega.txt").string(), -1, note},
        {"listed small, grown to 1 MB since", (dir / "mega.txt").string(), 12, note},
        {"20000 characters", (dir / "long.txt").string(), -1, std::string(12000, 'b')},
        {"empty", (dir / "empty.txt").string(), -1, ""},
        {"not UTF-8", (dir / "binary.bin").string(), -1, note},
        {"UTF-8 text", (dir / "han.txt").string(), -1, "中文"},
        {"a link to a text file", (dir / "link.txt").string(), -1, note},
        {"a FIFO without a writer", (dir / "pipe").string(), 0, note},
        {"a device", "/dev/zero", 0, note},
        {"missing", (dir / "missing").string(), 0, note},
    };
    for (const Case& c : cases) {
        // The pipe, the device and the missing path pass a listed size of 0, far below the limit,
        // so their note has to come from looking at the path itself.
        const int64_t listed = c.listedSize >= 0 ? c.listedSize : sizeOf(c.path);
        EXPECT_EQ(Files::previewBody(c.path, listed), c.expected) << c.name;
    }
}

TEST_F(WorkspaceConsole, AFileThatGrowsWhileReadIsCutAtTheLimit) {
    const fs::path path = home.path() / "growing.log";
    writeFile(path, "start\n");
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const std::string chunk(4096, 'g');
        // Grows well past the limit and keeps growing until the read is over.
        while (!stop && fd >= 0)
            if (::write(fd, chunk.data(), chunk.size()) < 0) break;
        if (fd >= 0) ::close(fd);
    });
    // Reading starts only when the file is already twice the limit, so the outcome does not depend
    // on how fast the writer runs meanwhile.
    while (sizeOf(path) < 2 * Files::kPreviewByteLimit)
        std::this_thread::yield();
    // 6 is the length of "start\n", the size from before the growth. EXPECT rather than ASSERT
    // matters: leaving the test early would destroy a joinable std::thread, which terminates the
    // program.
    EXPECT_EQ(Files::previewBody(path.string(), 6), Files::kPreviewNote);
    stop = true;
    writer.join();
}

TEST_F(WorkspaceConsole, GoingUpNeverLeavesTheRoot) {
    const std::string h = home.path().string();
    struct Case {
        const char* current;
        const char* root;
        const char* expected;
    };
    // The root is compared by whole path components: /r/ab begins with the text /r/a but lies
    // outside it, so going up from there gives the root, not /r. An empty current folder or one
    // above the root leads to the root too.
    const Case cases[] = {
        {"/r/a/b", "/r/a", "/r/a"},     {"/r/a/b/c", "/r/a", "/r/a/b"}, {"/r/a", "/r/a", "/r/a"},
        {"/r", "/r/a", "/r/a"},         {"/r/ab", "/r/a", "/r/a"},      {"/r/ab/c", "/r/a", "/r/a"},
        {"/r/a/b/", "/r/a", "/r/a"},    {"", "/r/a", "/r/a"},           {"/x", "/", "/"},
        {"/x/y", "/", "/x"},            {"/", "/", "/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Files::parentWithin(c.current, c.root), c.expected) << c.current << " in " << c.root;

    EXPECT_EQ(Files::rootFolder(""), h);
    EXPECT_EQ(Files::rootFolder("  \n"), h);
    EXPECT_EQ(Files::rootFolder("~"), h);
    // A trailing "/" on the root would let the first step up land on the root's own parent.
    EXPECT_EQ(Files::rootFolder("~/proj/"), h + "/proj");
    EXPECT_EQ(Files::parentWithin(h + "/proj/src", Files::rootFolder("~/proj/")), h + "/proj");
    EXPECT_EQ(Files::rootFolder("/"), "/");
}

TEST_F(WorkspaceConsole, HomeIsWrittenAsTildeOnlyForItselfAndBelow) {
    struct Case {
        const char* path;
        const char* home;
        const char* shown;
    };
    // /home/u2 and /home/user share their first characters with /home/u without lying below it, so
    // they stay as they are. A slash at the end of the home makes no difference, and an empty home
    // or / shortens nothing.
    const Case cases[] = {
        {"/home/u", "/home/u", "~"},          {"/home/u/p", "/home/u", "~/p"},
        {"/home/u/p/q", "/home/u/", "~/p/q"}, {"/home/u2/p", "/home/u", "/home/u2/p"},
        {"/home/user", "/home/u", "/home/user"}, {"/srv/p", "/home/u", "/srv/p"},
        {"/home/u/p", "", "/home/u/p"},       {"/p", "/", "/p"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Files::abbreviateHome(c.path, c.home), c.shown) << c.path << " with home " << c.home;
}

TEST_F(WorkspaceConsole, ListingSkipsHiddenEntriesAndPutsFoldersFirstInNaturalOrder) {
    const fs::path dir = home.path() / "w";
    for (const char* name : {"f10", "F2", ".env", "b.txt"})
        writeFile(dir / name, "x");
    fs::create_directories(dir / "src10");
    fs::create_directories(dir / "src2");
    fs::create_directories(dir / ".git");
    // A link to a folder does not count as a directory, so alias sorts with the files and comes
    // before b.txt.
    fs::create_directory_symlink(dir / "src2", dir / "alias");
    std::vector<std::string> names;
    std::vector<bool> folders;
    for (const Files::Item& item : Files::list(dir.string())) {
        names.push_back(item.name);
        folders.push_back(item.isDirectory);
        EXPECT_EQ(item.path, (dir / item.name).string());
    }
    // Digits compare as numbers, which puts src2 ahead of src10 where plain text order would turn
    // them round. Case does not count, or F2 would come before b.txt.
    EXPECT_EQ(names, (std::vector<std::string>{"src2", "src10", "alias", "b.txt", "F2", "f10"}));
    EXPECT_EQ(folders, (std::vector<bool>{true, true, false, false, false, false}));
    EXPECT_TRUE(Files::list((dir / "b.txt").string()).empty());
    EXPECT_TRUE(Files::list((dir / "missing").string()).empty());
}

TEST_F(WorkspaceConsole, DiffLinesTakeTheirColourByPrefix) {
    // The file headers need their own rule ahead of the single sign: "+++ b/x" also starts with +
    // and would otherwise be coloured as an added line.
    const std::pair<const char*, const char*> cases[] = {
        {"+++ b/x", "inkSoft"}, {"--- a/x", "inkSoft"}, {"+a", "statusPositive"}, {"-a", "statusDanger"},
        {"@@ -1 +1 @@", "accent"}, {" ctx", "inkSoft"}, {"", "inkSoft"}};
    for (const auto& [line, role] : cases)
        EXPECT_EQ(Files::diffRole(line), role) << line;
}

QStringList namesOf(const QVariantList& items) {
    QStringList names;
    for (const QVariant& item : items)
        names.append(item.toMap().value("name").toString());
    return names;
}

TEST_F(WorkspaceConsole, PanelShowsGitStatesFromTheWorker) {
    const fs::path plain = home.path() / "plain";
    const fs::path repo = home.path() / "repo";
    fs::create_directories(plain);
    writeFile(repo / "a.txt", "one\n");
    git(repo, "init -q");
    git(repo, "-c user.email=t@t -c user.name=t add a.txt");
    // A commit needs an identity, and the test's home may have none configured, so -c supplies one
    // for this call.
    git(repo, "-c user.email=t@t -c user.name=t commit -q -m init");

    // The test's home may lie inside a checkout; git must not look above it.
    const QByteArray ceiling = qgetenv("GIT_CEILING_DIRECTORIES");
    qputenv("GIT_CEILING_DIRECTORIES", QByteArray::fromStdString(home.path().string()));
    WorkspaceConsoleModel panel;
    // A folder without a repository and a missing one end in the same state. Since loading must
    // show at once, the second round also proves that the first answer is not kept for a new root.
    for (const fs::path& folder : {plain, home.path() / "missing"}) {
        panel.setRootPath(QString::fromStdString(folder.string()));
        panel.appear();
        EXPECT_EQ(panel.gitState(), "loading");
        ASSERT_TRUE(test::waitFor([&] { return !panel.isLoading(); }));
        EXPECT_EQ(panel.gitState(), "notRepository") << folder;
        EXPECT_EQ(panel.branch(), "");
    }

    panel.setRootPath(QString::fromStdString(repo.string()));
    // No further appear() is needed: once the panel has appeared, a new root starts the load by
    // itself.
    ASSERT_TRUE(test::waitFor([&] { return !panel.isLoading(); }));
    EXPECT_EQ(panel.gitState(), "clean");
    EXPECT_FALSE(panel.branch().isEmpty());

    // Replacing "one" by "two" in the committed file gives a diff with one removed and one added
    // line, hence both colour roles below.
    writeFile(repo / "a.txt", "two\n");
    for (int i = 0; i < 25; ++i)
        writeFile(repo / ("new" + std::to_string(i) + ".txt"), "n");
    panel.refreshAll();
    ASSERT_TRUE(test::waitFor([&] { return !panel.isLoading(); }));
    EXPECT_EQ(panel.gitState(), "changes");
    EXPECT_EQ(panel.untrackedHeading(), "新增未跟踪文件 (25)");
    EXPECT_EQ(panel.untrackedShown().size(), 20);
    EXPECT_TRUE(panel.untrackedShown().front().startsWith("+ new"));
    QStringList roles;
    for (const QVariant& line : panel.diffLines())
        roles.append(line.toMap().value("role").toString());
    EXPECT_TRUE(roles.contains("statusPositive"));
    EXPECT_TRUE(roles.contains("statusDanger"));
    EXPECT_FALSE(panel.diffStat().isEmpty());
    if (ceiling.isNull())
        qunsetenv("GIT_CEILING_DIRECTORIES");
    else
        qputenv("GIT_CEILING_DIRECTORIES", ceiling);
}

TEST_F(WorkspaceConsole, PanelNavigatesWithinTheRootAndPreviewsOffTheMainThread) {
    const fs::path root = home.path() / "proj";
    writeFile(root / "sub" / "inner.txt", "inner");
    writeFile(root / "top.txt", "top text");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

    WorkspaceConsoleModel panel;
    panel.setActiveTab("files");
    // The slash at the end must not make the root differ from the current folder, or the way up
    // would be offered at the root itself.
    panel.setRootPath(QString::fromStdString(root.string()) + "/");
    panel.appear();
    EXPECT_FALSE(panel.showsGoUp());
    EXPECT_EQ(panel.rootName(), "proj");
    EXPECT_EQ(namesOf(panel.fileItems()), (QStringList{"sub", "pipe", "top.txt"}));

    panel.openPreview(QString::fromStdString((root / "pipe").string()), "pipe", 0);
    ASSERT_TRUE(test::waitFor([&] { return panel.hasPreview(); }));
    EXPECT_EQ(panel.previewTitle(), "pipe");
    EXPECT_EQ(panel.previewBody().toStdString(), Files::kPreviewNote);
    panel.openPreview(QString::fromStdString((root / "top.txt").string()), "top.txt", 8);
    // hasPreview is still true from the pipe, so the wait has to look at the title to see the
    // second preview arrive.
    ASSERT_TRUE(test::waitFor([&] { return panel.previewTitle() == "top.txt"; }));
    EXPECT_EQ(panel.previewBody(), "top text");

    // Entering a folder keeps the preview; going up closes it and stops at the root.
    panel.enterFolder(QString::fromStdString((root / "sub").string()));
    EXPECT_TRUE(panel.showsGoUp());
    EXPECT_TRUE(panel.hasPreview());
    EXPECT_EQ(namesOf(panel.fileItems()), QStringList{"inner.txt"});
    panel.goUp();
    EXPECT_FALSE(panel.hasPreview());
    EXPECT_FALSE(panel.showsGoUp());
    EXPECT_EQ(panel.currentDir().toStdString(), root.string());
    panel.goUp();
    EXPECT_EQ(panel.currentDir().toStdString(), root.string());

    // A new root resets folder and preview and keeps the tab.
    panel.enterFolder(QString::fromStdString((root / "sub").string()));
    panel.setRootPath("");
    EXPECT_EQ(panel.currentDir().toStdString(), home.path().string());
    EXPECT_EQ(panel.activeTab(), "files");
    ASSERT_TRUE(test::waitFor([&] { return !panel.isLoading(); }));
}

TEST_F(WorkspaceConsole, ByteCountsFollowTheFileStyle) {
    // Units step by 1000, not 1024. Kilobytes are rounded to whole numbers, so 1499 gives 1 KB;
    // megabytes keep one decimal, so 1234567 gives 1.2 MB; zero has wording of its own.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "零 KB"}, {12, "12 字节"}, {999, "999 字节"}, {1000, "1 KB"}, {1499, "1 KB"}, {1234567, "1.2 MB"}};
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(WorkspaceConsoleModel::byteCountText(bytes), QString::fromUtf8(text)) << bytes;
}

} // namespace
} // namespace zerva
