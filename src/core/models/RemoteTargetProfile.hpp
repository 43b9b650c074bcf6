#pragma once
// Where an agent's turn runs: this machine, another machine over SSH, or a Hermes HTTP gateway.
// A plain value; every member is a pure function of the fields. SSH fields are modelled as given; whoever
// starts ssh refuses a destination for which sshDestinationProblem() names a problem.
#include "platform/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zerva {

struct RemoteTargetProfile {
    enum class TransportKind { local, ssh, hermesHTTP };

    std::string id; // "local" is reserved for the local target
    std::string label;
    TransportKind transport = TransportKind::local;
    std::string endpoint; // SSH spec or URL, gateway base address, or empty for the local target
    std::optional<std::string> sshHost;
    std::optional<int64_t> sshPort;
    std::optional<std::string> sshUser;
    std::optional<std::string> defaultCwd;
    std::optional<std::string> authMode;
    std::string source;
    // Learned at run time; never written to or read from disk.
    std::optional<std::string> savedToken;
    std::optional<std::string> authHeaderMode;

    // The built-in local target: id "local", label "本机 (<machineName>)", source "本机".
    static RemoteTargetProfile localTarget(std::string_view machineName);

    // The destination argument for ssh (user@host or host); never carries the port.
    std::string sshDestination() const;
    // The failure text when the user or host of sshDestination() fails isSafeSSHWord; none for a usable
    // destination and for an empty one (callers decide what no destination means).
    std::optional<std::string> sshDestinationProblem() const;

    // Client view (snake_case keys); never holds the token.
    Json jsonDict() const;
    // jsonDict plus "saved_token" and "auth_header_mode" when a non-empty token is saved.
    Json authenticatedJSONDict() const;

    bool operator==(const RemoteTargetProfile&) const = default;
};

// Whether `word` can be handed to ssh as a host or user name: not empty, not beginning with "-" (ssh would
// read it as an option) and holding no white space or control character.
bool isSafeSSHWord(std::string_view word);

std::string_view rawValue(RemoteTargetProfile::TransportKind transport);
std::optional<RemoteTargetProfile::TransportKind> transportKindFrom(std::string_view raw);

// Stored form (camelCase). Decoding requires "id", "label", "transport", "endpoint" and "source"; a missing
// one, a wrong type or an unknown transport throws DecodeError. Unknown keys are ignored.
void to_json(Json& j, const RemoteTargetProfile& target);
void from_json(const Json& j, RemoteTargetProfile& target);

// The default name of this computer: the host name without ".local", trimmed, "My Mac" when empty.
// Computed once per process; safe from any thread.
const std::string& defaultMachineName();
// The mapping above applied to a given host name.
std::string machineNameFromHostName(std::string_view hostName);

} // namespace zerva
