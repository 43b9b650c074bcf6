#include "core/discovery/LocalAgentEnvironment.hpp"
#include "platform/Text.hpp"
#include "support/TempHome.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zerva {
namespace {

namespace Env = LocalAgentEnvironment;

// Sets (or unsets, for nullopt) one variable for the scope of a test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

void makeProgram(const std::filesystem::path& path, mode_t mode = 0755) {
    std::filesystem::create_directories(path.parent_path());
    testing::writeText(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
}

TEST(LocalAgentEnvironmentTest, PathPutsTheInstallFoldersFirstWithoutRepeats) {
    testing::TempHome home;
    std::vector<std::string> fixed = Env::wellKnownProgramFolders();
    ASSERT_EQ(fixed.size(), 9u);
    EXPECT_EQ(fixed[0], home.path().string() + "/.local/bin");
    EXPECT_EQ(fixed[6], "/usr/local/bin");
    {
        ScopedEnv path("PATH", std::nullopt);
        auto expected = fixed;
        expected.insert(expected.end(), {"/usr/bin", "/bin", "/usr/sbin", "/sbin"});
        EXPECT_EQ(Env::enrichedEnvironment().at("PATH"), Text::join(expected, ":"));
    }
    {
        ScopedEnv path("PATH", "/usr/local/bin::/usr/bin:/usr/local/bin");
        auto expected = fixed;
        expected.push_back("/usr/bin");
        EXPECT_EQ(Env::enrichedEnvironment().at("PATH"), Text::join(expected, ":"));
    }
}

TEST(LocalAgentEnvironmentTest, ExtraEntriesWinAndNothingIsRemoved) {
    ScopedEnv keep("ZERVA_TEST_KEEP", "inherited");
    ScopedEnv over("ZERVA_TEST_OVER", "inherited");
    auto env = Env::enrichedEnvironment({{"ZERVA_TEST_OVER", "extra"}, {"PATH", "/only/this"}});
    EXPECT_EQ(env.at("ZERVA_TEST_KEEP"), "inherited");
    EXPECT_EQ(env.at("ZERVA_TEST_OVER"), "extra");
    EXPECT_EQ(env.at("PATH"), "/only/this");
}

TEST(LocalAgentEnvironmentTest, FindExecutableTakesTheEarliestExecutableCopy) {
    testing::TempHome home;
    testing::TempDir dir;
    makeProgram(dir.path() / "a" / "zerva-tool", 0644); // not executable: skipped
    makeProgram(dir.path() / "b" / "zerva-tool");
    makeProgram(dir.path() / "c" / "zerva-tool");
    makeProgram(home.path() / ".local" / "bin" / "zerva-home-tool");
    ScopedEnv path("PATH", (dir.path() / "a").string() + ":" + (dir.path() / "b").string() + ":" +
                               (dir.path() / "c").string());
    EXPECT_EQ(Env::findExecutable("zerva-tool"), (dir.path() / "b" / "zerva-tool").string());
    EXPECT_EQ(Env::findExecutable("zerva-home-tool"), (home.path() / ".local/bin/zerva-home-tool").string());
    EXPECT_EQ(Env::findExecutable("zerva-missing-tool"), std::nullopt);
    std::filesystem::create_directories(dir.path() / "b" / "zerva-dir");
    EXPECT_EQ(Env::findExecutable("zerva-dir"), std::nullopt) << "a folder is no program";
}

} // namespace
} // namespace zerva
