/*
 * Exercises the adapter manifest registry in temporary folders: the built-in list, the merge of
 * user files over it, import and deletion. userManifest supplies a complete JSON document that the
 * tests then damage or adjust, and idsOf reduces a loaded list to ids so that its order can be
 * compared with kBuiltInIDs. What import writes is read back both from disk and through loadAll,
 * so the writer and the loader are checked against each other. Each test makes its own folder or
 * home, so none depends on files left by another.
 */
#include "core/adapters/AgentManifestRegistry.hpp"
#include "platform/Paths.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>

using namespace zerva;
using zerva::testing::readText;
using zerva::testing::TempDir;
using zerva::testing::TempHome;
using zerva::testing::writeText;
namespace Registry = zerva::AgentAdapterManifestRegistry;

namespace {

std::vector<std::string> idsOf(const std::vector<AgentAdapterManifest>& list) {
    std::vector<std::string> out;
    for (const auto& m : list)
        out.push_back(m.id);
    return out;
}

// Order matters here: the tests index built-ins by position (1 is codex, 6 is zed-acp, 9 is cline)
// and expect user additions from index 10. A new built-in shifts those numbers.
const std::vector<std::string> kBuiltInIDs = {"claude-code", "codex",   "opencode",  "gemini-cli", "aider",
                                              "goose",       "zed-acp", "qwen-code", "kimi-cli",   "cline"};

// The return converts the manifest through its JSON form, so the document carries the keys that
// decoding requires; tests erase one of them to get an incomplete manifest.
Json userManifest(std::string id, std::string source = "user") {
    AgentAdapterManifest m;
    m.id = std::move(id);
    m.name = "Mine";
    m.binaries = {"mine"};
    m.argsTemplate = {"{{prompt}}"};
    m.streamFormat = "plain";
    m.source = std::move(source);
    return m;
}

// Replaces only the atomic write, so an import passes decoding and the id and name checks before
// it fails.
class FailingWrites : public FileSystemWrapper {
public:
    FailingWrites() : FileSystemWrapper(makePosixFileSystem()) {}
    Status writeFileAtomic(const Path& p, std::string_view, mode_t) override {
        return Status::error(Status::Code::ioError, "write " + p.string() + ": disk full");
    }
};

} // namespace

TEST(AgentManifestRegistry, BuiltInsInOrder) {
    TempDir dir;
    const auto& builtIns = Registry::builtInManifests();
    EXPECT_EQ(idsOf(builtIns), kBuiltInIDs);
    for (const auto& m : builtIns) {
        EXPECT_EQ(m.source, "builtin") << m.id;
        EXPECT_EQ(m.versionArgs, std::vector<std::string>{"--version"}) << m.id;
        EXPECT_TRUE(m.env.empty() && m.supportsWorkspaces) << m.id;
        // ASSERT rather than EXPECT, because the next check dereferences the optional.
        ASSERT_TRUE(m.homepageURL) << m.id;
        // With a start position of 0, rfind can match only at the beginning, which makes this a
        // prefix test.
        EXPECT_EQ(m.homepageURL->rfind("https://", 0), 0u) << m.id;
        // Every built-in survives its own stored form.
        EXPECT_EQ(Json(m).get<AgentAdapterManifest>(), m) << m.id;
    }
    const AgentAdapterManifest& claude = builtIns[0];
    EXPECT_EQ(claude.argsTemplate.back(), "{{model}}");
    EXPECT_EQ(claude.resumeArgsTemplate->at(3), "{{session_id}}");
    EXPECT_EQ(claude.authHintCommand, "claude auth login");
    EXPECT_EQ(builtIns[2].driver, AgentDriverKind::acpJSONRPC);
    EXPECT_EQ(builtIns[3].acpCommandArgs, std::vector<std::string>{"--experimental-acp"});
    EXPECT_EQ(builtIns[4].defaultModels,
              (std::vector<std::string>{"default", "sonnet", "gpt-4o", "deepseek"}));
    // No ACP arguments at all is nullopt, which is distinct from an empty list.
    EXPECT_EQ(builtIns[9].acpCommandArgs, std::nullopt);

    EXPECT_EQ(builtIns[0].toAgentProfile("", false).mode, AgentAdapterMode::claudeStreamJSON);
    EXPECT_EQ(builtIns[1].toAgentProfile("", false).mode, AgentAdapterMode::codexExec);
    EXPECT_EQ(builtIns[3].toAgentProfile("", false).mode, AgentAdapterMode::genericAgentCLI);
    EXPECT_EQ(builtIns[6].toAgentProfile("", false).customArgsTemplate, std::vector<std::string>{"acp"});
    // A session id selects the resume form: "t-1" gives exec resume t-1 --json go, while nullopt
    // gives exec --json go. The model "default" adds no argument in either.
    EXPECT_EQ(builtIns[1].renderArguments("go", "default", "/w", std::string("t-1")),
              (std::vector<std::string>{"exec", "resume", "t-1", "--json", "go"}));
    EXPECT_EQ(builtIns[1].renderArguments("go", "default", "/w", std::nullopt),
              (std::vector<std::string>{"exec", "--json", "go"}));

    // A folder that doesn't exist is no error; the built-ins come back alone.
    EXPECT_EQ(idsOf(Registry::loadAll(dir.path() / "missing")), kBuiltInIDs);
}

