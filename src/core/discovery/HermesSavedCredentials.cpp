#include "core/discovery/HermesSavedCredentials.hpp"

namespace zerva {

HermesSavedCredentials loadHermesSavedCredentials(const std::filesystem::path&) {
    return {};
}

} // namespace zerva
