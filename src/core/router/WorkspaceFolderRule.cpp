/*
 * Decides in steps whether a route may act in a folder: pick the text, expand "~", then judge the
 * result. The checks that can answer a request end in allowedFolder(), which tries the configured
 * workspaces first and the path policy second. checkExpanded() only turns its empty result into
 * the 403 answer.
 */
#include "core/router/WorkspaceFolderRule.hpp"

#include "core/router/RouteGroupAnswer.hpp"
#include "core/router/WorkspacePathPolicy.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Text.hpp"

namespace zerva {

WorkspaceFolderRule::WorkspaceFolderRule(std::shared_ptr<ConfigStore> configStore)
    : configStore_(std::move(configStore)) {}

std::string WorkspaceFolderRule::defaultFolderText(const std::optional<std::string>& raw) const {
    std::string text = Text::trim(raw.value_or(""));
    if (!text.empty()) return text;
    const auto config = configStore_->snapshot();
    return config->workspaces.empty() ? "~" : config->workspaces.front();
}

WorkspaceFolderRule::Checked
WorkspaceFolderRule::resolveValidatedWorkspacePath(const std::optional<std::string>& raw) const {
    return checkExpanded(SessionStore::expandTilde(defaultFolderText(raw)));
}

WorkspaceFolderRule::Checked WorkspaceFolderRule::checkExpanded(const std::string& expanded) const {
    if (auto folder = allowedFolder(expanded)) return *folder;
    return groupFailure(403, "拒绝访问工作区外的路径");
}

std::optional<WorkspaceFolderRule::CheckedFolder>
WorkspaceFolderRule::allowedFolder(const std::string& expanded) const {
    const auto config = configStore_->snapshot();
    for (const auto& workspace : config->workspaces) {
        // Compared as text after expansion: with home "/home/u", the workspace "~/code" matches
        // "/home/u/code", while "/home/u/code/src" does not and is left to the policy below.
        if (SessionStore::expandTilde(workspace) != expanded) continue;
        // A configured workspace is the user's own choice; it is still resolved once, so that the
        // operation acts on the folder judged here even when a link in it changes meanwhile.
        if (auto resolved = WorkspacePathPolicy::resolve(expanded)) return CheckedFolder{expanded, *resolved};
        // A matching workspace that cannot be resolved is not refused yet; the policy below still
        // judges it.
        break;
    }
    auto policy =
        WorkspacePathPolicy::forCurrentUser(config->workspaces, configStore_->baseDirectory().string());
    if (auto resolved = policy.checkedPath(expanded, false, false)) return CheckedFolder{expanded, *resolved};
    return std::nullopt;
}

} // namespace zerva
