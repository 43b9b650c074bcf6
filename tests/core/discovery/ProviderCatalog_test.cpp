/*
 * Checks the functions that turn agents' config files, sign-in files and the cc-switch database
 * into a ProviderCatalog: active provider, active model and a list of entries. A braced Entry
 * reads identifier, name, models, URL, source. Tests lay out files under a temporary home, call
 * one reader and compare the full catalog, so the order of entries and models matters. Helper
 * tests cover text cleaning and merging, reader tests take one source each, and the Assembly tests
 * go through readProviderCatalog, which combines a reader's result with the agent profile and the
 * cc-switch rows.
 */
#include "core/discovery/ProviderCatalog.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace zerva;
using zerva::testing::TempDir;
using zerva::testing::writeText;
using Strings = std::vector<std::string>;
using Entry = ProviderCatalogEntry;

namespace {

// Handed to the readers as the models to use when a source names none. Seeing m-1 and m-2 in an
// expected entry means the fallback was applied, sometimes behind a configured model.
const Strings kFallback = {"m-1", "m-2"};

// --- shared helpers ---

TEST(ProviderCatalogHelpers, HostLabel) {
    // The label keeps the host's letter case and drops user info, port, path and the IPv6
    // brackets. Text without a scheme and a host gives an empty label, so "localhost:8080" has
    // none.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  https://API.Example.com:8443/v1?x=1 \n", "API.Example.com"},
        {"http://192.168.1.5:8080/v1", "192.168.1.5"},
        {"http://user:pw@proxy.lan/v1", "proxy.lan"},
        {"http://[::1]:11434", "::1"},
        {"example.com/v1", ""},
        {"localhost:8080", ""},
        {"", ""},
        {"   ", ""},
        {"file:///tmp/x", ""},
    };
    for (const auto& [text, label] : cases)
        EXPECT_EQ(cleanHostLabel(text), label) << text;
}

TEST(ProviderCatalogHelpers, CommentStripping) {
    // Comment marks inside a string must survive, which depends on tracking escapes: an escaped
    // quote keeps the string open, while an escaped backslash lets the next quote close it. A line
    // comment leaves its line feed in place, a block comment takes its inner ones along, and an
    // unclosed block runs to the end. Trailing commas are left alone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"a\": 1} // tail\n", "{\"a\": 1} \n"},
        {"{\"u\": \"http://x//y\"}", "{\"u\": \"http://x//y\"}"},
        {"{\"a\\\"//b\": \"/*c*/\"}", "{\"a\\\"//b\": \"/*c*/\"}"},
        {"[1, /* two\n lines */ 2,]", "[1,  2,]"},
        {"[1] // no line feed", "[1] "},
        {"[1] /* unclosed", "[1] "},
        {"\"\\\\\" // after an escaped backslash\n", "\"\\\\\" \n"},
    };
    for (const auto& [text, stripped] : cases)
        EXPECT_EQ(stripJSONComments(text), stripped) << text;
}

TEST(ProviderCatalogHelpers, MergeFoldsBySlugOrNameAndMarksCustom) {
    // "OpenAI" folds into openai despite the case: gpt-4o is appended, gpt-5 is not repeated, and
    // the empty URL is filled in. " Local " has no identifier, so its trimmed name becomes one;
    // "other" then joins it by name and adds r, but the first URL stays. Whatever the second list
    // touches ends as custom, even the entry that came in as official. The entry with blank
    // identifier and blank name is dropped.
    const auto merged = mergeProviderEntries(
        {{"openai", "OpenAI 官方", {"gpt-5"}, "", "official"}, {" ", "\n", {"x"}, "", "official"}},
        {{"OpenAI", "", {"gpt-4o", "gpt-5"}, "https://o", "custom"},
         {"", " Local ", {"q"}, "http://l", "official"},
         {"other", "local", {"r"}, "http://m", "custom"}});
    EXPECT_EQ(merged,
              (std::vector<Entry>{{"openai", "OpenAI 官方", {"gpt-5", "gpt-4o"}, "https://o", "custom"},
                                  {"Local", "Local", {"q", "r"}, "http://l", "custom"}}));
}

// --- Hermes ---

