#include "core/storage/SmallBytes.hpp"

#include <gtest/gtest.h>
#include <vector>

using namespace zerva;

namespace {

std::vector<uint8_t> bytesOf(const SmallBytes& b) {
    return std::vector<uint8_t>(b.begin(), b.end());
}

} // namespace

// Bytes kept in place, moved to the heap as they grow, appended in runs, given back room and moved from
// one to another keep their values whichever side of the in-place size they are on.
TEST(SmallBytes, KeepsItsBytesInPlaceOnTheHeapAndThroughMoves) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{SmallBytes::kInPlace}, size_t{SmallBytes::kInPlace + 1},
                     size_t{1000}}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> expected;
        SmallBytes bytes;
        for (size_t i = 0; i < n; ++i) {
            bytes.push_back(static_cast<uint8_t>(i * 7));
            expected.push_back(static_cast<uint8_t>(i * 7));
        }
        const std::vector<uint8_t> run = {1, 2, 3, 4, 5};
        bytes.append(run.data(), run.data() + run.size());
        expected.insert(expected.end(), run.begin(), run.end());
        bytes.append(run.data(), run.data());
        ASSERT_EQ(bytes.size(), expected.size());
        EXPECT_EQ(bytesOf(bytes), expected);
        bytes.shrink_to_fit();
        EXPECT_EQ(bytesOf(bytes), expected);

        SmallBytes moved(std::move(bytes));
        EXPECT_EQ(bytes.size(), 0u);
        EXPECT_EQ(bytesOf(moved), expected);
        SmallBytes other;
        other.push_back(9);
        for (int i = 0; i < 20; ++i)
            other.push_back(9); // on the heap: its room goes with the assignment
        other = std::move(moved);
        EXPECT_EQ(bytesOf(other), expected);
        other.push_back(42);
        expected.push_back(42);
        EXPECT_EQ(bytesOf(other), expected);
    }
}
