#pragma once
// The folders and files below the home folder that hold keys, other programs' sign-ins and publishing
// tokens: the one list of them. The file routes deny them and the built-in agent's tools hold them as
// protected, so a phone can never download what the agent may not read. Constant data; any thread.
#include <array>
#include <string_view>

namespace zerva::CredentialFolders {

// Relative to the home folder, each with a leading "/".
inline constexpr std::array<std::string_view, 33> kBelowHome = {
    "/.ssh", "/.aws", "/.gnupg", "/.kube", "/.config/gcloud", "/.codex", "/.claude", "/.claude.json",
    "/.hermes", "/.gemini", "/Library/Keychains", "/.local/share/keyrings", "/Library/Cookies",
    // On Linux the agents' sign-ins and the CLIs' tokens are plain files, not keychain entries.
    "/.password-store", "/.qwen/oauth_creds.json", "/.local/share/opencode/auth.json",
    "/.config/opencode/auth.json", "/.config/github-copilot", "/.config/gh", "/.git-credentials",
    "/.config/git/credentials", "/.netrc", "/.azure", "/.docker/config.json",
    // Package registries' and build tools' publishing tokens.
    "/.npmrc", "/.pypirc", "/.cargo/credentials.toml", "/.cargo/credentials", "/.gem/credentials",
    "/.config/hub", "/.terraform.d/credentials.tfrc.json", "/.m2/settings.xml", "/.gradle/gradle.properties"};

} // namespace zerva::CredentialFolders
