#pragma once
// Answers for a change that reached a store's memory but not its file: the caller must not take it as
// stored. The store writes it again with its next change, at flush() and when it is destroyed.
#include "core/router/HTTPResponseKind.hpp"
#include "platform/Status.hpp"

#include <optional>
#include <string>

namespace zerva {

class SessionStore;

// 500 {"error": {"message": …}} with the reason, when the file of session `id` is behind the cache.
std::optional<HTTPResponseKind> unsavedSessionAnswer(const SessionStore& store, const std::string& id);
// 500 with the reason, when a configuration change could not be written (the store took it back).
std::optional<HTTPResponseKind> unsavedConfigAnswer(const Status& written);
// The text of those answers for the live channel's error objects; none when the session's file is current.
std::optional<std::string> unsavedSessionMessage(const SessionStore& store, const std::string& id);

} // namespace zerva
