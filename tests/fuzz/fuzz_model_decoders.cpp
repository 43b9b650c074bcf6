// The decoders of stored records: the configuration document, a session file, an adapter manifest and the
// local account store's file.
// A document that decodes must encode to a document that decodes to the same record.
#include "core/account/AccountSyncDiskState.hpp"
#include "core/adapters/AgentAdapterManifest.hpp"
#include "core/models/PylonSession.hpp"
#include "core/models/ZervaConfig.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace zerva;

namespace {

template <typename T, typename Decode> void roundTrip(const Json& document, Decode decode) {
    std::optional<T> record;
    try {
        record = decode(document);
    } catch (const DecodeError&) {
        return;
    }
    std::optional<Json> stored = loose::parse(dumpPretty(Json(*record)));
    if (!stored) std::abort();
    T again = decode(*stored);
    if (dumpCompact(Json(again)) != dumpCompact(Json(*record))) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<Json> document = loose::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!document) return 0;
    roundTrip<ZervaConfig>(*document, [](const Json& j) { return ZervaConfig::fromJson(j); });
    roundTrip<PylonSession>(*document, [](const Json& j) { return decodePylonSession(j); });
    roundTrip<AgentAdapterManifest>(*document, [](const Json& j) {
        return strict::decodeAs(j, "manifest", [](const Json& v) { return v.get<AgentAdapterManifest>(); });
    });
    try {
        const Json stored = encodeAccountSyncDiskState(decodeAccountSyncDiskState(*document));
        if (encodeAccountSyncDiskState(decodeAccountSyncDiskState(stored)) != stored) std::abort();
    } catch (const DecodeError&) {
    } catch (const Json::exception&) {
    }
    return 0;
}
