#pragma once
// The standard reason phrases of HTTP status codes (the IANA registry), for answers whose status comes from
// elsewhere, such as a proxied dev server. The router's own JSON answers use ZervaRouter::reasonPhrase.
#include <string_view>

namespace zerva {

// "Not Found" for 404 and so on; "" for a code without a registered phrase (an empty reason phrase is a
// valid status line).
std::string_view standardReasonPhrase(int status);

} // namespace zerva
