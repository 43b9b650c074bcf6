#pragma once
// Where the user's files are. Everything follows $HOME, so tests isolate themselves by setting it.
#include <filesystem>

namespace zerva::Paths {

// $HOME when set and non-empty, else the passwd entry's folder, else "/".
std::filesystem::path homeDirectory();
// $XDG_CONFIG_HOME when that variable holds an absolute path, else ~/.config: where Linux desktop programs
// keep what macOS programs keep in ~/Library/Application Support. Creates nothing.
std::filesystem::path configHome();
// configHome()/Zerva. Creates nothing.
std::filesystem::path dataRoot();

} // namespace zerva::Paths
