// HTTP request parsing: the input arrives in two pieces (the first byte picks the cut) and the parser is
// asked after each, as a connection would; every request it gives back is parsed into HTTPRequestData.
#include "core/router/HTTPRequestData.hpp"
#include "server/HTTPRequestParser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

using namespace zerva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t cut = data[0] % size;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    HTTPRequestParser parser;
    std::string buffer;
    for (std::string piece : {input.substr(0, cut), input.substr(std::min(cut, input.size()))}) {
        buffer += piece;
        for (;;) {
            const size_t before = buffer.size();
            HTTPRequestParser::Result result = parser.parse(buffer);
            auto* request = std::get_if<HTTPRequestParser::Request>(&result);
            if (!request) break;
            if (buffer.size() >= before) std::abort(); // a request must consume its bytes
            HTTPRequestData parsed(request->method, request->rawTarget, request->headers,
                                   std::move(request->body), "127.0.0.1");
            (void)parsed.query("token");
        }
    }
    return 0;
}
