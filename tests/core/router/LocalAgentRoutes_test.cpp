// The agent summary of the local agent routes: its sixteen keys, defaults for the optional fields and no
// secret or per-machine field.
#include "core/router/LocalAgentRoutes.hpp"

#include <gtest/gtest.h>

using namespace zerva;

TEST(LocalAgentRoutesTest, SummaryHasSixteenKeysAndNoSecrets) {
    AgentProfile bare("bare", AgentKind::customAI);
    // Both secrets begin with "sk-", so one search of the summary finds either of them.
    bare.apiKey = "sk-summary-secret";
    bare.runtimeSettings = {{"api_key", "sk-runtime-secret"}};
    bare.version = "9.9";
    // Copied after the secrets and the version are set, so both rows must hide them.
    AgentProfile full = bare;
    full.manifestID = "m-1";
    full.customArgsTemplate = std::vector<std::string>{"-p"};
    full.customEnv = std::map<std::string, std::string>{{"A", "b"}};

    struct Case {
        const AgentProfile& profile;
        Json manifestID, args, env;
    };
    // The bare profile shows the defaults: an unset optional becomes an empty string, array or
    // object, not null.
    for (const Case& c : {Case{bare, "", Json::array(), Json::object()},
                          Case{full, "m-1", Json::array({"-p"}), Json{{"A", "b"}}}}) {
        const Json summary = LocalAgentRoutes::agentSummaryDictionary(c.profile);
        // An exact count, so a field added to the summary fails here until it is considered.
        EXPECT_EQ(summary.size(), 16u);
        EXPECT_EQ(summary["id"], "bare");
        EXPECT_EQ(summary["kind"], "customAI");
        EXPECT_EQ(summary["manifest_id"], c.manifestID);
        EXPECT_EQ(summary["custom_args_template"], c.args);
        EXPECT_EQ(summary["custom_env"], c.env);
        // Searching the serialised text also covers nested values and keys the checks above don't
        // name.
        const std::string text = summary.dump();
        EXPECT_EQ(text.find("sk-"), std::string::npos) << text;
        EXPECT_EQ(text.find("9.9"), std::string::npos) << text;
    }
}
