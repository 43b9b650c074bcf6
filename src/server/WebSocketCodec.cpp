/*
 * Parses WebSocket frames out of a byte buffer and writes unmasked ones. Decoding passes through
 * readHeader, which judges the header before any payload is touched; decodeFrameAt then copies the
 * payload, while takeFrameAt reuses the buffer when it can. Nothing is remembered between calls:
 * the caller keeps the buffer and offset, and calls again with more bytes after Incomplete. Both
 * encoders share appendFrameHeader.
 */
#include "server/WebSocketCodec.hpp"

#include "platform/Crypto.hpp"
#include "platform/Text.hpp"

#include <cstring>

namespace zerva::WebSocketCodec {
namespace {

// Values 3 to 7 and 11 to 15 are reserved. Refusing them here means the later cast to Opcode
// yields a named enumerator.
bool isOpcode(uint8_t value) {
    return value == 0 || value == 1 || value == 2 || value == 8 || value == 9 || value == 10;
}

// Writes `size` bytes of `in` XORed with the 4-byte key to `out`, eight bytes at a time where it can.
// `out` may be `in` or lie before it: each chunk is read whole before it is written.
void unmask(char* out, const char* in, size_t size, const unsigned char key[4]) {
    uint64_t wide;
    unsigned char pattern[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    // Loading the pattern and the chunks alike with memcpy keeps key bytes lined up with data
    // bytes on either endianness, and needs no alignment.
    std::memcpy(&wide, pattern, 8);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t chunk;
        std::memcpy(&chunk, in + i, 8);
        chunk ^= wide;
        std::memcpy(out + i, &chunk, 8);
    }
    // i is a multiple of 8 here, so key[i % 4] carries on in phase: of 13 bytes, the last five use
    // key bytes 0, 1, 2, 3, 0.
    for (; i < size; ++i)
        out[i] = static_cast<char>(in[i] ^ key[i % 4]);
}

struct Header {
    bool fin = true;
    Opcode opcode = Opcode::text;
    bool masked = false;
    // 2, 4 or 10 bytes, plus 4 when masked.
    size_t size = 0; // with the masking key
    uint64_t length = 0;
};
using HeaderResult = std::variant<Header, ProtocolError, Incomplete>;

// Faults visible in the first two bytes are reported at once, even if the extended length has not
// arrived yet.
HeaderResult readHeader(std::string_view data, MaskRule rule) {
    if (data.size() < 2) return Incomplete{};
    auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };

    Header h;
    h.fin = (byte(0) & 0x80) != 0;
    if ((byte(0) & 0x70) != 0) return ProtocolError{kCloseProtocolError};
    const uint8_t rawOpcode = byte(0) & 0x0F;
    if (!isOpcode(rawOpcode)) return ProtocolError{kCloseProtocolError};
    h.opcode = static_cast<Opcode>(rawOpcode);
    const uint8_t shortLength = byte(1) & 0x7F;
    // Control frames may not be fragmented and carry at most 125 bytes, so both extended length
    // forms are refused for them.
    if (rawOpcode >= 8 && (!h.fin || shortLength >= 126)) return ProtocolError{kCloseProtocolError};
    h.masked = (byte(1) & 0x80) != 0;
    if (!h.masked && rule == MaskRule::required) return ProtocolError{kCloseProtocolError};

    h.length = shortLength;
    h.size = 2;
    if (shortLength == 126) {
        if (data.size() < 4) return Incomplete{};
        h.length = (uint64_t(byte(2)) << 8) | byte(3);
        h.size = 4;
    } else if (shortLength == 127) {
        if (data.size() < 10) return Incomplete{};
        h.length = 0;
        for (size_t i = 2; i < 10; ++i)
            h.length = (h.length << 8) | byte(i);
        // The top bit of a 64-bit length must be zero. Testing it before the size limit makes such
        // a length 1002 rather than 1009.
        if (h.length >> 63) return ProtocolError{kCloseProtocolError};
        // This bound also keeps the callers' sum of header size and length from overflowing. The
        // 16-bit form cannot reach it.
        if (h.length > kMaxFramePayload) return ProtocolError{kCloseMessageTooBig};
        h.size = 10;
    }
    // The key's presence has not been checked yet; callers must compare size plus length with the
    // bytes they hold before reading it.
    if (h.masked) h.size += 4;
    return h;
}

} // namespace

std::string acceptKey(std::string_view key) {
    std::string input = Text::trim(key);
    input.append(kHandshakeGUID);
    return Crypto::base64Encode(Crypto::sha1(input));
}