class HermesReader : public ::testing::Test {
protected:
    TempDir home;
    std::filesystem::path hermes() const { return home.path() / ".hermes"; }
    void write(const std::string& name, const std::string& text) { writeText(hermes() / name, text); }
    // This reader takes the .hermes directory itself, whereas the OpenCode and cc-switch readers
    // take the home directory.
    ProviderCatalog read() const { return readHermesFullProviderCatalog(hermes(), kFallback); }
};

// config.yaml is the gate: without it, a key in .env lists nothing.
TEST_F(HermesReader, NoConfigListsNothingEvenWithKeys) {
    write(".env", "OPENAI_API_KEY=sk-x\n");
    EXPECT_EQ(read(), ProviderCatalog{});
}

TEST_F(HermesReader, ModelSectionAndBuiltInUpsert) {
    // With no key on hand, the provider named in the model section still gets an entry, marked
    // custom and holding just the default model.
    write("config.yaml", "model:\n  default: \"qwen/qwen3\"\n  provider: openrouter\n");
    EXPECT_EQ(read(),
              (ProviderCatalog{
                  "openrouter", "qwen/qwen3", {{"openrouter", "openrouter", {"qwen/qwen3"}, "", "custom"}}}));
    // Once the key exists the same row turns official and keeps its model. Spaces around the
    // equals sign and single quotes are accepted.
    write(".env", "# keys\nOPENROUTER_API_KEY = 'or-key'\n");
    EXPECT_EQ(read().providers,
              (std::vector<Entry>{{"openrouter", "openrouter", {"qwen/qwen3"}, "", "official"}}));
}

TEST_F(HermesReader, EnvValuesDecideOnlyPresence) {
    // A config holding nothing but a comment is enough to make the reader look at .env.
    write("config.yaml", "# nothing configured\n");
    // An empty value, an empty pair of quotes, and empty quotes before a carriage return all count
    // as no key. The variable name is matched with its case.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"OPENAI_API_KEY=", false},    {"OPENAI_API_KEY=\"\"", false},    {"OPENAI_API_KEY=''\r", false},
        {"OPENAI_API_KEY=sk-1", true}, {"OPENAI_API_KEY=\"sk-1\"", true}, {"openai_api_key=sk-1", false},
    };
    for (const auto& [line, listed] : cases) {
        write(".env", line + "\n");
        const ProviderCatalog catalog = read();
        if (listed)
            EXPECT_EQ(catalog.providers,
                      (std::vector<Entry>{{"openai", "OpenAI", {"gpt-5.4", "gpt-4o"}, "", "official"}}))
                << line;
        else
            EXPECT_TRUE(catalog.providers.empty()) << line;
        for (const Entry& e : catalog.providers)
            EXPECT_EQ(e.name.find("sk-1"), std::string::npos);
    }
}

TEST_F(HermesReader, SignInsAndCacheSelectBuiltInRows) {
    write("config.yaml", "model:\n");
    // Sign-in names are matched without regard to case and through aliases, so GROK selects the
    // xai row.
    write("auth.json", R"({"providers": {"GROK": {"token": "t"}}, "active": "x"})");
    // MoonShot selects the kimi row and the empty string between k1 and k2 is skipped. No row
    // comes from the "custom:" key, from the list with a number in it, or from the empty list.
    write(
        "provider_models_cache.json",
        R"({"custom:mine": ["c1"], "MoonShot": {"models": ["k1", "", "k2"]}, "deepseek": [1, "d"], "zai": []})");
    EXPECT_EQ(read().providers,
              (std::vector<Entry>{{"xai", "xAI", {}, "", "official"},
                                  {"kimi", "Moonshot / Kimi", {"k1", "k2"}, "", "official"}}));
}

TEST_F(HermesReader, ProvidersMapAndCustomList) {
    // Indentation decides what each line is. odd-depth sits one space deeper than the model keys
    // and is not taken as a model, and context under lab-1 is ignored too. In the custom list, the
    // single model qwen goes ahead of the keys of its models block. The active provider stays
    // "Lab" as written, although the entry's identifier is lab.
    write("config.yaml", R"(model:
  provider: "Lab"
providers:
  lab:
    name: Lab Cloud
    models:
      lab-1:
        context: 8
      lab-2: {}
       odd-depth: x
    base_url: https://lab.example/v1
custom_providers:
  - name: local
    model: qwen
    models:
      qwen3:
      'llama':
    base_url: http://after-models.example
	tabbed: closes the list
)");
    // A key after the models block, at the item's depth, belongs to the item in both sections.
    EXPECT_EQ(read(),
              (ProviderCatalog{
                  "Lab",
                  "",
                  {{"lab", "Lab Cloud", {"lab-1", "lab-2"}, "https://lab.example/v1", "custom"},
                   {"local", "local", {"qwen", "qwen3", "llama"}, "http://after-models.example", "custom"}}}));
}

