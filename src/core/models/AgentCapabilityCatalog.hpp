#pragma once
// The fixed per-kind description of what an agent can do (capability badges) and which settings the user
// may change (setting descriptions with their choices). Stateless: the tables are built on every call;
// the Hermes provider choices are read from ~/.hermes/config.yaml at call time. Safe from any thread.
#include "core/models/AgentKind.hpp"
#include "platform/Json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

struct AgentCapability {
    std::string id; // image_gen, vision, workspace, plan_mode, browser, web_search, mcp, sandbox, ...
    std::string label;
    std::string icon;
    std::string description;
    bool composerAction = false; // offered as a composer action button

    // Phone form: "id", "label", "icon", "description", "composer_action".
    Json jsonDict() const;
    bool operator==(const AgentCapability&) const = default;
};

struct AgentSettingOption {
    std::string value;
    std::string label;
    std::optional<std::string> hint;

    // Phone form: "value", "label", and "hint" only when present and not empty.
    Json jsonDict() const;
    bool operator==(const AgentSettingOption&) const = default;
};

struct AgentSettingSpec {
    enum class ControlKind { segmented, menu, toggle };

    std::string key;
    std::string label;
    std::optional<std::string> description;
    std::string icon;
    ControlKind control = ControlKind::menu;
    std::string defaultValue; // always one of the option values
    std::vector<AgentSettingOption> options;
    bool showInComposer = false;

    // Phone form: "key", "label", "icon", "control", "default_value", "options", "show_in_composer", and
    // "description" only when present and not empty.
    Json jsonDict() const;
    bool operator==(const AgentSettingSpec&) const = default;
};

std::string_view rawValue(AgentSettingSpec::ControlKind control);
std::optional<AgentSettingSpec::ControlKind> controlKindFrom(std::string_view raw);

// Stored forms (field names as keys). All keys are required except "hint" and "description"; wrong types
// and unknown control values throw DecodeError.
void to_json(Json& j, const AgentCapability& c);
void from_json(const Json& j, AgentCapability& c);
void to_json(Json& j, const AgentSettingOption& o);
void from_json(const Json& j, AgentSettingOption& o);
void to_json(Json& j, const AgentSettingSpec& s);
void from_json(const Json& j, AgentSettingSpec& s);

namespace AgentCapabilityCatalog {

// The kind's badges; the kinds with an optional workspace badge list it first only when
// `supportsWorkspaces` is true.
std::vector<AgentCapability> capabilities(AgentKind kind, bool supportsWorkspaces);
// The kind's settings schema. Never lists "auto_approve" (the profile adds that toggle itself).
std::vector<AgentSettingSpec> settingsSchema(AgentKind kind);

} // namespace AgentCapabilityCatalog

} // namespace zerva
