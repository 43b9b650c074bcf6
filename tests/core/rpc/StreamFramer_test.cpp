/*
 * Checks a framer that reads a byte stream mixing newline-terminated JSON with Content-Length
 * frames, in whatever pieces the reads deliver. A helper feeds the pieces to a fresh framer and
 * collects the ids of the delivered messages, so loss, repetition and wrong order all show. The
 * cases also cover when the framer gives up for good: an unusable length or too many bytes.
 */
#include "core/rpc/StreamFramer.hpp"

#include <gtest/gtest.h>

using namespace zerva;
using zerva::rpc::StreamFramer;

namespace {

// Feeds the pieces in order and returns the ids of the messages delivered.
std::vector<int> idsFrom(const std::vector<std::string>& pieces,
                         size_t limit = StreamFramer::kDefaultMaxFrameBytes, bool* oversized = nullptr) {
    // One framer takes all the pieces, so bytes left over from one are still there for the next.
    StreamFramer framer(limit);
    std::vector<int> ids;
    for (const std::string& piece : pieces) {
        StreamFramer::Output out = framer.feed(piece);
        // A message without an id shows up as -1 instead of going unnoticed. value() throws on
        // anything but an object, so a delivered array would fail the test too.
        for (const Json& m : out.messages)
            ids.push_back(m.value("id", -1));
        // Keeps the flag once any piece has raised it, whatever later pieces report.
        if (oversized) *oversized = *oversized || out.oversized;
    }
    return ids;
}

// The length counts the bytes of the body alone: {"id":3} gives 8.
std::string frame(const std::string& body, const std::string& header = "Content-Length: ") {
    return header + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace

TEST(StreamFramer, DeliversLinesAndFramesInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<int> ids;
    };
    // Text that is not a JSON object is skipped, and a complete object is still held back until
    // its line feed arrives. An unusable length is different: it gives no way to tell where the
    // next message starts, so nothing more is delivered, not even the well-formed line in a later
    // piece.
    const Case cases[] = {
        {"log lines before a reply", {"npm notice\n\n[1]\n{bad\n{\"id\":1}\n"}, {1}},
        {"a reply over three reads", {"{\"i", "d\":2", "}\r\n"}, {2}},
        {"two replies in one read", {"{\"id\":1}\n{\"id\":2}\n"}, {1, 2}},
        {"no line feed yet", {"{\"id\":1}"}, {}},
        {"a frame", {frame("{\"id\":3}")}, {3}},
        {"capitals, no blank, more headers", {"Content-Type: x\r\nCONTENT-LENGTH:8\r\n\r\n{\"id\":4}"}, {4}},
        {"a body not there yet", {"Content-Length: 8\r\n\r\n{\"id\"", ":5}"}, {5}},
        {"the last length line decides", {"Content-Length: 99\r\nContent-Length: 8\r\n\r\n{\"id\":6}"}, {6}},
        {"frames then a line", {frame("{\"id\":1}") + frame("[2]") + "{\"id\":3}\n"}, {1, 3}},
        {"a non-numeric length stops framing", {"Content-Length: 8x\r\n\r\n{\"id\":1}", "{\"id\":2}\n"}, {}},
        {"a negative length stops framing", {"Content-Length: -8\r\n\r\n{\"id\":1}\n"}, {}},
        {"an overflowing length stops framing",
         {"Content-Length: 99999999999999999999999\r\n\r\n{\"id\":1}\n"},
         {}},
        {"invalid UTF-8 in a line is replaced", {"{\"id\":7,\"t\":\"\xff\"}\n"}, {7}},
        // Each message by the framing it starts with.
        {"a line, then a frame in the same read", {"{\"id\":1}\n" + frame("{\"id\":2}")}, {1, 2}},
        {"a line mentioning the header, a blank line later",
         {"{\"id\":1,\"t\":\"content-length: x\"", "}\nlog\r\n\r\n{\"id\":2}\n"},
         {1, 2}},
        {"a header whose blank line comes in the next read",
         {"Content-Length: 8\r\n", "\r\n{\"id\":5}"},
         {5}},
        {"a header cut inside its name", {"Content-Le", "ngth: 8\r\n\r\n{\"id\":5}"}, {5}},
        {"a log line shaped like a header", {"Note: ready\n{\"id\":1}\n"}, {1}},
        {"a header line without its blank line", {"Note: ready\r\n{\"id\":1}\n"}, {1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(idsFrom(c.pieces), c.ids) << c.name;
}

TEST(StreamFramer, RefusesFramesOverTheLimitForGood) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
    };
    // The limit used below is 64 bytes. A declared 65 is refused although the body has not
    // arrived, two runs of 40 blanks make 80 bytes without a line feed, and in the last case 80
    // bytes pile up after a bad length has stopped framing.
    const Case cases[] = {
        {"a declared length over the limit", {"Content-Length: 65\r\n\r\n{"}},
        {"a line over the limit", {std::string(40, ' '), std::string(40, ' ') + "{\"id\":1}\n"}},
        {"stalled bytes over the limit", {"Content-Length: x\r\n\r\n", std::string(80, 'a')}},
    };
    for (const Case& c : cases) {
        bool oversized = false;
        std::vector<std::string> pieces = c.pieces;
        // A good line after the excess must stay undelivered, which shows that the refusal is
        // permanent.
        pieces.push_back("{\"id\":9}\n");
        EXPECT_TRUE(idsFrom(pieces, 64, &oversized).empty()) << c.name;
        EXPECT_TRUE(oversized) << c.name;
    }
    bool oversized = false;
    // 50 blanks and 8 bytes of JSON make 58, which is within the limit, and the leading blanks do
    // not spoil the line.
    EXPECT_EQ(idsFrom({std::string(50, ' ') + "{\"id\":1}\n"}, 64, &oversized), std::vector<int>{1});
    EXPECT_FALSE(oversized);
}
