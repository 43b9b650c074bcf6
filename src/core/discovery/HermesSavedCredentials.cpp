#include "core/discovery/HermesSavedCredentials.hpp"

#include "core/discovery/AgentFiles.hpp"
#include "platform/Json.hpp"
#include "platform/Text.hpp"
#include "platform/URLParts.hpp"

#include <algorithm>
#include <set>

namespace zerva {

namespace {

// The remote connections of the connections file; none when it is missing, malformed, or its array holds
// anything but objects.
std::optional<Json> readConnections(const std::filesystem::path& folder) {
    auto file = AgentFiles::readConfigObject(folder / "gateway-connections.json");
    const Json* connections = file ? loose::array(*file, "connections") : nullptr;
    if (!connections ||
        !std::all_of(connections->begin(), connections->end(), [](const Json& c) { return c.is_object(); }))
        return std::nullopt;
    return *connections;
}

bool isRemote(const Json& connection) {
    return Text::asciiLower(loose::string(connection, "kind").value_or("")) == "remote";
}

} // namespace

HermesSavedCredentials loadHermesSavedCredentials(const std::filesystem::path& homeDirectory) {
    const std::filesystem::path folder = homeDirectory / ".hermes";
    HermesSavedCredentials result;
    std::map<std::string, std::string> tokenByID;
    if (auto file = AgentFiles::readConfigObject(folder / "gateway-connection-tokens.json"))
        if (const Json* tokens = loose::object(*file, "tokens"))
            for (const auto& [id, value] : tokens->items()) {
                std::string token = Text::trim(loose::string(value, "accessToken").value_or(""));
                if (token.empty()) continue;
                tokenByID[id] = token;
                result["hermes:" + id] = {token, "bearer"};
            }

    const std::optional<Json> connections = readConnections(folder);
    if (!connections) return result;
    for (const Json& connection : *connections) {
        if (!isRemote(connection)) continue;
        std::string url = Text::trim(loose::string(connection, "url").value_or(""));
        if (url.empty()) continue;
        const std::string address = Text::asciiLower(Text::trimChars(url, "/"));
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

namespace zerva {

std::vector<RemoteTargetProfile> discoverHermesRemoteGateways(const std::filesystem::path& homeDirectory) {
    const std::optional<Json> connections = readConnections(homeDirectory / ".hermes");
    if (!connections) return {};
    const HermesSavedCredentials credentials = loadHermesSavedCredentials(homeDirectory);
    std::vector<RemoteTargetProfile> targets;
    std::set<std::string> seen;
    for (const Json& connection : *connections) {
        if (!isRemote(connection)) continue;
        const std::string url = Text::trim(loose::string(connection, "url").value_or(""));
        if (url.empty()) continue;
        const std::string endpoint = Text::trimChars(url, "/");
        if (!seen.insert(Text::asciiLower(endpoint)).second) continue;
        const auto givenID = loose::string(connection, "id");
        const std::string id = givenID ? Text::trim(*givenID) : endpoint;
        std::string label = Text::trim(loose::string(connection, "label").value_or(""));
        if (label.empty())
            if (auto url = URLParts::parse(endpoint)) label = url->host;
        if (label.empty()) label = id;

        RemoteTargetProfile target;
        // The id is shown to clients: one made from the address does not show its password.
        target.id = "hermes:" + (givenID ? id : maskedURL(endpoint));
        target.label = std::move(label);
        target.transport = RemoteTargetProfile::TransportKind::hermesHTTP;
        target.endpoint = endpoint;
        target.authMode = loose::string(connection, "authMode");
        target.source = "Hermes 远程网关";
        auto credential = credentials.find("hermes:" + id);
        if (credential == credentials.end()) credential = credentials.find(Text::asciiLower(endpoint));
        if (credential != credentials.end()) {
            target.savedToken = credential->second.first;
            target.authHeaderMode = credential->second.second;
        }
        targets.push_back(std::move(target));
    }
    return targets;
}

} // namespace zerva
