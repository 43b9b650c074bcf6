/*
 * Passes a mapping from owner to owner so that one object unmaps it; a null mapped_ makes view()
 * use copy_.
 */
#include "platform/FileBytes.hpp"

#include <sys/mman.h>
#include <utility>

namespace zerva {

FileBytes FileBytes::adoptMapping(void* mapped, size_t size) {
    FileBytes bytes;
    bytes.mapped_ = mapped;
    bytes.size_ = size;
    return bytes;
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : mapped_(std::exchange(other.mapped_, nullptr)), size_(std::exchange(other.size_, 0)),
      copy_(std::move(other.copy_)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    if (this != &other) {
        // The old mapping must go before its address is overwritten, and a self-move must not get
        // here, or it would unmap its own bytes.
        release();
        mapped_ = std::exchange(other.mapped_, nullptr);
        size_ = std::exchange(other.size_, 0);
        copy_ = std::move(other.copy_);
    }
    return *this;
}

FileBytes::~FileBytes() {
    release();
}

void FileBytes::release() {
    if (mapped_) ::munmap(mapped_, size_);
    mapped_ = nullptr;
    size_ = 0;
}

} // namespace zerva
