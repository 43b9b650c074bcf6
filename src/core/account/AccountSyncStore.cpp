#include "core/account/AccountSyncStore.hpp"

#include "platform/Paths.hpp"

namespace zerva {

AccountSyncStore::AccountSyncStore(std::optional<Path> baseDirectory)
    : baseDirectory_(baseDirectory ? std::move(*baseDirectory) : Paths::dataRoot()) {}

std::optional<HTTPResponseKind> AccountSyncStore::handleHTTP(const HTTPRequestData&) const {
    return std::nullopt;
}

} // namespace zerva
