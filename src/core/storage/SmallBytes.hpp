#pragma once
// SmallBytes: a byte string that holds up to kInPlace bytes in itself and more on the heap, in 12 bytes
// aligned to 4: most posting lists of an index hold a few slots, which then cost no allocation of their
// own, and a list with its last slot fits 16 bytes. The bytes are on the heap exactly while there are more
// than kInPlace (nothing here makes them fewer). The heap's room is a power of two (at least 16) unless it
// was given back to the bytes held, which one bit of the size tells: the room is known without reading
// the heap.
// Thread rule: none of its own; the owner guards it.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace zerva {

class SmallBytes {
public:
    static constexpr uint32_t kInPlace = 8;
    static constexpr uint32_t kMaxSize = (uint32_t{1} << 31) - 1;

    SmallBytes() = default;
    SmallBytes(const SmallBytes&) = delete;
    SmallBytes& operator=(const SmallBytes&) = delete;
    SmallBytes(SmallBytes&& other) noexcept { take(other); }
    SmallBytes& operator=(SmallBytes&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~SmallBytes() { release(); }

    uint32_t size() const { return sizeAndExact_ & kMaxSize; }
    const uint8_t* data() const { return onHeap() ? heap() : store_; }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + size(); }
    uint8_t operator[](size_t i) const { return data()[i]; }

    void push_back(uint8_t byte) {
        const uint32_t size = this->size();
        reserve(size + 1)[size] = byte;
        ++sizeAndExact_;
    }
    void append(const uint8_t* first, const uint8_t* last) {
        const uint32_t size = this->size();
        const auto n = static_cast<uint32_t>(last - first);
        if (n > kMaxSize - size) throw std::length_error("SmallBytes: too long");
        uint8_t* bytes = reserve(size + n);
        if (n != 0) std::memcpy(bytes + size, first, n);
        sizeAndExact_ += n;
    }
    // Gives back the heap room beyond the bytes held.
    void shrink_to_fit() {
        if (onHeap() && capacity() != size()) {
            moveTo(size());
            sizeAndExact_ |= kExact;
        }
    }

private:
    static constexpr uint32_t kExact = uint32_t{1} << 31; // the heap's room is the bytes held

    bool onHeap() const { return size() > kInPlace; }
    uint8_t* heap() const {
        uint8_t* bytes;
        std::memcpy(&bytes, store_, sizeof bytes);
        return bytes;
    }
    static uint32_t roomFor(uint32_t bytes) { return std::max<uint32_t>(16, std::bit_ceil(bytes)); }
    uint32_t capacity() const { return (sizeAndExact_ & kExact) ? size() : roomFor(size()); }
    // Makes room for `bytes` and returns where they go; the caller then makes the size that many.
    uint8_t* reserve(uint32_t bytes) {
        if (bytes <= kInPlace) return store_;
        if (bytes > kMaxSize) throw std::length_error("SmallBytes: too long");
        if (!onHeap() || bytes > capacity()) {
            moveTo(roomFor(bytes));
            sizeAndExact_ &= ~kExact;
        }
        return heap();
    }
    // Onto the heap, in room for `room` bytes (more than kInPlace, at least the size).
    void moveTo(uint32_t room) {
        auto* bytes = new uint8_t[room];
        if (size() != 0) std::memcpy(bytes, data(), size());
        if (onHeap()) delete[] heap();
        std::memcpy(store_, &bytes, sizeof bytes);
    }
    void release() {
        if (onHeap()) delete[] heap();
        sizeAndExact_ = 0;
    }
    void take(SmallBytes& other) {
        sizeAndExact_ = other.sizeAndExact_;
        std::memcpy(store_, other.store_, sizeof store_);
        other.sizeAndExact_ = 0;
    }

    uint32_t sizeAndExact_ = 0;
    alignas(4) uint8_t store_[8] = {}; // the bytes while they fit, else the heap room's address
};

static_assert(sizeof(SmallBytes) == 12 && alignof(SmallBytes) == 4);

} // namespace zerva
