/*
 * Converts room records between memory and JSON: messages, the live state of an agent, and the
 * room with its messages and optional arena run. Rooms and messages are written through
 * storedTree, while live states are written here key by key. Reading fills a fresh value and
 * assigns it at the end, so a throw leaves the target unchanged. Enums travel as text, through a
 * rawValue and a parser that undoes it.
 */
#include "core/models/SpaceRoom.hpp"

#include "core/models/SpaceRoomFields.hpp"

namespace zerva {

namespace {

void putOptional(Json& j, const char* key, const std::optional<std::string>& value) {
    if (value) j[key] = *value;
}

// T appears only in the result, so callers have to name it; Parse is deduced. `parse` has to
// return an optional, whose empty state becomes a DecodeError with the key and the raw text.
template <typename T, typename Parse> T requiredEnum(const Json& j, std::string_view key, Parse parse) {
    const std::string raw = strict::reqString(j, key);
    std::optional<T> value = parse(raw);
    if (!value) throw DecodeError("key \"" + std::string(key) + "\": unknown value " + raw);
    return *value;
}

AgentKind requiredKind(const Json& j, std::string_view key) {
    return requiredEnum<AgentKind>(j, key, agentKindFrom);
}

// Tells an absent list from an empty one: [] gives an empty vector, while no list at all throws.
std::vector<std::string> requiredStrings(const Json& j, std::string_view key) {
    auto list = strict::optStringArray(j, key);
    if (!list) throw DecodeError("key \"" + std::string(key) + "\": missing");
    return std::move(*list);
}

} // namespace

std::string_view rawValue(SpaceMessage::SenderType type) {
    switch (type) {
    case SpaceMessage::SenderType::user:
        return "user";
    case SpaceMessage::SenderType::agent:
        return "agent";
    case SpaceMessage::SenderType::system:
        return "system";
    }
    // Reached only by a value outside the enumerators; it keeps the function from ending without a
    // result.
    return "user";
}

std::optional<SpaceMessage::SenderType> senderTypeFrom(std::string_view raw) {
    using T = SpaceMessage::SenderType;
    // Compares with rawValue, so the spellings are kept once. A new sender type has to be added to
    // this list as well, or records that carry it fail to decode.
    for (T type : {T::user, T::agent, T::system})
        if (rawValue(type) == raw) return type;
    return std::nullopt;
}

std::string_view rawValue(SpaceAgentPhase phase) {
    switch (phase) {
    case SpaceAgentPhase::idle:
        return "idle";
    case SpaceAgentPhase::reading:
        return "reading";
    case SpaceAgentPhase::writing:
        return "writing";
    case SpaceAgentPhase::queued:
        return "queued";
    }
    return "idle";
}

std::optional<SpaceAgentPhase> spaceAgentPhaseFrom(std::string_view raw) {
    using P = SpaceAgentPhase;
    // Works as senderTypeFrom does: the match is exact, and "Idle" gives nullopt. A new phase
    // needs an entry here besides its case in rawValue.
    for (P phase : {P::idle, P::reading, P::writing, P::queued})
        if (rawValue(phase) == raw) return phase;
    return std::nullopt;
}

void to_json(Json& j, const SpaceMessage& m) {
    storedTree(j, m);
}

void from_json(const Json& j, SpaceMessage& m) {
    SpaceMessage out;
    out.id = strict::reqString(j, "id");
    out.senderType = requiredEnum<SpaceMessage::SenderType>(j, "senderType", senderTypeFrom);
    out.senderID = strict::reqString(j, "senderID");
    out.senderName = strict::reqString(j, "senderName");
    // Without the key, senderKind stays as a new SpaceMessage has it. A kind that is given but
    // unknown still throws rather than being dropped.
    if (strict::member(j, "senderKind")) out.senderKind = requiredKind(j, "senderKind");
    out.model = strict::reqString(j, "model");
    out.content = strict::reqString(j, "content");
    out.reasoning = strict::optString(j, "reasoning");
    out.mentionedAgentIDs = requiredStrings(j, "mentionedAgentIDs");
    out.triggeredBySenderName = strict::optString(j, "triggeredBySenderName");
    out.triggeredByMessageID = strict::optString(j, "triggeredByMessageID");
    out.hopDepth = strict::reqInt(j, "hopDepth");
    out.createdAt = requiredStoredDate(j, "createdAt");
    out.isError = strict::reqBool(j, "isError");
    m = std::move(out);
}

// from_json requires each of these keys except "triggeredBy", so leaving one out here makes the
// state unreadable.
void to_json(Json& j, const SpaceLiveAgentState& s) {
    j = Json::object();
    j["agentID"] = s.agentID;
    j["displayName"] = s.displayName;
    j["kind"] = rawValue(s.kind);
    j["model"] = s.model;
    j["partialText"] = s.partialText;
    j["partialReasoning"] = s.partialReasoning;
    j["hopDepth"] = s.hopDepth;
    putOptional(j, "triggeredBy", s.triggeredBy);
    j["phase"] = rawValue(s.phase);
    j["startedAt"] = Dates::toIso8601(s.startedAt);
}

void from_json(const Json& j, SpaceLiveAgentState& s) {
    SpaceLiveAgentState out;
    out.agentID = strict::reqString(j, "agentID");
    out.displayName = strict::reqString(j, "displayName");
    out.kind = requiredKind(j, "kind");
    out.model = strict::reqString(j, "model");
    out.partialText = strict::reqString(j, "partialText");
    out.partialReasoning = strict::reqString(j, "partialReasoning");
    out.hopDepth = strict::reqInt(j, "hopDepth");
    out.triggeredBy = strict::optString(j, "triggeredBy");
    // The phase is matched exactly, so an unknown word fails the state instead of falling back to
    // idle.
    out.phase = requiredEnum<SpaceAgentPhase>(j, "phase", spaceAgentPhaseFrom);
    out.startedAt = requiredStoredDate(j, "startedAt");
    s = std::move(out);
}

void to_json(Json& j, const SpaceRoom& r) {
    storedTree(j, r);
}

void from_json(const Json& j, SpaceRoom& r) {
    SpaceRoom out;
    out.id = strict::reqString(j, "id");
    out.name = strict::reqString(j, "name");
    out.cwd = strict::reqString(j, "cwd");
    out.memberAgentIDs = requiredStrings(j, "memberAgentIDs");
    out.allowAgentHandoff = strict::reqBool(j, "allowAgentHandoff");
    out.maxAutoHops = strict::reqInt(j, "maxAutoHops");
    out.createdAt = requiredStoredDate(j, "createdAt");
    out.updatedAt = requiredStoredDate(j, "updatedAt");
    const Json* messages = strict::optArray(j, "messages");
    if (!messages) throw DecodeError("key \"messages\": missing");
    // One message that does not decode fails the whole room, unlike a PylonSession, which leaves
    // such a message out. The error's path says "messages" without an index, so it does not tell
    // which message was at fault.
    for (const Json& message : *messages)
        out.messages.push_back(
            strict::decodeAs(message, "messages", [](const Json& m) { return m.get<SpaceMessage>(); }));
    // A room without an arena object keeps activeArena unset. One that is there has to decode in
    // full, down to its candidates, or the room fails with it.
    if (const Json* arena = strict::optObject(j, "activeArena"))
        out.activeArena =
            strict::decodeAs(*arena, "activeArena", [](const Json& a) { return a.get<SpaceArenaRun>(); });
    r = std::move(out);
}

} // namespace zerva