TEST(AgentManifestRegistry, DefaultFolderIsUnderTheDataRoot) {
    TempHome home;
    EXPECT_EQ(Registry::defaultManifestsDirectory(), home.dataRoot() / "manifests");
}

TEST(AgentManifestRegistry, UserFilesMergeByIdAndFileName) {
    TempDir dir;
    // The document calls itself "builtin" and its file isn't named after the id. The id inside the
    // document decides what it overrides, and loading must still report the source as "user".
    Json override = userManifest("codex", "builtin");
    override["name"] = "My Codex";
    writeText(dir.path() / "codex-override.json", override.dump());
    // File names set the order, not ids: a-second.json precedes b-first.JSON, so zz-second lands
    // at index 10 and aa-first at 11. The upper-case extension counts as well.
    writeText(dir.path() / "a-second.json", userManifest("zz-second", "").dump());
    writeText(dir.path() / "b-first.JSON", userManifest("aa-first", "imported").dump());
    writeText(dir.path() / "c-dupe.json", [] {
        Json j = userManifest("aa-first");
        j["name"] = "later wins";
        return j.dump();
    }());
    writeText(dir.path() / "broken.json", "{not json");
    writeText(dir.path() / "incomplete.json", [] {
        Json j = userManifest("incomplete");
        j.erase("env");
        return j.dump();
    }());
    writeText(dir.path() / "other.txt", userManifest("txt").dump());
    // A directory whose name ends in .json must not be taken for a manifest.
    std::filesystem::create_directory(dir.path() / "folder.json");

    auto all = Registry::loadAll(dir.path());
    std::vector<std::string> expected = kBuiltInIDs;
    expected.push_back("zz-second");
    expected.push_back("aa-first");
    EXPECT_EQ(idsOf(all), expected);
    EXPECT_EQ(all[1].name, "My Codex");
    EXPECT_EQ(all[1].source, "user");
    // The file stored an empty source, which loads as "user".
    EXPECT_EQ(all[10].source, "user");
    EXPECT_EQ(all[11].source, "user"); // the later file wins, in the first one's place
    EXPECT_EQ(all[11].name, "later wins");
    EXPECT_EQ(Registry::manifest("codex", dir.path())->name, "My Codex");
    // Lookup by id is case-sensitive.
    EXPECT_EQ(Registry::manifest("Codex", dir.path()), std::nullopt);
    EXPECT_EQ(readText(dir.path() / "broken.json"), "{not json"); // skipped, never touched
}

