#include "core/discovery/HermesSavedCredentials.hpp"

#include "platform/FileSystem.hpp"
#include "platform/Json.hpp"
#include "platform/Text.hpp"

namespace zerva {

namespace {

std::optional<Json> readObject(const std::filesystem::path& file) {
    auto text = makePosixFileSystem()->readFile(file);
    if (!text.ok()) return std::nullopt;
    auto parsed = loose::parse(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

std::string withoutSlashes(std::string_view text) {
    size_t begin = text.find_first_not_of('/');
    if (begin == std::string_view::npos) return "";
    return std::string(text.substr(begin, text.find_last_not_of('/') - begin + 1));
}

} // namespace

HermesSavedCredentials loadHermesSavedCredentials(const std::filesystem::path& homeDirectory) {
    const std::filesystem::path folder = homeDirectory / ".hermes";
    HermesSavedCredentials result;
    std::map<std::string, std::string> tokenByID;
    if (auto file = readObject(folder / "gateway-connection-tokens.json"))
        if (const Json* tokens = loose::object(*file, "tokens"))
            for (const auto& [id, value] : tokens->items()) {
                std::string token = Text::trim(loose::string(value, "accessToken").value_or(""));
                if (token.empty()) continue;
                tokenByID[id] = token;
                result["hermes:" + id] = {token, "bearer"};
            }

    auto file = readObject(folder / "gateway-connections.json");
    const Json* connections = file ? loose::array(*file, "connections") : nullptr;
    if (!connections ||
        !std::all_of(connections->begin(), connections->end(), [](const Json& c) { return c.is_object(); }))
        return result;
    for (const Json& connection : *connections) {
        if (Text::asciiLower(loose::string(connection, "kind").value_or("")) != "remote") continue;
        std::string url = Text::trim(loose::string(connection, "url").value_or(""));
        if (url.empty()) continue;
        const std::string address = Text::asciiLower(withoutSlashes(url));
        const auto givenID = loose::string(connection, "id");
        const std::string id = givenID ? Text::trim(*givenID) : address;
        std::string own = Text::trim(loose::string(connection, "token").value_or(""));
        std::pair<std::string, std::string> credential;
        if (!own.empty())
            credential = {own, "session_token"};
        else if (auto it = tokenByID.find(id); it != tokenByID.end())
            credential = {it->second, "bearer"};
        else
            continue;
        result["hermes:" + id] = credential;
        result[address] = credential;
    }
    return result;
}

} // namespace zerva
