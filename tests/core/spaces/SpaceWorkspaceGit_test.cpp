#include "core/spaces/SpaceWorkspaceGit.hpp"
#include "core/spaces/WorkspaceCheckpointManager.hpp"
#include "platform/Text.hpp"
#include "support/GitRepo.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

namespace SWG = SpaceWorkspaceGit;
using testing::GitRepo;
using testing::TempDir;
using testing::TempHome;

std::string numberedLines(int n, const std::string& prefix = "line ") {
    std::string s;
    for (int i = 1; i <= n; ++i)
        s += prefix + std::to_string(i) + "\n";
    return s;
}

class SpaceWorkspaceGitTest : public ::testing::Test {
protected:
    TempHome home;
    GitRepo repo{home.path(), "proj"};
    void SetUp() override {
        repo.write("README.md", "hello\n");
        repo.write("src/app.cpp", "int main() {}\n");
        repo.commitAll("initial");
    }
};

TEST(SpaceWorkspaceGitPlainTest, FolderOutsideAnyRepositoryGivesNothing) {
    TempHome home;
    TempDir dir;
    EXPECT_FALSE(SWG::snapshot(dir.path().string()));
    EXPECT_FALSE(SWG::snapshot("   "));
    EXPECT_FALSE(SWG::snapshot((dir.path() / "missing").string()));
    EXPECT_FALSE(SWG::diffPatch(dir.path().string(), 240));
    EXPECT_EQ(SWG::detailedReview(dir.path().string(), 40, 120), SWG::ReviewSummary{});
}

TEST_F(SpaceWorkspaceGitTest, CleanTreeOnMain) {
    auto snap = SWG::snapshot("  " + repo.str() + "\n");
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->branch, "main");
    EXPECT_EQ(snap->statusShort, "");
    EXPECT_EQ(snap->diffStat, "");
    EXPECT_TRUE(snap->untrackedFiles.empty());
    EXPECT_EQ(snap->promptContext(), "分支: main\n工作树干净（无未提交改动）");
    EXPECT_FALSE(SWG::diffPatch(repo.str(), 240));
    EXPECT_FALSE(SWG::formatDiffCard("Claude", repo.str(), std::nullopt, *snap));
    EXPECT_FALSE(SWG::formatDiffCard("Claude", repo.str(), snap, *snap));
}

TEST_F(SpaceWorkspaceGitTest, DirtyTreeWithUntrackedFilesAndALinkToASecret) {
    TempDir outside;
    testing::writeText(outside.path() / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n");
    repo.write("src/app.cpp", "int main() { return 1; }\n");
    repo.write("notes.txt", numberedLines(100));
    std::filesystem::create_symlink(outside.path() / "id_ed25519", repo.path() / "key-link");
    std::filesystem::create_directory_symlink(outside.path(), repo.path() / "dirlink");

    auto snap = SWG::snapshot(repo.str());
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->statusShort.substr(0, 14), "M src/app.cpp\n");
    EXPECT_NE(snap->diffStat.find("src/app.cpp"), std::string::npos);
    EXPECT_EQ(snap->untrackedFiles, (std::vector<std::string>{"dirlink", "key-link", "notes.txt"}));
    EXPECT_EQ(snap->promptContext(), "分支: main\n" + snap->statusShort);

    auto review = SWG::detailedReview(repo.str(), 40, 120);
    EXPECT_EQ(review.totalFiles, 4);
    EXPECT_EQ(review.coreFiles, 3);
    EXPECT_EQ(review.docsFiles, 1);
    ASSERT_EQ(review.files.size(), 4u);
    EXPECT_EQ(review.files[0].path, "src/app.cpp");
    EXPECT_EQ(review.files[0].status, "M");
    EXPECT_EQ(review.files[0].additions, 1);
    EXPECT_EQ(review.files[0].deletions, 1);
    EXPECT_NE(review.files[0].patch.find("+int main() { return 1; }"), std::string::npos);
    for (const auto& item : review.files) {
        // A link's target is never read.
        EXPECT_EQ(item.patch.find("secret"), std::string::npos) << item.path;
        if (item.path == "key-link" || item.path == "dirlink") {
            EXPECT_EQ(item.status, "??");
            EXPECT_EQ(item.additions, 0);
            EXPECT_EQ(item.patch, "");
        }
    }
    const auto& notes = review.files.back();
    EXPECT_EQ(notes.path, "notes.txt");
    EXPECT_EQ(notes.riskLevel, "docs");
    EXPECT_EQ(notes.additions, 101); // the empty piece after the last line feed counts
    EXPECT_EQ(review.totalAdditions, 102);
    EXPECT_EQ(review.totalDeletions, 1);
    auto lines = Text::split(notes.patch, '\n');
    ASSERT_EQ(lines.size(), 61u);
    EXPECT_EQ(lines[0], "+line 1");
    EXPECT_EQ(lines[59], "+line 60");
    EXPECT_EQ(lines[60], "... (新增文件共 101 行)");
    EXPECT_EQ(review.jsonDict(), (Json{{"total_files", 4},
                                       {"total_additions", 102},
                                       {"total_deletions", 1},
                                       {"core_files", 3},
                                       {"config_files", 0},
                                       {"test_files", 0},
                                       {"docs_files", 1}}));
    EXPECT_EQ(notes.jsonDict().at("risk_level"), "docs");
}