TEST(AgentManifestRegistry, ImportCleansTheIdAndWritesOneFile) {
    TempDir dir;
    Path folder = dir.path() / "manifests";
    // The outer spaces are trimmed, then the inner space, the slash and the two non-ASCII
    // characters each become "-", giving my-agent-v2--. Replacing bytes instead would give five
    // dashes at the end, since those characters take two and three bytes in UTF-8.
    Json doc = userManifest("  my agent/v2\u00e9\u4e2d  ");
    doc["name"] = " Spaced Name ";
    doc["source"] = "builtin";
    auto imported = Registry::importManifest(doc.dump(), folder);
    ASSERT_TRUE(imported) << imported.error().description();
    EXPECT_EQ(imported->id, "my-agent-v2--");
    // Only the id is cleaned; the name keeps its spaces.
    EXPECT_EQ(imported->name, " Spaced Name ");
    // Import overrides whatever source the document claims.
    EXPECT_EQ(imported->source, "imported");
    std::string text = readText(folder / "my-agent-v2--.json");
    EXPECT_EQ(Json::parse(text).get<AgentAdapterManifest>(), imported.value());
    EXPECT_LT(text.find("\"argsTemplate\""), text.find("\"binaries\"")); // sorted keys
    // Additions follow the built-ins, so the import is last. Equality also requires "imported" to
    // survive loading, unlike "builtin" or an empty source.
    EXPECT_EQ(Registry::loadAll(folder).back(), imported.value());

    // One "-" per code point: a combining accent after a letter, and each half of a flag.
    EXPECT_EQ(Registry::cleanManifestID("e\u0301x"), "e-x");
    EXPECT_EQ(Registry::cleanManifestID("a\U0001F1EF\U0001F1F5b"), "a--b");
    EXPECT_EQ(Registry::cleanManifestID("A.b_c-9"), "A.b_c-9");
    // Dots are kept but the slash is not, so the result is a single file name without a path
    // separator.
    EXPECT_EQ(Registry::cleanManifestID("../.."), "..-..");
}

TEST(AgentManifestRegistry, ImportRefusals) {
    TempDir dir;
    Path folder = dir.path() / "manifests";
    struct Case {
        const char* what;
        std::string bytes;
        ManifestError::Kind kind;
    } cases[] = {
        {"blank name",
         [] {
             // The document decodes, but a name of whitespace alone counts as missing.
             Json j = userManifest("ok");
             j["name"] = " \n ";
             return j.dump();
         }(),
         ManifestError::Kind::missingIdOrName},
        {"blank id", userManifest("   ").dump(), ManifestError::Kind::missingIdOrName},
        {"no env",
         [] {
             // userManifest never fills env, yet the key itself must be present.
             Json j = userManifest("ok");
             j.erase("env");
             return j.dump();
         }(),
         ManifestError::Kind::undecodable},
        {"no supportsWorkspaces",
         [] {
             Json j = userManifest("ok");
             j.erase("supportsWorkspaces");
             return j.dump();
         }(),
         ManifestError::Kind::undecodable},
        {"no source",
         [] {
             Json j = userManifest("ok");
             j.erase("source");
             return j.dump();
         }(),
         ManifestError::Kind::undecodable},
        {"not JSON", "{", ManifestError::Kind::undecodable},
        {"not an object", "[]", ManifestError::Kind::undecodable},
    };
    for (const auto& c : cases) {
        auto r = Registry::importManifest(c.bytes, folder);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
        EXPECT_EQ(r.error().code(), 400) << c.what;
    }
    EXPECT_EQ(Registry::importManifest(cases[0].bytes, folder).error().description(),
              "Manifest 缺少有效的 id 或 name");
    // Refused imports may leave the folder absent or empty, but no file in it.
    EXPECT_FALSE(std::filesystem::exists(folder) && !std::filesystem::is_empty(folder));

    // The document is valid, so the only failure left is the write; its message must reach the
    // caller inside the error's description.
    auto failed =
        Registry::importManifest(userManifest("ok").dump(), folder, std::make_shared<FailingWrites>());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ManifestError::Kind::fileSystem);
    EXPECT_NE(failed.error().description().find("disk full"), std::string::npos);
}

TEST(AgentManifestRegistry, DeleteUserManifest) {
    TempDir dir;
    // The id is stored as my-tool, yet deletion is asked for "my tool", so both calls have to
    // clean the id alike.
    ASSERT_TRUE(Registry::importManifest(userManifest("my tool").dump(), dir.path()));
    EXPECT_TRUE(Registry::deleteUserManifest("my tool", dir.path()).ok());
    // A second deletion reports notFound rather than passing quietly.
    EXPECT_EQ(Registry::deleteUserManifest("my tool", dir.path()).code(), Status::Code::notFound);
    EXPECT_FALSE(Registry::deleteUserManifest("codex", dir.path()).ok()); // built-ins have no file
    EXPECT_FALSE(Registry::deleteUserManifest("", dir.path()).ok());
    EXPECT_EQ(idsOf(Registry::loadAll(dir.path())), kBuiltInIDs);
}
