#pragma once
// What the layers below the room engine need to know about rooms, so that room turns and room folders stay
// out of the session lists, the native histories and the workspace lists: the agents' configuration
// folders (whose "PYLON" subfolder is an agent's isolated room workspace), the room-workspace test, the
// marker texts of room sessions and the hidden-session test over the registry
// (SpaceHiddenSessionRegistry). The room engine (SpaceOrchestrator) offers the same rules to its callers.
// Thread rule: stateless functions, any thread; HiddenSessionTest is immutable once made.
#include "core/models/AgentKind.hpp"
#include "core/models/PylonSession.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace zerva::SpaceIsolation {

// The configuration folder of the kind below the home folder (".codex", ".config/goose", …); none for the
// built-in and custom kinds, which live under ".zerva/agents/<slug>".
std::optional<std::string_view> fixedRootFolder(AgentKind kind);
inline constexpr std::string_view kCustomAgentsFolder = ".zerva/agents";

// A room workspace: at or below "<home>/<fixed folder>/PYLON" of any kind, or a "PYLON" folder (or below
// one) under "<home>/.zerva/agents/". Both sides are normalised first; `homeDirectory` absent: the user's.
bool isPylonSpaceWorkspace(std::string_view path,
                           const std::optional<std::string>& homeDirectory = std::nullopt);
// A room turn's title ("空间 · …") or group prompt, by its marker texts.
bool isSpaceSessionTitleOrPrompt(std::string_view text);

// Whether sessions belong to room turns: in a room workspace, an id or non-empty external id that begins
// with "space-" or is registered, a room title, or a first user message that reads as a room prompt. Takes
// one look at the registry when made (a listing asks it of hundreds); ids registered later are not seen.
class HiddenSessionTest {
public:
    HiddenSessionTest();
    bool operator()(const PylonSession& session) const;

private:
    bool isRoomSessionID(std::string_view id) const;
    std::shared_ptr<const std::set<std::string, std::less<>>> registered_;
};

} // namespace zerva::SpaceIsolation
