// The update feed reader and the version rule: any document yields items with a version and an address,
// and the comparison of two versions is antisymmetric.
#include "core/update/AppcastFeed.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace zerva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const AppcastReleaseItem& item : parseAppcastXML(text)) {
        if (item.shortVersion.empty() || item.downloadURL.empty()) std::abort();
        if (compareVersion(item.shortVersion, item.buildVersion) != -compareVersion(item.buildVersion, item.shortVersion))
            std::abort();
    }
    const size_t half = size / 2;
    if (compareVersion(text.substr(0, half), text.substr(half)) != -compareVersion(text.substr(half), text.substr(0, half)))
        std::abort();
    return 0;
}
