#pragma once
// The folders and files below the home folder that hold keys and other programs' sign-ins. The file routes
// deny them, and the built-in agent's tools hold them (with more of their own) as protected, so one list
// keeps the two from drifting apart. Constant data; any thread.
#include <array>
#include <string_view>

namespace zerva::CredentialFolders {

// Relative to the home folder, each with a leading "/".
inline constexpr std::array<std::string_view, 13> kBelowHome = {"/.ssh",
                                                                "/.aws",
                                                                "/.gnupg",
                                                                "/.kube",
                                                                "/.config/gcloud",
                                                                "/.codex",
                                                                "/.claude",
                                                                "/.claude.json",
                                                                "/.hermes",
                                                                "/.gemini",
                                                                "/Library/Keychains",
                                                                "/.local/share/keyrings",
                                                                "/Library/Cookies"};

} // namespace zerva::CredentialFolders
