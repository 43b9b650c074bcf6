#pragma once
// The one list of what holds keys, passwords, cookies and tokens, and its one matcher: the folders and
// files below the home folder that hold keys, other programs' sign-ins and publishing tokens, and the
// files that are credentials by their own name wherever they lie (browser profiles' cookie and login
// stores, shell and database-client histories, database-client and cloud-CLI credential files, the
// configuration of one of this gateway's data folders). The file routes refuse all of them; the built-in
// agent's tools hold the folders below the home folder as protected and ask the user before a file of
// the other kinds reaches the model. Constant data and pure functions; any thread.
#include <array>
#include <optional>
#include <string_view>

namespace zerva::CredentialPaths {

// Relative to the home folder, each with a leading "/".
inline constexpr std::array<std::string_view, 41> kBelowHome = {
    "/.ssh", "/.aws", "/.gnupg", "/.kube", "/.config/gcloud", "/.codex", "/.claude", "/.claude.json",
    "/.hermes", "/.gemini", "/Library/Keychains", "/.local/share/keyrings", "/Library/Cookies",
    // On Linux the agents' sign-ins and the CLIs' tokens are plain files, not keychain entries.
    "/.password-store", "/.qwen/oauth_creds.json", "/.local/share/opencode/auth.json",
    "/.config/opencode/auth.json", "/.config/github-copilot", "/.config/gh", "/.git-credentials",
    "/.config/git/credentials", "/.netrc", "/.azure", "/.docker/config.json",
    // Package registries' and build tools' publishing tokens.
    "/.npmrc", "/.pypirc", "/.cargo/credentials.toml", "/.cargo/credentials", "/.gem/credentials",
    "/.config/hub", "/.terraform.d/credentials.tfrc.json", "/.m2/settings.xml", "/.gradle/gradle.properties",
    // Cloud CLIs' keys and sessions.
    "/.oci", "/.aliyun", "/.config/doctl", "/.config/hcloud", "/.pulumi/credentials.json",
    "/.kaggle/kaggle.json",
    // This gateway's data folder where the other platform or the fallback puts it, when it is not the
    // one in use (which is denied by its own rule).
    "/.config/Zerva", "/Library/Application Support/Zerva"};

enum class Kind { browserStore, history, clientCredentials, dataFolderConfig };

// The kind of credential file `path` names by its last name (and, for a data folder's configuration, the
// name of its folder), anywhere on the disk. A browser store's "-journal", "-wal" and "-shm" companions
// count as the store.
std::optional<Kind> kindOfName(std::string_view path);

} // namespace zerva::CredentialPaths