// The probe and the catalog read the same file the same way: list-form models are models, not providers.
TEST_F(HermesReader, ListFormModelsBelongToTheirProvider) {
    // Quoted names may contain a colon: "qwen3:8b" and "org/m:1" must come through whole instead
    // of being cut into key and value. The context line under qwen3 adds no model.
    write("config.yaml", R"(custom_providers:
  - name: local
    base_url: http://127.0.0.1:8000/v1
    models:
      - name: qwen3
        context: 4096
      - name: glm-4
      - name: "qwen3:8b"
  - name: cloud
    models:
      gpt-5:
      "org/m:1": {}
)");
    EXPECT_EQ(read().providers,
              (std::vector<Entry>{
                  {"local", "local", {"qwen3", "glm-4", "qwen3:8b"}, "http://127.0.0.1:8000/v1", "custom"},
                  {"cloud", "cloud", {"gpt-5", "org/m:1"}, "", "custom"}}));
}

// --- Codex ---

TEST(CodexReader, Cases) {
    TempDir home;
    const auto codex = home.path() / ".codex";
    // Without a config.toml the catalog still has one openai entry, which carries the caller's
    // display name and the fallback models and is marked custom.
    EXPECT_EQ(readCodexProviderCatalog(codex, kFallback, "My Codex"),
              (ProviderCatalog{"openai", "", {{"openai", "My Codex", kFallback, "", "custom"}}}));

    // The model in the profiles table replaces the top-level gpt-5-codex, while one inside a
    // provider table is ignored. The header with an empty provider name opens no entry, so the
    // name below it reaches none. "OpenAI" is recognised despite its case and gets the fixed
    // official name instead of "Mine". The lab URL comes out without its "#frag".
    writeText(codex / "config.toml", R"(model = "gpt-5-codex" # trailing note
model_provider = 'lab'
[model_providers.lab]
name = "Lab"
base_url = "https://lab.example/v1#frag"
model = "ignored-in-provider-table"
[model_providers."OpenAI"]
name = "Mine"
[[profiles.fast]]
model = "o4-mini"
[model_providers.]
name = "stays in profiles"
)");
    // The active model goes in front of the fallback list, and both providers share the result.
    const Strings models = {"o4-mini", "m-1", "m-2"};
    EXPECT_EQ(readCodexProviderCatalog(codex, kFallback, "My Codex"),
              (ProviderCatalog{"lab",
                               "o4-mini",
                               {{"lab", "Lab", models, "https://lab.example/v1", "custom"},
                                {"OpenAI", "OpenAI 官方", models, "", "official"}}}));
}

// --- Claude Code ---

