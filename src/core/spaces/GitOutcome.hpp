#pragma once
// A value or the typed error of a workspace git operation (checkpoints, worktree lanes) or of a room
// operation (RoomOutcome).
#include <utility>
#include <variant>

namespace zerva {

template <typename T, typename E> class GitOutcome {
public:
    GitOutcome(T value) : state_(std::move(value)) {}
    GitOutcome(E error) : state_(std::move(error)) {}
    bool ok() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<T>(state_); }
    T& value() { return std::get<T>(state_); }
    const T& operator*() const { return value(); }
    const T* operator->() const { return &value(); }
    const E& error() const { return std::get<E>(state_); }

private:
    std::variant<T, E> state_;
};

// The value of an operation that returns nothing but may fail.
struct GitDone {};

} // namespace zerva