DecodeResult decodeFrameAt(std::string_view buffer, size_t& offset, MaskRule rule) {
    // An offset equal to the buffer's size gives an empty view and so Incomplete; a larger one
    // makes substr throw.
    std::string_view data = buffer.substr(offset);
    HeaderResult read = readHeader(data, rule);
    if (auto* error = std::get_if<ProtocolError>(&read)) return *error;
    if (std::holds_alternative<Incomplete>(read)) return Incomplete{};
    const Header& h = std::get<Header>(read);
    // A masked 5-byte text needs 2 + 4 + 5 = 11 bytes; with 10 the offset stays put.
    if (data.size() < h.size + h.length) return Incomplete{};

    Frame frame;
    frame.fin = h.fin;
    frame.opcode = h.opcode;
    frame.payload.assign(data.substr(h.size, h.length));
    if (h.masked) {
        unsigned char key[4];
        std::memcpy(key, data.data() + h.size - 4, 4);
        unmask(frame.payload.data(), frame.payload.data(), frame.payload.size(), key);
    }
    offset += h.size + h.length;
    return frame;
}

// The result may exceed the bytes held, which tells a caller how much a partly received frame will
// need.
std::optional<uint64_t> frameSizeAt(std::string_view buffer, size_t offset, MaskRule rule) {
    HeaderResult read = readHeader(buffer.substr(offset), rule);
    const Header* h = std::get_if<Header>(&read);
    if (!h) return std::nullopt;
    return h->size + h->length;
}

DecodeResult takeFrameAt(std::string& buffer, size_t& offset, MaskRule rule) {
    const HeaderResult read = readHeader(std::string_view(buffer).substr(offset), rule);
    const Header* header = std::get_if<Header>(&read);
    // Only a frame that ends the buffer may take it over, since later bytes would be lost. Errors
    // and incomplete frames also go through decodeFrameAt.
    if (!header || offset + header->size + header->length != buffer.size())
        return decodeFrameAt(buffer, offset, rule);
    const Header& h = *header;
    const char* payload = buffer.data() + offset + h.size;
    if (h.masked) {
        // The key is copied out first because unmasking writes to the front of the buffer: at
        // offset 0 with a 6-byte header, the first chunk overwrites the key in bytes 2 to 5.
        unsigned char key[4];
        std::memcpy(key, payload - 4, 4);
        unmask(buffer.data(), payload, h.length, key);
    } else {
        // The ranges can overlap, which memcpy does not allow.
        std::memmove(buffer.data(), payload, h.length);
    }
    buffer.resize(h.length);
    Frame frame;
    frame.fin = h.fin;
    frame.opcode = h.opcode;
    frame.payload = std::move(buffer);
    // A moved-from string has an unspecified value; clearing it gives the promised empty buffer.
    buffer.clear();
    offset = 0;
    return frame;
}

// A frame takes at least two bytes, so a nonzero offset marks success even for an empty payload.
// Each erase shifts the remaining bytes forward.
DecodeResult decodeNextFrameStrict(std::string& buffer) {
    size_t offset = 0;
    DecodeResult result = decodeFrameAt(buffer, offset);
    if (std::holds_alternative<ProtocolError>(result))
        buffer.clear();
    else if (offset > 0)
        buffer.erase(0, offset);
    return result;
}

std::optional<Frame> decodeNextFrame(std::string& buffer) {
    DecodeResult result = decodeNextFrameStrict(buffer);
    if (auto* frame = std::get_if<Frame>(&result)) return std::move(*frame);
    return std::nullopt;
}

namespace {

// The header of an unmasked frame of `size` payload bytes, shortest length form.
void appendFrameHeader(std::string& out, Opcode opcode, uint64_t size, bool fin) {
    out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<uint8_t>(opcode)));
    // 125 fits in the second byte; 126 is written as 126, 0x00, 0x7E; 65536 is the first size to
    // need the eight-byte form, most significant byte first.
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else if (size <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
}

} // namespace

std::string encodeFrame(Opcode opcode, std::string_view payload, bool fin) {
    std::string out;
    // The longest header, and room for the key a client inserts after it.
    out.reserve(payload.size() + 14);
    appendFrameHeader(out, opcode, payload.size(), fin);
    out.append(payload);
    return out;
}

std::string encodeOwnedText(std::string text) {
    return encodeOwned(Opcode::text, std::move(text), true);
}

std::string encodeOwned(Opcode opcode, std::string payload, bool fin, size_t offset) {
    // Without the clamp, an offset past the end would wrap the subtraction below. With it, the
    // frame has an empty payload.
    offset = std::min(offset, payload.size());
    std::string header;
    appendFrameHeader(header, opcode, payload.size() - offset, fin);
    // With 300 payload bytes at offset 4, the 4-byte header fits exactly and the payload need not
    // shift.
    payload.replace(0, offset, header);
    return payload;
}

} // namespace zerva::WebSocketCodec
