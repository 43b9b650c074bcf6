#pragma once
// DirectoryWatch: the names of the entries of one folder that were created, written, renamed or removed
// since the last look, so a store can keep its index in line with files other processes change without
// reading the whole folder again. Linux inotify, never blocking.
// Thread rule: not thread-safe; the owner serialises its calls (a store calls it under its own lock).
#include "platform/FileSystem.hpp"

#include <memory>
#include <string>
#include <vector>

namespace zerva {

class DirectoryWatch {
public:
    struct Changes {
        std::vector<std::string> names; // entry names, in the order the changes happened, repeats possible
        bool overflowed = false;        // changes were lost: the owner must read the whole folder again
    };

    // nullptr when the folder cannot be watched (absent, or the system's watch limit reached).
    static std::unique_ptr<DirectoryWatch> open(const Path& folder);
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // Changes since the previous call; one system call when there are none. Removal of the folder itself
    // counts as an overflow.
    Changes poll();

private:
    explicit DirectoryWatch(int fd) : fd_(fd) {}
    int fd_;
};

} // namespace zerva
