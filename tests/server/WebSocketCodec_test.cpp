// Frame decoding and encoding as pure functions: tables of bytes to frames or close codes.
#include "server/LoopbackClient.hpp"
#include "server/WebSocketCodec.hpp"

#include <gtest/gtest.h>

namespace zerva::testing {
namespace {

using namespace WebSocketCodec;

// Takes ints so that values such as 0x81 can be listed without a narrowing error. Each is cast to
// one char, so zeros are kept and only 0 to 255 give the byte they name.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

TEST(WebSocketCodec, AcceptKeyOfTheRFCExample) {
    EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // A leading space and a trailing line break must not change the result, so the key has to be
    // trimmed before it is hashed.
    EXPECT_EQ(acceptKey(" dGhlIHNhbXBsZSBub25jZQ==\r\n"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketCodec, DecodesMaskedAndUnmaskedFramesAlike) {
    for (bool masked : {true, false}) {
        // The sizes sit on the edges of the length forms: 125 is the last to fit the second byte,
        // 126 and 65535 bound the 16-bit form, and 65536 is the first to need 64 bits.
        for (size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
            std::string payload(size, 'x');
            // Multiples of 7 run through all 256 byte values before repeating, so a wrongly
            // rotated mask or a shifted payload shows, and bytes above 127 occur too (i = 19 gives
            // 133).
            for (size_t i = 0; i < size; ++i)
                payload[i] = static_cast<char>(i * 7);
            std::string buffer = clientFrame(1, payload, true, masked) + "tail";
            auto result = decodeNextFrameStrict(buffer);
            ASSERT_TRUE(std::holds_alternative<Frame>(result)) << size << " masked=" << masked;
            EXPECT_EQ(std::get<Frame>(result), (Frame{true, Opcode::text, payload}));
            EXPECT_EQ(buffer, "tail"); // exactly the frame was consumed
        }
    }
}

TEST(WebSocketCodec, ATakenFrameThatEndsTheBufferIsMadeInItsBytes) {
    for (bool masked : {true, false}) {
        for (size_t size : {0u, 5u, 125u, 126u, 65536u}) {
            std::string payload(size, 'x');
            for (size_t i = 0; i < size; ++i)
                payload[i] = static_cast<char>(i * 7);
            const std::string frame = clientFrame(1, payload, false, masked);
            // The frame is taken once from the start of the buffer and once from behind another
            // frame; in the second case the payload has to move over that frame's bytes as well.
            for (const std::string& before : {std::string(), clientFrame(1, "ab")}) {
                std::string buffer = before + frame;
                size_t offset = before.size();
                ASSERT_EQ(frameSizeAt(buffer, offset), frame.size());
                const char* start = buffer.data();
                auto result = takeFrameAt(buffer, offset);
                ASSERT_TRUE(std::holds_alternative<Frame>(result)) << size << " masked=" << masked;
                const Frame& taken = std::get<Frame>(result);
                EXPECT_EQ(taken, (Frame{false, Opcode::text, payload}));
                // Short strings are kept inside the string object itself, so moving them changes
                // their address. Only payloads above 15 bytes can show that the buffer's own
                // memory was handed on.
                if (size > 15) {
                    EXPECT_EQ(taken.payload.data(), start) << "not copied";
                }
                EXPECT_TRUE(buffer.empty());
                // The buffer is now empty, so an offset left at the old position would point past
                // its end.
                EXPECT_EQ(offset, 0u);
            }
            // Followed by more bytes: copied out as decodeFrameAt does, the rest left where it was.
            std::string buffer = frame + "tail";
            size_t offset = 0;
            EXPECT_EQ(takeFrameAt(buffer, offset), DecodeResult(Frame{false, Opcode::text, payload}));
            EXPECT_EQ(buffer.substr(offset), "tail");
        }
    }
    // A masked frame of 70000 bytes has a 14-byte header: 2 basic bytes, 8 for the length and 4
    // for the mask key. None of the payload is kept here.
    std::string header = clientFrame(1, std::string(70000, 'h')).substr(0, 14);
    // Cuts 0 and 1 lack the two basic bytes, and 3 and 9 end inside the length, which is complete
    // only at byte 10.
    for (size_t cut : {size_t(0), size_t(1), size_t(3), size_t(9)})
        EXPECT_EQ(frameSizeAt(header.substr(0, cut), 0), std::nullopt) << cut;
    EXPECT_EQ(frameSizeAt(header, 0), 70000u + 14u);
    size_t offset = 0;
    std::string incomplete = header;
    // The taking call must leave an unfinished frame as it is, since the bytes still to come are
    // appended to it.
    EXPECT_EQ(takeFrameAt(incomplete, offset), DecodeResult(Incomplete{}));
    EXPECT_EQ(incomplete, header);
}

TEST(WebSocketCodec, ServerRequiresMaskedFramesFromTheHeaderAlone) {
    std::string unmasked = clientFrame(1, std::string(300, 'u'), true, false);
    // The mask bit is in the second byte, so two bytes must be enough to refuse the frame,
    // although its 16-bit length ends only at byte 4. Answering Incomplete would mean waiting for
    // a payload that is refused anyway.
    for (size_t cut : {size_t(2), size_t(4), unmasked.size()}) {
        size_t offset = 0;
        EXPECT_EQ(decodeFrameAt(unmasked.substr(0, cut), offset, MaskRule::required),
                  DecodeResult(ProtocolError{1002}))
            << cut;
    }
    std::string masked = clientFrame(1, "m");
    size_t offset = 0;
    EXPECT_EQ(decodeFrameAt(masked, offset, MaskRule::required),
              DecodeResult(Frame{true, Opcode::text, "m"}));
}

TEST(WebSocketCodec, LongerLengthFormsThanNeededAreAccepted) {
    // The 126 announces two length bytes, and 0, 3 reads as 3, which the second byte could have
    // held by itself. Below, 127 does the same with eight bytes for a length of 2.
    std::string buffer = bytes({0x81, 126, 0, 3}) + "abc";
    EXPECT_EQ(decodeNextFrame(buffer), (Frame{true, Opcode::text, "abc"}));
    buffer = bytes({0x82, 127, 0, 0, 0, 0, 0, 0, 0, 2}) + "hi";
    EXPECT_EQ(decodeNextFrame(buffer), (Frame{true, Opcode::binary, "hi"}));
}

TEST(WebSocketCodec, IncompleteConsumesNothing) {
    const std::string full = clientFrame(1, std::string(300, 'a'));
    // The header takes 8 bytes here (2 basic, 2 length, 4 mask key), so 7 ends inside the key, 8
    // has the whole header without payload, and the last cut lacks a single byte.
    for (size_t cut :
         {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{8}, size_t{100}, full.size() - 1}) {
        std::string buffer = full.substr(0, cut);
        EXPECT_EQ(decodeNextFrameStrict(buffer), DecodeResult(Incomplete{})) << cut;
        EXPECT_EQ(buffer.size(), cut);
    }
    std::string longHeader = bytes({0x81, 127, 0, 0, 0, 0, 0});
    EXPECT_EQ(decodeNextFrameStrict(longHeader), DecodeResult(Incomplete{}));
}

TEST(WebSocketCodec, ProtocolErrorsEmptyTheBuffer) {
    // The rows carry no mask, which this decoder accepts, so each error comes from the defect
    // named beside it.
    const std::pair<std::string, uint16_t> cases[] = {
        {bytes({0xC1, 0x00}), 1002},                              // reserved bit 6
        {bytes({0x91, 0x00}), 1002},                              // reserved bit 4
        {bytes({0x83, 0x00}), 1002},                              // opcode 3
        {bytes({0x8B, 0x00}), 1002},                              // opcode 11
        {bytes({0x09, 0x00}), 1002},                              // ping without FIN
        {bytes({0x89, 126, 0, 126}), 1002},                       // ping in the 16-bit length form
        {bytes({0x88, 127, 0, 0, 0, 0, 0, 0, 0, 1}), 1002},       // close in the 64-bit form
        {bytes({0x81, 127, 0x80, 0, 0, 0, 0, 0, 0, 1}), 1002},    // 64-bit length with the top bit
        {bytes({0x81, 127, 0, 0, 0, 0, 0x04, 0, 0, 0x01}), 1009}, // 67108865: refused from the header
    };
    for (const auto& [input, code] : cases) {
        // The bytes behind the faulty header must go too, because after such an error nothing
        // tells where the next frame begins.
        std::string buffer = input + "more";
        EXPECT_EQ(decodeNextFrameStrict(buffer), DecodeResult(ProtocolError{code}))
            << ::testing::PrintToString(input);
        EXPECT_TRUE(buffer.empty());
    }
    // Exactly 64 MiB is waited for.
    std::string atLimit = bytes({0x81, 127, 0, 0, 0, 0, 0x04, 0, 0, 0});
    // The limit is inclusive: 0x04000000 is 67108864, one less than the length refused in the last
    // row above.
    EXPECT_EQ(decodeNextFrameStrict(atLimit), DecodeResult(Incomplete{}));
}

TEST(WebSocketCodec, ControlFramesUpTo125Bytes) {
    // One byte more would need the 16-bit length form, which is an error for control frames.
    std::string buffer = clientFrame(9, std::string(125, 'p'));
    EXPECT_EQ(decodeNextFrame(buffer), (Frame{true, Opcode::ping, std::string(125, 'p')}));
}

TEST(WebSocketCodec, EncodesTheShortestLengthFormUnmasked) {
    EXPECT_EQ(encodeFrame(Opcode::text, "hi"), bytes({0x81, 2}) + "hi");
    // Without FIN the top bit stays clear, and the continuation opcode is 0, so the first byte is
    // 0x00.
    EXPECT_EQ(encodeFrame(Opcode::continuation, "", false), bytes({0x00, 0}));
    // The payload is the close code in network order: 3 * 256 + 233 = 1001.
    EXPECT_EQ(encodeFrame(Opcode::close, bytes({0x03, 0xE9})), bytes({0x88, 2, 0x03, 0xE9}));
    EXPECT_EQ(encodeFrame(Opcode::binary, std::string(126, 'b')).substr(0, 4), bytes({0x82, 126, 0, 126}));
    EXPECT_EQ(encodeFrame(Opcode::text, std::string(65535, 'b')).substr(0, 4),
              bytes({0x81, 126, 0xFF, 0xFF}));
    // 65536 is 0x10000, so the 1 stands third from the end of the eight length bytes.
    EXPECT_EQ(encodeFrame(Opcode::text, std::string(65536, 'b')).substr(0, 10),
              bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}));
    std::string round = encodeText("héllo");
    EXPECT_EQ(decodeNextFrame(round), (Frame{true, Opcode::text, "héllo"}));
}

// A text frame made in the message's own buffer is the frame made from a copy, at every length form's edge.
TEST(WebSocketCodec, TextFramedInItsOwnBufferIsTheSameFrame) {
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{70001}}) {
        std::string text(size, 'x');
        // A different last byte exposes a payload that is cut short or shifted. An empty string
        // has no back() to write to.
        if (size > 0) text.back() = 'y';
        const std::string expected = encodeText(text);
        // A temporary copy is given away, so text can still be used for the offsets below.
        EXPECT_EQ(encodeOwnedText(std::string(text)), expected) << size;
        // A payload behind room for a header of any length, or none, frames the same.
        for (size_t offset : {size_t{0}, size_t{4}, size_t{14}}) {
            // An unmasked header takes 2, 4 or 10 bytes. Offset 0 leaves no room, 4 is too little
            // for the longest form, and 14 leaves spare bytes that must not end up in the frame.
            std::string roomy = std::string(offset, '\0') + text;
            EXPECT_EQ(encodeOwned(Opcode::continuation, std::move(roomy), false, offset),
                      encodeFrame(Opcode::continuation, text, false))
                << size << " " << offset;
        }
    }
}

} // namespace
} // namespace zerva::testing
