#pragma once
// Where the user's files are. Everything follows $HOME, so tests isolate themselves by setting it.
#include <filesystem>

namespace zerva::Paths {

// $HOME when set and non-empty, else the passwd entry's folder, else "/".
std::filesystem::path homeDirectory();
// $XDG_CONFIG_HOME/Zerva when that variable is set and non-empty, else ~/.config/Zerva. Creates nothing.
std::filesystem::path dataRoot();

} // namespace zerva::Paths
