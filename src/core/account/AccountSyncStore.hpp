#pragma once
// The gateway's local account server (its "/v1/auth/…" and "/v1/devices…" routes). For now it holds only
// its folder: it reads no file and answers no route, so every request passes on to the router's chain.
// Thread rule: immutable after construction; any thread.
#include "core/router/HTTPRequestData.hpp"
#include "core/router/HTTPResponseKind.hpp"
#include "platform/FileSystem.hpp"

#include <optional>

namespace zerva {

class AccountSyncStore {
public:
    // `baseDirectory` absent: the data root.
    explicit AccountSyncStore(std::optional<Path> baseDirectory = std::nullopt);
    AccountSyncStore(const AccountSyncStore&) = delete;
    AccountSyncStore& operator=(const AccountSyncStore&) = delete;

    const Path& baseDirectory() const { return baseDirectory_; }

    // The answer of a local account route, read from the request's own path; none for every other path.
    // No account route is served yet, so the answer is always none.
    std::optional<HTTPResponseKind> handleHTTP(const HTTPRequestData& request) const;

private:
    Path baseDirectory_;
};

} // namespace zerva
