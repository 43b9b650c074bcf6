#include "core/router/WorkspaceGitRoutes.hpp"
#include "core/storage/ConfigStore.hpp"
#include "support/TempHome.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace zerva {
namespace {

namespace fs = std::filesystem;

// The folder rule: which folder text is judged, which folder the operation then gets.
TEST(WorkspaceGitRoutes, FolderRuleJudgesTheExpandedTextAndHandsOnTheResolvedFolder) {
    testing::TempHome home;
    const fs::path h = home.path();
    for (const char* folder : {"proj", "code/app", ".aws/proj", ".ssh"})
        fs::create_directories(h / folder);
    fs::create_directory_symlink(h / ".ssh", h / "code" / "keys");
    fs::create_directory_symlink(h / ".ssh", h / "linked-workspace");

    auto store = std::make_shared<ConfigStore>(home.dataRoot());
    auto routes = [&](std::vector<std::string> workspaces) {
        store->update([&](ZervaConfig& config) { config.workspaces = workspaces; });
        return WorkspaceGitRoutes(
            store, [](DeferredWorkRunner::Work work) { return work(std::stop_token{}); }, nullptr);
    };
    struct Case {
        std::vector<std::string> workspaces;
        std::optional<std::string> raw;
        std::optional<fs::path> shown;    // none: refused with 403
        std::optional<fs::path> resolved; // defaults to `shown`
    };
    const std::vector<Case> cases = {
        {{}, "  ~/proj\n", h / "proj", {}},
        {{}, std::nullopt, h, {}},
        {{}, "   ", h, {}},
        {{"~/code/app", "~/proj"}, "", h / "code" / "app", {}},
        // A configured workspace matches exactly, before the read rules that deny ~/.aws.
        {{"~/.aws/proj"}, "~/.aws/proj", h / ".aws" / "proj", {}},
        {{"~/.aws/proj"}, "~/.aws/proj/", {}, {}},
        {{}, "~/.ssh", {}, {}},
        {{}, "~/code/keys", {}, {}},
        // ".." climbs from the link's target (~/.ssh), so this is ~/proj, and ~/proj is what git gets.
        {{}, "~/code/keys/../proj", h / "code" / "keys" / ".." / "proj", h / "proj"},
        {{}, "~/code/keys/../.ssh", {}, {}},
        {{}, "/etc", {}, {}},
        {{}, home.dataRoot().string(), {}, {}},
        // The user's own configured link is allowed, and the operation gets the folder it leads to.
        {{"~/linked-workspace"}, "~/linked-workspace", h / "linked-workspace", h / ".ssh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw.value_or("<none>"));
        auto answer = routes(c.workspaces).resolveValidatedWorkspacePath(c.raw);
        if (!c.shown) {
            const auto* refusal = std::get_if<HTTPResponseKind>(&answer);
            ASSERT_NE(refusal, nullptr);
            ASSERT_NE(refusal->asBuffered(), nullptr);
            EXPECT_EQ(refusal->asBuffered()->status, 403);
            EXPECT_EQ(refusal->asBuffered()->body,
                      R"({"error":{"message":"拒绝访问工作区外的路径"},"ok":false})");
            continue;
        }
        const auto* folder = std::get_if<WorkspaceGitRoutes::CheckedFolder>(&answer);
        ASSERT_NE(folder, nullptr);
        EXPECT_EQ(folder->path, c.shown->string());
        EXPECT_EQ(folder->resolved, fs::canonical(c.resolved.value_or(*c.shown)).string());
    }
}

} // namespace
} // namespace zerva
