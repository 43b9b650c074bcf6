#pragma once
// FileBytes: the bytes of a whole file as read at one moment, held either as a read-only mapping of the
// file (no copy, no zero-filled buffer: a file of megabytes costs one call instead of a fault per page)
// or as a copy. A mapping stays whole only while nobody cuts the file short in place; the stores replace
// their files by renaming a new one over them, which leaves the mapped one intact.
#include <cstddef>
#include <string>
#include <string_view>

namespace zerva {

class FileBytes {
public:
    FileBytes() = default;
    explicit FileBytes(std::string copy) : copy_(std::move(copy)) {}
    // Takes over `size` bytes mapped at `mapped` (unmapped by the destructor).
    static FileBytes adoptMapping(void* mapped, size_t size);
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();

    std::string_view view() const {
        return mapped_ ? std::string_view(static_cast<const char*>(mapped_), size_) : std::string_view(copy_);
    }

private:
    void release();
    void* mapped_ = nullptr;
    size_t size_ = 0;
    std::string copy_;
};

} // namespace zerva