TEST_F(SpaceWorkspaceGitTest, NewFilePatchFollowsThePerFileLimit) {
    repo.write("a.txt", numberedLines(100));
    repo.write("b.txt", numberedLines(49)); // 50 pieces with the last empty one
    auto review = SWG::detailedReview(repo.str(), 40, 40);
    ASSERT_EQ(review.files.size(), 2u);
    auto a = Text::split(review.files[0].patch, '\n');
    ASSERT_EQ(a.size(), 41u);
    EXPECT_EQ(a[40], "... (新增文件共 101 行)");
    EXPECT_EQ(Text::split(review.files[1].patch, '\n').size(), 40u);
    EXPECT_EQ(review.files[1].patch.find("新增文件共"), std::string::npos);
}

TEST_F(SpaceWorkspaceGitTest, DiffIsCutWithANoteAndReviewCountsEveryFile) {
    std::string big;
    for (int i = 0; i < 300; ++i)
        big += "x" + std::to_string(i) + "\n";
    repo.write("big.cpp", big);
    for (int i = 0; i < 59; ++i)
        repo.write("docs/d" + std::to_string(i) + ".md", "d\n");
    repo.commitAll("more");
    repo.write("big.cpp", Text::replaceAll(big, "x", "y"));
    for (int i = 0; i < 59; ++i)
        repo.write("docs/d" + std::to_string(i) + ".md", "changed\n");

    auto patch = SWG::diffPatch(repo.str(), 240);
    ASSERT_TRUE(patch);
    auto lines = Text::split(*patch, '\n');
    ASSERT_EQ(lines.size(), 241u);
    const size_t total = Text::split(repo.git({"diff", "--no-color"}), '\n').size();
    EXPECT_EQ(lines[240], "... (共 " + std::to_string(total) + " 行差异，已截断显示前 240 行)");

    auto review = SWG::detailedReview(repo.str(), 40, 120);
    EXPECT_EQ(review.totalFiles, 60);
    EXPECT_EQ(review.coreFiles + review.configFiles + review.testFiles + review.docsFiles, 60);
    ASSERT_EQ(review.files.size(), 40u);
    EXPECT_EQ(review.files[0].path, "big.cpp"); // core sorts first, the rest keep status order
    EXPECT_EQ(review.files[1].path, "docs/d0.md");
    auto bigPatch = Text::split(review.files[0].patch, '\n');
    ASSERT_EQ(bigPatch.size(), 121u);
    EXPECT_TRUE(Text::startsWith(bigPatch[120], "... (共 "));
    EXPECT_TRUE(Text::endsWith(bigPatch[120], " 行，已折叠显示前 120 行)"));
}

TEST_F(SpaceWorkspaceGitTest, RenameTakesTheNewNameAndRepositoryWithoutCommitsUsesPlainDiff) {
    repo.git({"mv", "src/app.cpp", "src/app.md"});
    auto review = SWG::detailedReview(repo.str(), 40, 120);
    ASSERT_EQ(review.files.size(), 1u);
    EXPECT_EQ(review.files[0].path, "src/app.md");
    EXPECT_EQ(review.files[0].status, "R");
    EXPECT_EQ(review.files[0].riskLevel, "docs");

    GitRepo fresh(home.path(), "fresh");
    fresh.write("a.cpp", "one\n");
    fresh.git({"add", "a.cpp"});
    fresh.write("a.cpp", "one\ntwo\n");
    auto first = SWG::detailedReview(fresh.str(), 40, 120);
    ASSERT_EQ(first.files.size(), 1u);
    EXPECT_EQ(first.files[0].status, "AM");
    EXPECT_EQ(first.files[0].additions, 1); // from `git diff --numstat`, HEAD does not exist
    EXPECT_NE(first.files[0].patch.find("+two"), std::string::npos);
}

