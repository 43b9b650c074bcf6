#pragma once
// SmallBytes: a byte string that holds up to kInPlace bytes in itself and more on the heap, in 16 bytes:
// most posting lists of an index hold a few slots, which then cost no allocation of their own.
// Thread rule: none of its own; the owner guards it.
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zerva {

class SmallBytes {
public:
    static constexpr uint32_t kInPlace = 8;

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

    uint32_t size() const { return size_; }
    const uint8_t* data() const { return capacity_ != 0 ? heap_ : inPlace_; }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + size_; }
    uint8_t operator[](size_t i) const { return data()[i]; }

    void push_back(uint8_t byte) {
        reserve(size_ + 1);
        writable()[size_++] = byte;
    }
    void append(const uint8_t* first, const uint8_t* last) {
        const auto n = static_cast<uint32_t>(last - first);
        reserve(size_ + n);
        if (n != 0) std::memcpy(writable() + size_, first, n);
        size_ += n;
    }
    // Gives back the room beyond the bytes held (all of the heap's when they fit in place).
    void shrink_to_fit() {
        if (capacity_ == 0 || capacity_ == size_) return;
        if (size_ <= kInPlace) {
            uint8_t* heap = heap_;
            std::memcpy(inPlace_, heap, size_);
            delete[] heap;
            capacity_ = 0;
            return;
        }
        moveTo(size_);
    }

private:
    uint8_t* writable() { return capacity_ != 0 ? heap_ : inPlace_; }
    void reserve(uint32_t bytes) {
        const uint32_t room = capacity_ != 0 ? capacity_ : kInPlace;
        if (bytes > room) moveTo(std::max(bytes, room * 2));
    }
    // Onto the heap, in room for `capacity` bytes (at least size_).
    void moveTo(uint32_t capacity) {
        auto* bytes = new uint8_t[capacity];
        if (size_ != 0) std::memcpy(bytes, data(), size_);
        release();
        heap_ = bytes;
        capacity_ = capacity;
    }
    void release() {
        if (capacity_ != 0) delete[] heap_;
        capacity_ = 0;
    }
    void take(SmallBytes& other) {
        size_ = other.size_;
        capacity_ = other.capacity_;
        if (capacity_ != 0)
            heap_ = other.heap_;
        else
            std::memcpy(inPlace_, other.inPlace_, kInPlace);
        other.size_ = 0;
        other.capacity_ = 0;
    }

    union {
        uint8_t* heap_;
        uint8_t inPlace_[kInPlace] = {};
    };
    uint32_t size_ = 0;
    uint32_t capacity_ = 0; // 0 while the bytes are in place
};

} // namespace zerva
