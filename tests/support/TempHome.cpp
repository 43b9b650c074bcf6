/*
 * Makes temporary folders below one root, swaps HOME and XDG_CONFIG_HOME for a test, and reads and
 * writes whole text files. TempHome and TempDir both get their folder from makeTempDir; TempHome
 * also saves the two old values, which restore() puts back before the folder is removed.
 */
#include "support/BuildPaths.hpp"
#include "support/TempHome.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zerva::testing {

namespace {
// The build's test folder unless TMPDIR says otherwise: the workspace filter rejects everything below /tmp.
std::filesystem::path tempRoot() {
    if (!std::getenv("TMPDIR")) {
        std::filesystem::path root = testTmpDir();
        std::filesystem::create_directories(root);
        // As ctest sets it: the build folder may sit in a checkout that git must not find above a test folder.
        setenv("GIT_CEILING_DIRECTORIES", root.c_str(), 0);
        return root;
    }
    // While a ProgramHome is alive TMPDIR is set, so this is the path taken.
    return std::filesystem::temp_directory_path();
}

std::filesystem::path makeTempDir(const char* prefix) {
    std::string tmpl = (tempRoot() / (std::string(prefix) + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}
// Keeps unset (nullopt) apart from set but empty, so that restore() knows whether to unset the
// variable or set it to an empty string.
std::optional<std::string> getenvOpt(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}
void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}
} // namespace

// The folder is made before HOME is touched, so a failed mkdtemp throws with HOME unchanged.
TempHome::TempHome() : path_(makeTempDir("zerva-home-")) {
    oldHome_ = getenvOpt("HOME");
    oldXdg_ = getenvOpt("XDG_CONFIG_HOME");
    setenv("HOME", path_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
}

TempHome::~TempHome() {
    restore("HOME", oldHome_);
    restore("XDG_CONFIG_HOME", oldXdg_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir() : path_(makeTempDir("zerva-tmp-")) {}
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates missing parent folders first, since ofstream makes only the file itself; earlier content
// is dropped.
void writeText(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace zerva::testing
