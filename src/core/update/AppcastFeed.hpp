#pragma once
// The update feed: an RSS document in the appcast form whose items carry an "enclosure" element with the
// "sparkle:" attribute names, and the version rule that decides whether a release is newer.
// Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

struct AppcastReleaseItem {
    std::string title;        // trimmed
    std::string shortVersion; // never empty
    std::string buildVersion;
    std::string downloadURL;
    std::optional<std::string> sha256;      // hex, trimmed
    std::optional<std::string> edSignature; // base64, trimmed
    std::optional<int64_t> byteLength;      // the length the feed announces
    std::string releaseNotes;               // the description, trimmed
    bool operator==(const AppcastReleaseItem&) const = default;
};

// The releases of a feed document in document order. An item counts with its first enclosure that has a
// "url" that parses and a version ("sparkle:shortVersionString", else "sparkle:version"); items without
// one are dropped. Text in CDATA sections is not gathered. A malformed document keeps the items completed
// before the fault. Names are compared as written, namespace prefix included; no DTD is read.
std::vector<AppcastReleaseItem> parseAppcastXML(std::string_view document);

// Versions split at "."; each piece counts by its ASCII digits (letters dropped: "2.0b3" is 2, 3), 0
// when it holds none, another kind of numeral or a number too large. Missing pieces count 0. -1, 0 or 1.
int compareVersion(std::string_view a, std::string_view b);

// Newer by short version; on equal short versions, by build.
bool isNewer(const AppcastReleaseItem& item, std::string_view currentShort, std::string_view currentBuild);

} // namespace zerva
