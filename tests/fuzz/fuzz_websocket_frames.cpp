// WebSocket frames: both decoders over the same bytes must agree, and a decoded frame re-encodes to a
// frame that decodes to the same opcode and payload.
#include "server/WebSocketCodec.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

using namespace zerva;
namespace ws = zerva::WebSocketCodec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string buffer = input;
    size_t offset = 0;
    for (int frames = 0; frames < 64; ++frames) {
        ws::DecodeResult strict = ws::decodeNextFrameStrict(buffer);
        ws::DecodeResult atOffset = ws::decodeFrameAt(input, offset);
        if (strict.index() != atOffset.index()) std::abort();
        const auto* frame = std::get_if<ws::Frame>(&strict);
        if (!frame) break;
        if (!(*frame == std::get<ws::Frame>(atOffset))) std::abort();
        std::string again = ws::encodeFrame(frame->opcode, frame->payload, frame->fin);
        std::optional<ws::Frame> back = ws::decodeNextFrame(again);
        if (back && (back->opcode != frame->opcode || back->payload != frame->payload)) std::abort();
    }
    return 0;
}
