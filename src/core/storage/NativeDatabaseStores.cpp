// The database stores of Antigravity, Hermes and OpenCode are not read yet: each answers nothing, so the
// frame's dispatch and fallback chains already run through them in their places.
#include "core/storage/NativeStores.hpp"

namespace zerva::NativeSessionReader {

std::vector<PylonSession> listAntigravitySessions(const std::string&) {
    return {};
}
std::optional<std::vector<PylonMessage>> loadAntigravityMessages(const std::string&) {
    return std::nullopt;
}
std::vector<PylonSession> listHermesSessions(const std::string&, const std::string&) {
    return {};
}
std::optional<std::vector<PylonMessage>> loadHermesMessages(const std::string&) {
    return std::nullopt;
}
std::vector<PylonSession> listOpenCodeSessions(const std::string&) {
    return {};
}
std::optional<std::vector<PylonMessage>> loadOpenCodeMessages(const std::string&) {
    return std::nullopt;
}

} // namespace zerva::NativeSessionReader