TEST(ClaudeReader, Cases) {
    TempDir home;
    const auto claude = home.path() / ".claude";
    EXPECT_EQ(
        readClaudeProviderCatalog(claude, kFallback, ""),
        (ProviderCatalog{"anthropic", "", {{"anthropic", "Anthropic 官方", kFallback, "", "official"}}}));
    // An endpoint on Anthropic's own host adds no second entry beside the official one.
    EXPECT_EQ(readClaudeProviderCatalog(claude, kFallback, "https://api.anthropic.com").providers.size(), 1u);

    // The base URL in the settings wins over the endpoint passed by the caller. Its host, without
    // the port, becomes identifier, name and active provider, while the entry's URL keeps port and
    // path. The token appears nowhere in the result, and " opus " is trimmed.
    writeText(
        claude / "settings.json",
        R"({"model": " opus ", "env": {"ANTHROPIC_BASE_URL": "https://relay.example:9/api", "ANTHROPIC_AUTH_TOKEN": "tok"}})");
    const Strings models = {"opus", "m-1", "m-2"};
    EXPECT_EQ(readClaudeProviderCatalog(claude, kFallback, "http://ignored.example"),
              (ProviderCatalog{
                  "relay.example",
                  "opus",
                  {{"anthropic", "Anthropic 官方", models, "", "official"},
                   {"relay.example", "relay.example", models, "https://relay.example:9/api", "custom"}}}));

    // This is valid JSON but not an object, so it sets nothing and the caller's endpoint decides
    // the active provider.
    writeText(claude / "settings.json", "[1]");
    EXPECT_EQ(readClaudeProviderCatalog(claude, kFallback, "http://10.0.0.2:1/x").activeProvider, "10.0.0.2");
}

// --- OpenCode ---

class OpenCodeReader : public ::testing::Test {
protected:
    TempDir home;
    void write(const std::string& relative, const std::string& text) {
        writeText(home.path() / relative, text);
    }
    // Takes the home directory because the files it reads lie in three places:
    // .local/share/opencode, .config/opencode and .opencode.
    ProviderCatalog read() const { return readOpenCodeProviderCatalog(home.path(), kFallback); }
};

TEST_F(OpenCodeReader, SignInsThenConfigsMakeThemCustom) {
    EXPECT_EQ(read(), ProviderCatalog{});
    // zai is written first, yet openai is expected first: the entries do not follow the order in
    // the file.
    write(".local/share/opencode/auth.json",
          R"({"zai": {"key": "z"}, "openai": {"type": "oauth", "refresh": "r"}})");
    EXPECT_EQ(read().providers, (std::vector<Entry>{{"openai", "OpenAI 官方", kFallback, "", "official"},
                                                    {"zai", "zai", kFallback, "", "official"}}));
    // An empty provider map is enough to turn both sign-in entries from official into custom;
    // their names and models stay.
    write(".opencode/opencode.json", R"({"provider": {}})");
    EXPECT_EQ(read().providers, (std::vector<Entry>{{"openai", "OpenAI 官方", kFallback, "", "custom"},
                                                    {"zai", "zai", kFallback, "", "custom"}}));
}

TEST_F(OpenCodeReader, CommentedConfigsMergeInFileOrder) {
    write(".local/share/opencode/auth.json", R"({"openai": {}})");
    // The active model is split at its first slash, giving openrouter and
    // "anthropic/claude-sonnet-4". "OpenAI" joins the sign-in entry and adds only gpt-4o, since
    // m-1 is already there and 3 is not a string. For lab the whitelist comes first, then the
    // model keys in sorted order. "odd" has no object as its value but is still listed, with the
    // fallback models. The double slashes in baseURL must outlast comment stripping.
    write(".config/opencode/opencode.jsonc", R"(// my setup
{
  /* the active model */ "model": "openrouter/anthropic/claude-sonnet-4",
  "provider": {
    "OpenAI": {"whitelist": ["gpt-4o", "m-1", 3]},
    "lab": {"name": " Lab ", "options": {"baseURL": "http://lab.local//v1"},
            "models": {"z-model": {}, "a-model": {}}, "whitelist": ["w"]},
    "odd": 7
  }
}
)");
    // The .jsonc file is read before the .json file next to it. The first complete model setting
    // stands, so "other/model" has no effect, while lab gains b at the end of its list.
    write(".config/opencode/opencode.json",
          R"({"model": "other/model", "provider": {"lab": {"models": {"b": {}}}}})");
    EXPECT_EQ(read(), (ProviderCatalog{
                          "openrouter",
                          "anthropic/claude-sonnet-4",
                          {{"openai", "OpenAI 官方", {"m-1", "m-2", "gpt-4o"}, "", "custom"},
                           {"lab", "Lab", {"w", "a-model", "z-model", "b"}, "http://lab.local//v1", "custom"},
                           {"odd", "odd", kFallback, "", "custom"}}}));
}

TEST_F(OpenCodeReader, ModelWithoutModelPartLetsALaterFileSetIt) {
    // With nothing after the slash, the provider is set but the model stays open. The later file
    // may then replace both, so anthropic gives way to zai. A model setting by itself creates no
    // entry.
    write(".config/opencode/opencode.jsonc", R"({"model": "anthropic/"})");
    EXPECT_EQ(read().activeProvider, "anthropic");
    write(".opencode/opencode.jsonc", R"({"model": "zai/glm-4.6"})");
    EXPECT_EQ(read(), (ProviderCatalog{"zai", "glm-4.6", {}}));
}

// --- cc-switch ---

class CCSwitch : public ::testing::Test {
protected:
    TempDir home;
    std::filesystem::path db() const { return home.path() / ".cc-switch" / "cc-switch.db"; }
    // Creates the table and then runs the given inserts. The directory must exist first, because
    // SQLite creates the file but not its parent, and CREATE TABLE needs a database without a
    // providers table. A failed ASSERT returns from this helper only; the calling test goes on.
    void make(const std::string& sql) {
        std::filesystem::create_directories(db().parent_path());
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(db().c_str(), &handle), SQLITE_OK);
        char* error = nullptr;
        ASSERT_EQ(
            sqlite3_exec(handle,
                         ("CREATE TABLE providers (id TEXT, name TEXT, is_current INTEGER, settings_config "
                          "TEXT, app_type TEXT, sort_index INTEGER);" +
                          sql)
                             .c_str(),
                         nullptr, nullptr, &error),
            SQLITE_OK)
            << (error ? error : "");
        sqlite3_close(handle);
    }
};

