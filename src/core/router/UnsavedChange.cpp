/*
 * Turns a store's write status into an answer for the client: none when the write succeeded,
 * otherwise a 500 whose text ends with the status message. The session answer is built on
 * unsavedSessionMessage, so both session forms carry the same text.
 */
#include "core/router/UnsavedChange.hpp"

#include "core/router/ZervaRouter.hpp"
#include "core/storage/SessionStore.hpp"

namespace zerva {

std::optional<std::string> unsavedSessionMessage(const SessionStore& store, const std::string& id) {
    Status written = store.fileStatus(id);
    if (written.ok()) return std::nullopt;
    return "会话未能写入磁盘：" + written.message();
}

std::optional<HTTPResponseKind> unsavedSessionAnswer(const SessionStore& store, const std::string& id) {
    std::optional<std::string> message = unsavedSessionMessage(store, id);
    if (!message) return std::nullopt;
    return ZervaRouter::errorResponse(500, *message);
}

std::optional<HTTPResponseKind> unsavedConfigAnswer(const Status& written) {
    if (written.ok()) return std::nullopt;
    return ZervaRouter::errorResponse(500, "配置未能写入磁盘：" + written.message());
}

} // namespace zerva