TEST(SpaceWorkspaceGitRiskTest, ClassesAndTheirPrecedence) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tests/readme.md", "docs"},
        {"docs/config.json", "docs"},
        {"src/app.test.json", "test"},
        {"Makefile", "config"},
        {"scripts/build.sh", "config"},
        {"Sources/App.swift", "core"},
        {"LICENSE", "docs"},
        {"a/test/b.c", "test"},
        {"test_x.py", "test"},
        {"AppTests.swift", "test"},
        {"x/.env", "config"},
        {"Dockerfile", "config"},
        {"tool/scripts/run.py", "config"},
        {"CHANGELOG", "docs"},
        {"main.rs", "core"},
    };
    for (const auto& [path, cls] : cases)
        EXPECT_EQ(SWG::classifyRisk(path), cls) << path;
}

TEST(SpaceWorkspaceGitCardTest, Blocks) {
    SWG::Snapshot before{"main", "?? old.txt", "", {"old.txt"}};
    SWG::Snapshot twoNew{"main", "?? a.txt\n?? b.txt\n?? old.txt", "", {"a.txt", "b.txt", "old.txt"}};
    EXPECT_EQ(SWG::formatDiffCard("Codex", "/w/proj/", before, twoNew),
              "**Codex** 更新了工作区 `proj` (main)\n\n新增未跟踪文件：\n```\n+ a.txt\n+ b.txt\n```");

    SWG::Snapshot tracked{"", " M a.c\n?? x\n?? y\n?? z", " a.c | 2 +-", {"x", "y", "z"}};
    SWG::Snapshot sameUntracked{"", "?? x\n?? y\n?? z", "", {"x", "y", "z"}};
    EXPECT_EQ(
        SWG::formatDiffCard("A", "/w/p", sameUntracked, tracked),
        "**A** 更新了工作区 `p`\n\n```diff\n a.c | 2 +-\n```\n\n新增未跟踪文件：\n```\n+ x\n+ y\n+ z\n```");

    SWG::Snapshot many{"dev", "", "", {}};
    for (int i = 1; i <= 12; ++i) {
        many.untrackedFiles.push_back("f" + std::to_string(i));
        many.statusShort += (i > 1 ? "\n?? f" : "?? f") + std::to_string(i);
    }
    auto card = SWG::formatDiffCard("B", "/p", std::nullopt, many);
    ASSERT_TRUE(card);
    EXPECT_TRUE(Text::endsWith(*card, "+ f10\n…等共 12 个新增文件\n```"));
    EXPECT_EQ(card->find("+ f11"), std::string::npos);

    SWG::Snapshot statusOnly{"", "D  gone.c", "", {}};
    EXPECT_EQ(SWG::formatDiffCard("C", "/p", std::nullopt, statusOnly),
              "**C** 更新了工作区 `p`\n\n```\nD  gone.c\n```");
}

TEST(SpaceWorkspaceGitPromptTest, PromptContextShowsTwentyStatusLines) {
    SWG::Snapshot s;
    s.branch = "main";
    std::vector<std::string> lines;
    for (int i = 0; i < 25; ++i)
        lines.push_back("?? f" + std::to_string(i));
    s.statusShort = Text::join(lines, "\n");
    auto prompt = Text::split(s.promptContext(), '\n');
    ASSERT_EQ(prompt.size(), 21u);
    EXPECT_EQ(prompt[0], "分支: main");
    EXPECT_EQ(prompt[20], "?? f19");
}

TEST_F(SpaceWorkspaceGitTest, RouteAnswersForSshLocalAndNonGitFolders) {
    Json ssh = SWG::sshWorkspaceAnswer("~/anything");
    EXPECT_EQ(ssh, (Json{{"ok", true},
                         {"cwd", "~/anything"},
                         {"is_git", false},
                         {"branch", ""},
                         {"status_short", ""},
                         {"diff_stat", ""},
                         {"diff_patch", ""},
                         {"untracked_files", Json::array()},
                         {"note", "SSH 远端目标暂不支持直接拉取 Git Diff"}}));

    TempDir plain;
    Json none = SWG::localWorkspaceAnswer(plain.path().string());
    EXPECT_EQ(none.at("is_git"), false);
    EXPECT_FALSE(none.contains("files"));
    EXPECT_FALSE(none.contains("checkpoints"));
    EXPECT_FALSE(none.contains("note"));

    repo.write("src/app.cpp", "changed\n");
    ASSERT_TRUE(WorkspaceCheckpointManager::createCheckpoint(repo.str(), "A", "L", false));
    Json local = SWG::localWorkspaceAnswer(repo.str());
    EXPECT_EQ(local.at("is_git"), true);
    EXPECT_EQ(local.at("branch"), "main");
    EXPECT_EQ(local.at("files").size(), 1u);
    EXPECT_EQ(local.at("files")[0].at("path"), "src/app.cpp");
    EXPECT_EQ(local.at("review_summary").at("total_files"), 1);
    EXPECT_EQ(local.at("checkpoints").size(), 1u);
    EXPECT_NE(local.at("diff_patch").get<std::string>().find("+changed"), std::string::npos);
}

} // namespace
} // namespace zerva