TEST_F(CCSwitch, KindsWithoutProductsAndMissingDatabase) {
    EXPECT_EQ(readCCSwitchProviders(AgentKind::codex, home.path(), kFallback), ProviderCatalog{});
    std::filesystem::create_directories(db().parent_path());
    // A file that is no database must end like a missing one: an empty catalog and no exception.
    writeText(db(), "not a database");
    EXPECT_EQ(readCCSwitchProviders(AgentKind::codex, home.path(), kFallback), ProviderCatalog{});
    // A kind the tool does not serve is not looked up, even where rows carry its name.
    std::filesystem::remove(db());
    make("INSERT INTO providers VALUES ('c', 'C', 1, '{}', 'cursor', 0);"
         "INSERT INTO providers VALUES ('g', 'G', 1, '{}', 'gemini', 0);");
    EXPECT_EQ(readCCSwitchProviders(AgentKind::cursor, home.path(), kFallback), ProviderCatalog{});
    // The identifier is the row's id behind the prefix "cc-switch:", and the row flagged as
    // current becomes the active provider.
    EXPECT_EQ(readCCSwitchProviders(AgentKind::gemini, home.path(), kFallback).activeProvider, "cc-switch:g");
}

TEST_F(CCSwitch, RowsOrderActiveModelAndSettingsShapes) {
    // Claude Code is served by the rows of both claude and claude-desktop. In row a, the last
    // model line of the embedded config text, o3, wins over gpt-4o and over the plain "model"
    // value m0, and model_reasoning is not mistaken for it. x1 is trimmed and not repeated by the
    // whitelist, and the empty id is skipped. The doubled quotes around o3 are SQL escapes for
    // single ones.
    make(R"(
INSERT INTO providers VALUES ('b', 'Beta', 0, 'not json', 'claude', 1);
INSERT INTO providers VALUES ('a', NULL, 1, '{"env": {"ANTHROPIC_AUTH_TOKEN": "sk-row"}, "options": {"baseURL": "https://a.example"}, "model": "m0", "config": "model = \"gpt-4o\"\n\nmodel_reasoning = \"x\"\nmodel= ''o3''\n", "models": [{"id": " x1 "}, {"id": ""}], "whitelist": ["x1", "w"]}', 'claude-desktop', 5);
INSERT INTO providers VALUES ('', 'Named', 1, '{"base_url": "https://n.example", "models": {"k2": 1, "k1": 2}}', 'claude', 0);
INSERT INTO providers VALUES ('z', 'Other app', 1, '{}', 'codex', 0);
)");
    // Time and size are noted before the read so the checks at the end can show that reading
    // leaves the database file unchanged.
    const auto before = std::filesystem::last_write_time(db());
    const auto size = std::filesystem::file_size(db());
    // Current rows come first, then sort_index decides: Named (current, 0), a (current, 5), b (not
    // current, 1). The first current row is the active one, and its empty active model reflects
    // that its settings name none. A missing id is replaced by the name and a NULL name by the id.
    // Row b has unreadable settings but stays listed with the fallback models.
    const ProviderCatalog catalog = readCCSwitchProviders(AgentKind::claudeCode, home.path(), kFallback);
    EXPECT_EQ(catalog,
              (ProviderCatalog{"cc-switch:Named",
                               "",
                               {{"cc-switch:Named", "Named", {"k1", "k2"}, "https://n.example", "cc-switch"},
                                {"cc-switch:a", "a", {"o3", "x1", "w"}, "https://a.example", "cc-switch"},
                                {"cc-switch:b", "Beta", kFallback, "", "cc-switch"}}}));
    EXPECT_EQ(std::filesystem::last_write_time(db()), before);
    EXPECT_EQ(std::filesystem::file_size(db()), size);
    // SQLite gives its rollback journal this suffix, so a leftover file would point to a write.
    EXPECT_FALSE(std::filesystem::exists(db().string() + "-journal"));
}

} // namespace

