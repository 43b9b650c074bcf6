/*
 * Judges from the text of a path whether its last component marks a credential file. kindOfName
 * cuts out that name and tries it against the kinds in a fixed order, returning the first that
 * fits: browser stores, histories, client credentials, then a data folder's configuration, which
 * also needs the parent folder's name. Nothing is read from disk, and the folders in kBelowHome
 * are not consulted, so an empty result says only that the name itself is not listed.
 */
#include "core/safety/CredentialPaths.hpp"

#include "platform/Text.hpp"

#include <algorithm>

namespace zerva::CredentialPaths {

namespace {

// Chromium's (Chrome, Brave, Edge, Vivaldi…) and Firefox's cookie and saved-login stores, and the key
// databases that open them.
constexpr std::array<std::string_view, 11> kBrowserStores = {"Cookies",
                                                             "Login Data",
                                                             "Login Data For Account",
                                                             "Web Data",
                                                             "Safe Browsing Cookies",
                                                             "logins.json",
                                                             "logins-backup.json",
                                                             "key3.db",
                                                             "key4.db",
                                                             "cookies.sqlite",
                                                             "signons.sqlite"};

// Histories that do not follow the ".<program>_history" form.
constexpr std::array<std::string_view, 6> kHistories = {
    ".histfile", ".zhistory", ".lesshst", "fish_history", "mongosh_repl_history", ".dbshell"};

// Database clients' passwords, cloud storage and secret stores' tokens, mail and share passwords.
constexpr std::array<std::string_view, 14> kClientCredentials = {
    ".pgpass",         ".my.cnf",        ".mylogin.cnf",     ".vault-token", ".s3cfg",   "rclone.conf",
    ".boto",           ".databrickscfg", ".pg_service.conf", ".odbc.ini",    ".msmtprc", ".fetchmailrc",
    ".smbcredentials", "_netrc"};

// The result is a view into the caller's characters. A path ending in "/" gives an empty name, so
// trailing slashes have to be stripped first where the folder's name is wanted.
std::string_view credentialLastName(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The list type is left open because the three arrays differ in length and so in type.
bool listedName(std::string_view name, const auto& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

std::optional<Kind> kindOfName(std::string_view path) {
    std::string_view name = credentialLastName(path);
    std::string_view store = name;
    // At most one companion suffix is removed, and only from `store`: "key4.db-wal" is looked up
    // as "key4.db", while the later tests still see the full name.
    for (std::string_view companion : {"-journal", "-wal", "-shm"})
        if (Text::endsWith(store, companion)) {
            store.remove_suffix(companion.size());
            break;
        }
    if (listedName(store, kBrowserStores)) return Kind::browserStore;
    // ".bash_history", ".zsh_history", ".psql_history", ".mysql_history", ".python_history"…; psql may add
    // the database's name.
    if ((name.size() > 1 && name[0] == '.' && Text::endsWith(name, "_history")) ||
        Text::startsWith(name, ".psql_history") || listedName(name, kHistories))
        return Kind::history;
    if (listedName(name, kClientCredentials)) return Kind::clientCredentials;
    if (name == "config.json" || Text::startsWith(name, "config.json.bak.")) {
        std::string_view folder = path.substr(0, path.size() - name.size());
        // Repeated slashes would otherwise hide the folder's name: "/a/Zerva//config.json" leaves
        // "/a/Zerva//", which is cut to "/a/Zerva" and matches. A bare "config.json" leaves an
        // empty folder and does not.
        while (!folder.empty() && folder.back() == '/')
            folder.remove_suffix(1);
        if (credentialLastName(folder) == "Zerva") return Kind::dataFolderConfig;
    }
    return std::nullopt;
}

} // namespace zerva::CredentialPaths
