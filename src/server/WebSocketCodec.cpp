#include "server/WebSocketCodec.hpp"

#include "platform/Crypto.hpp"
#include "platform/Text.hpp"

#include <cstring>

namespace zerva::WebSocketCodec {
namespace {

bool isOpcode(uint8_t value) {
    return value == 0 || value == 1 || value == 2 || value == 8 || value == 9 || value == 10;
}

// XORs `data` with the 4-byte key, eight bytes at a time where it can.
void unmask(char* data, size_t size, const unsigned char key[4]) {
    uint64_t wide;
    unsigned char pattern[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    std::memcpy(&wide, pattern, 8);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t chunk;
        std::memcpy(&chunk, data + i, 8);
        chunk ^= wide;
        std::memcpy(data + i, &chunk, 8);
    }
    for (; i < size; ++i)
        data[i] = static_cast<char>(data[i] ^ key[i % 4]);
}

} // namespace

std::string acceptKey(std::string_view key) {
    std::string input = Text::trim(key);
    input.append(kHandshakeGUID);
    return Crypto::base64Encode(Crypto::sha1(input));
}

DecodeResult decodeFrameAt(std::string_view buffer, size_t& offset, MaskRule rule) {
    std::string_view data = buffer.substr(offset);
    if (data.size() < 2) return Incomplete{};
    auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };

    const bool fin = (byte(0) & 0x80) != 0;
    if ((byte(0) & 0x70) != 0) return ProtocolError{kCloseProtocolError};
    const uint8_t rawOpcode = byte(0) & 0x0F;
    if (!isOpcode(rawOpcode)) return ProtocolError{kCloseProtocolError};
    const auto opcode = static_cast<Opcode>(rawOpcode);
    const uint8_t shortLength = byte(1) & 0x7F;
    if (rawOpcode >= 8 && (!fin || shortLength >= 126)) return ProtocolError{kCloseProtocolError};
    const bool masked = (byte(1) & 0x80) != 0;
    if (!masked && rule == MaskRule::required) return ProtocolError{kCloseProtocolError};

    uint64_t length = shortLength;
    size_t header = 2;
    if (shortLength == 126) {
        if (data.size() < 4) return Incomplete{};
        length = (uint64_t(byte(2)) << 8) | byte(3);
        header = 4;
    } else if (shortLength == 127) {
        if (data.size() < 10) return Incomplete{};
        length = 0;
        for (size_t i = 2; i < 10; ++i)
            length = (length << 8) | byte(i);
        if (length >> 63) return ProtocolError{kCloseProtocolError};
        if (length > kMaxFramePayload) return ProtocolError{kCloseMessageTooBig};
        header = 10;
    }

    const size_t keySize = masked ? 4 : 0;
    if (data.size() < header + keySize + length) return Incomplete{};

    Frame frame;
    frame.fin = fin;
    frame.opcode = opcode;
    frame.payload.assign(data.substr(header + keySize, length));
    if (masked) {
        unsigned char key[4];
        std::memcpy(key, data.data() + header, 4);
        unmask(frame.payload.data(), frame.payload.size(), key);
    }
    offset += header + keySize + length;
    return frame;
}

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
    out.reserve(payload.size() + 10);
    appendFrameHeader(out, opcode, payload.size(), fin);
    out.append(payload);
    return out;
}

std::string encodeOwnedText(std::string text) {
    return encodeOwned(Opcode::text, std::move(text), true);
}

std::string encodeOwned(Opcode opcode, std::string payload, bool fin, size_t offset) {
    offset = std::min(offset, payload.size());
    std::string header;
    appendFrameHeader(header, opcode, payload.size() - offset, fin);
    payload.replace(0, offset, header);
    return payload;
}

} // namespace zerva::WebSocketCodec