namespace {

// --- assembly ---

class Assembly : public ::testing::Test {
protected:
    TempDir home;
    // The id "agent-1" and the name "My Agent" come back in expected entries wherever the catalog
    // is built from the profile alone.
    static AgentProfile profile(AgentKind kind, std::string endpoint = "", Strings models = {}) {
        AgentProfile agent("agent-1", kind);
        agent.displayName = "My Agent";
        agent.endpointURL = std::move(endpoint);
        agent.availableModels = std::move(models);
        return agent;
    }
    // With local set to false, the agent's own files under home are not consulted;
    // RemoteTargetReadsNoAgentFile relies on this.
    ProviderCatalog read(const AgentProfile& agent, bool local = true) const {
        return readProviderCatalog(agent, local, home.path());
    }
};

TEST_F(Assembly, GoogleRule) {
    // "default" stays in the model list but is passed over as the active model, which falls to
    // gemini-2.5-pro.
    EXPECT_EQ(read(profile(AgentKind::gemini, "", {"default", "gemini-2.5-pro"})),
              (ProviderCatalog{"google",
                               "gemini-2.5-pro",
                               {{"google", "Google 官方", {"default", "gemini-2.5-pro"}, "", "official"}}}));
    // Google's own API host counts as official and adds no second entry.
    EXPECT_EQ(read(profile(AgentKind::antigravity, "https://generativelanguage.googleapis.com/v1"))
                  .providers.size(),
              1u);
    // Any other host gets a custom entry named after it, with the user info in the URL masked as
    // "***". Google remains the active provider, unlike the Claude reader, where the relay takes
    // over.
    const ProviderCatalog proxied =
        read(profile(AgentKind::antigravity, "https://u:pw@gw.example/v1beta", {"g"}));
    ASSERT_EQ(proxied.providers.size(), 2u);
    EXPECT_EQ(proxied.providers[1],
              (Entry{"gw.example", "gw.example", {"g"}, "https://***@gw.example/v1beta", "custom"}));
    EXPECT_EQ(proxied.activeProvider, "google");
}

TEST_F(Assembly, ActiveModelAndProviderRules) {
    // "Default" is a placeholder in either letter case, so the search moves on to the model list,
    // skips "default" there too and settles on sonnet.
    AgentProfile claude = profile(AgentKind::claudeCode, "", {"default", "sonnet"});
    claude.defaultModel = "Default";
    EXPECT_EQ(read(claude),
              (ProviderCatalog{"anthropic",
                               "sonnet",
                               {{"anthropic", "Anthropic 官方", {"default", "sonnet"}, "", "official"}}}));

    // With no provider source for this kind, the profile itself becomes the one entry. It has no
    // models, so the active model ends as "default".
    AgentProfile bare = profile(AgentKind::cursor);
    EXPECT_EQ(read(bare),
              (ProviderCatalog{"agent-1", "default", {{"agent-1", "My Agent", {}, "", "official"}}}));

    // Only the exact word "auto" or an empty setting leaves the choice to the catalog. " Auto " is
    // trimmed and then taken as a provider name, and "lab" becomes active although no entry has
    // that name.
    const std::vector<std::pair<std::string, std::string>> requested = {
        {"auto", "agent-1"}, {" Auto ", "Auto"}, {"", "agent-1"}, {"lab", "lab"}};
    for (const auto& [setting, active] : requested) {
        bare.runtimeSettings["provider"] = setting;
        EXPECT_EQ(read(bare).activeProvider, active) << setting;
    }

    // A custom endpoint adds its host to the display name and marks the entry custom. The default
    // model is trimmed and used even though it is not in the list, and the list is not extended
    // with it.
    AgentProfile numeric = profile(AgentKind::cursor, "http://10.0.0.5:8080/v1", {"default"});
    numeric.defaultModel = " tuned ";
    EXPECT_EQ(read(numeric),
              (ProviderCatalog{
                  "agent-1",
                  "tuned",
                  {{"agent-1", "My Agent · 10.0.0.5", {"default"}, "http://10.0.0.5:8080/v1", "custom"}}}));
}

TEST_F(Assembly, RemoteTargetReadsNoAgentFile) {
    // This file is there to be ignored: with local false, lab must not show up. The last check
    // reads the same home with local true and does find it.
    writeText(home.path() / ".codex" / "config.toml", "model_provider = \"lab\"\n[model_providers.lab]\n");
    AgentProfile codex = profile(AgentKind::codex, "", {"gpt-5"});
    RemoteTargetProfile box;
    box.id = "ssh:box";
    // A blank label falls back to the agent's display name, while the target's endpoint fills the
    // URL.
    box.label = "  ";
    box.transport = RemoteTargetProfile::TransportKind::ssh;
    box.endpoint = "dev@box";
    codex.remoteTargets = {box};
    codex.activeRemoteTargetID = "ssh:box";
    EXPECT_EQ(
        read(codex, false),
        (ProviderCatalog{"ssh:box", "gpt-5", {{"ssh:box", "My Agent", {"gpt-5"}, "dev@box", "custom"}}}));
    // An id that matches no target resolves to "local" as the active provider.
    codex.activeRemoteTargetID = "gone";
    EXPECT_EQ(read(codex, false).activeProvider, "local");
    EXPECT_EQ(read(codex, true).activeProvider, "lab");
}

TEST_F(Assembly, CCSwitchEntriesFollowAndServeWhenThePrimaryNamesNone) {
    writeText(home.path() / ".hermes" / "config.yaml", "providers:\n  lab:\n    models:\n      lab-1:\n");
    std::filesystem::create_directories(home.path() / ".cc-switch");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home.path() / ".cc-switch" / "cc-switch.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db,
                     "CREATE TABLE providers (id TEXT, name TEXT, is_current INTEGER, settings_config TEXT, "
                     "app_type TEXT, sort_index INTEGER);"
                     "INSERT INTO providers VALUES ('lab', 'lab', 1, "
                     "'{\"base_url\": \"https://k:v@h.example\", \"model\": \"h-2\"}', 'hermes', 0);",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    // The Hermes config lists lab but names no active provider, so the current cc-switch row
    // supplies both provider and model. Its entry is appended, not merged, although both are named
    // lab. The credentials in its URL are masked, and the rewritten URL gains a closing slash.
    EXPECT_EQ(read(profile(AgentKind::hermes, "", {"fb"})),
              (ProviderCatalog{"cc-switch:lab",
                               "h-2",
                               {{"lab", "lab", {"lab-1"}, "", "custom"},
                                {"cc-switch:lab", "lab", {"h-2"}, "https://***@h.example/", "cc-switch"}}}));
}

TEST_F(Assembly, ActiveModelSearchStopsAtTheFirstMatchingEntry) {
    // "x" matches the requested provider by name and offers no usable model; "pick" matches by slug later.
    writeText(home.path() / ".hermes" / "config.yaml",
              "providers:\n  x:\n    name: Pick\n    models:\n      default:\n"
              "  pick:\n    name: Another\n    models:\n      p-1:\n");
    AgentProfile hermes = profile(AgentKind::hermes, "", {"default", "fb-1"});
    // "PICK" matches x through its name Pick, ignoring case, before the entry pick is reached. The
    // only model of x is "default", so the model comes from the profile, where "default" is
    // skipped in favour of fb-1; p-1 is not considered. The active provider keeps the spelling of
    // the setting.
    hermes.runtimeSettings["provider"] = "PICK";
    const ProviderCatalog catalog = read(hermes);
    ASSERT_EQ(catalog.providers.size(), 2u);
    EXPECT_EQ(catalog.activeProvider, "PICK");
    EXPECT_EQ(catalog.activeModel, "fb-1");
}

} // namespace
