// JSON-RPC framing and classification: bytes split into lines, each line decoded and classified under
// every id rule; the same bytes as one WebSocket text message; what we would send back re-encodes and
// decodes to the same value; the bytes as a child's output through the stream framer.
#include "core/rpc/Framing.hpp"
#include "core/rpc/Message.hpp"
#include "core/rpc/StreamFramer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace zerva;

namespace {

void classifyAll(const Json& message) {
    for (rpc::IdRule rule :
         {rpc::IdRule::stringOrNumber, rpc::IdRule::stringOrInteger, rpc::IdRule::anyValue}) {
        rpc::Message m = rpc::classify(message, rule);
        (void)rpc::idKey(m.id);
        (void)m.errorMessage();
        (void)m.errorCode();
        if (m.kind == rpc::MessageKind::request) {
            Json reply = rpc::makeResult(m.id, m.params);
            std::optional<Json> back = rpc::decodeLine(rpc::encodeLine(reply));
            // Compared as text: infinities print as null and invalid UTF-8 is replaced on the way out.
            if (!back || dumpCompact(*back) != dumpCompact(reply)) std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    rpc::LineSplitter splitter(4096);
    std::vector<std::string> lines = splitter.feed(input);
    if (std::optional<std::string> rest = splitter.finish()) lines.push_back(std::move(*rest));
    for (const std::string& line : lines)
        if (std::optional<Json> message = rpc::decodeLine(line)) classifyAll(*message);
    if (std::optional<Json> message = rpc::decodeText(input)) {
        if (message->is_array())
            for (const Json& item : *message)
                classifyAll(item);
        else
            classifyAll(*message);
    }
    // The same bytes as a child's output in two reads, Content-Length frames and lines mixed.
    rpc::StreamFramer framer(4096);
    for (std::string_view piece : {input.substr(0, size / 2), input.substr(size / 2)})
        for (const Json& message : framer.feed(piece).messages)
            classifyAll(message);
    return 0;
}
