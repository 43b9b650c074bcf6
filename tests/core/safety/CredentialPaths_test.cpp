/*
 * Checks that a path is classed as a credential file from its text alone, in whatever folder it
 * lies, and that similar names stay ordinary.
 */
#include "core/safety/CredentialPaths.hpp"

#include <gtest/gtest.h>

using namespace zerva;
using Kind = CredentialPaths::Kind;

// Companion files count with their main file: "Cookies-journal", "cookies.sqlite-wal" and a
// history with a "-mydb" suffix. The name config.json is too common to count alone, so the Zerva
// folder around it decides.
TEST(CredentialPaths, KnowsCredentialFilesByTheirNameAnywhere) {
    // The near misses mark the limits: "_history" has nothing before the underscore, "my.cnf"
    // lacks the leading dot, and "Cookies.md" adds an extension.
    const std::pair<const char*, std::optional<Kind>> cases[] = {
        {"/h/.config/google-chrome/Default/Cookies", Kind::browserStore},
        {"/h/.config/chromium/Profile 1/Network/Cookies-journal", Kind::browserStore},
        {"/h/.config/BraveSoftware/Brave-Browser/Default/Login Data", Kind::browserStore},
        {"/tmp/headless-profile/Default/Login Data For Account", Kind::browserStore},
        {"/h/.mozilla/firefox/x.default-release/logins.json", Kind::browserStore},
        {"/h/.mozilla/firefox/x.default-release/key4.db", Kind::browserStore},
        {"/h/.mozilla/firefox/x.default-release/cookies.sqlite-wal", Kind::browserStore},
        {"/h/.bash_history", Kind::history},
        {"/h/.zsh_history", Kind::history},
        {"/h/.psql_history-mydb", Kind::history},
        {"/h/.mysql_history", Kind::history},
        {"/h/.sqlite_history", Kind::history},
        {"/h/.python_history", Kind::history},
        {"/h/.node_repl_history", Kind::history},
        {"/h/.local/share/fish/fish_history", Kind::history},
        {"/h/.pgpass", Kind::clientCredentials},
        {"/h/.my.cnf", Kind::clientCredentials},
        {"/h/.vault-token", Kind::clientCredentials},
        {"/h/.s3cfg", Kind::clientCredentials},
        {"/srv/backup/rclone.conf", Kind::clientCredentials},
        {"/h/Library/Application Support/Zerva/config.json", Kind::dataFolderConfig},
        {"/old/Zerva/config.json.bak.1700000000", Kind::dataFolderConfig},
        // Near misses stay ordinary files.
        {"/h/code/proj/config.json", std::nullopt},
        {"/h/code/proj/cookies.txt", std::nullopt},
        {"/h/code/proj/history", std::nullopt},
        {"/h/code/proj/_history", std::nullopt},
        {"/h/code/proj/Cookies.md", std::nullopt},
        {"/h/code/proj/my.cnf", std::nullopt},
        {"/h/code/Zerva/src/config.json.md", std::nullopt},
    };
    // The paths need not exist, since the function gets a name to judge and no file is created
    // here.
    for (const auto& [path, kind] : cases)
        EXPECT_EQ(CredentialPaths::kindOfName(path), kind) << path;
}
