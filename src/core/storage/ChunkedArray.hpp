#pragma once
// ChunkedArray: an array that grows a chunk at a time. What it holds never moves and growing never copies
// it: a large one grows by one chunk, where a vector would hold its old and its new room at once (and keep
// up to as much again unused).
// Thread rule: none of its own; the owner guards it.
#include <cstddef>
#include <memory>
#include <vector>

namespace zerva {

template <typename T, size_t kChunkBits> class ChunkedArray {
public:
    static constexpr size_t kChunk = size_t(1) << kChunkBits;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return chunks_[i >> kChunkBits][i & (kChunk - 1)]; }
    const T& operator[](size_t i) const { return chunks_[i >> kChunkBits][i & (kChunk - 1)]; }
    // Appends `n` value-initialised elements. Those appended together lie side by side when every growth is
    // by the same `n`, dividing kChunk.
    void grow(size_t n) {
        size_ += n;
        while (chunks_.size() * kChunk < size_)
            chunks_.push_back(std::make_unique<T[]>(kChunk));
    }
    T& emplaceBack() {
        grow(1);
        return (*this)[size_ - 1];
    }

private:
    std::vector<std::unique_ptr<T[]>> chunks_;
    size_t size_ = 0;
};

} // namespace zerva
