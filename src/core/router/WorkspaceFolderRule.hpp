#pragma once
// The folder rule of every route that runs git or a shell command in a workspace folder: which folder a
// request's "cwd" names, whether the gateway may act there, and the exact folder the operation then gets.
// A plain value over the configuration store; const members are safe from any thread. Nothing throws.
#include "core/router/HTTPResponseKind.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zerva {

class ConfigStore;

class WorkspaceFolderRule {
public:
    // A folder that passed the rule: `path` is the expanded text the answers show, `resolved` the folder
    // the operations act on (links resolved once, here).
    struct CheckedFolder {
        std::string path;
        std::string resolved;
    };
    using Checked = std::variant<CheckedFolder, HTTPResponseKind>;

    // `configStore` must not be null.
    explicit WorkspaceFolderRule(std::shared_ptr<ConfigStore> configStore);

    // The trimmed text, else the first configured workspace, else "~"; "~" expanded. Allowed when it
    // equals an expanded configured workspace as text, or when the read rules of the file routes allow
    // it; otherwise the 403 answer "拒绝访问工作区外的路径".
    Checked resolveValidatedWorkspacePath(const std::optional<std::string>& raw) const;

    // The text the rule judges before expansion: the trimmed text, else the first workspace, else "~".
    std::string defaultFolderText(const std::optional<std::string>& raw) const;
    // The rule on an already expanded text.
    Checked checkExpanded(const std::string& expanded) const;
    // The same rule without an answer: the checked folder, or none when the rule refuses it.
    std::optional<CheckedFolder> allowedFolder(const std::string& expanded) const;

private:
    const std::shared_ptr<ConfigStore> configStore_;
};

} // namespace zerva
