#pragma once
// Typed outcome of a platform call: ok, or an error kind with a message that names its context
// (the path or program). Cheap to copy; used where a failure is expected and must be handled.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zerva {

class Status {
public:
    // `changed`: a file is no longer the version a write over it was made from (another program wrote it).
    enum class Code {
        ok,
        notFound,
        permissionDenied,
        alreadyExists,
        invalidArgument,
        ioError,
        corruption,
        changed
    };

    Status() = default;
    static Status success() { return Status(); }
    static Status error(Code code, std::string message) { return Status(code, std::move(message)); }
    // errno becomes a typed error naming what failed ("open /a/b: Permission denied").
    static Status fromErrno(int err, const std::string& context);

    bool ok() const { return code_ == Code::ok; }
    explicit operator bool() const { return ok(); }
    Code code() const { return code_; }
    const std::string& message() const { return message_; }
    std::string description() const { return ok() ? "OK" : message_; }

private:
    Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
    Code code_ = Code::ok;
    std::string message_;
};

// A value or the Status that explains why there is none.
template <typename T> class Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Status status) : state_(std::move(status)) {}

    bool ok() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<T>(state_); }
    T& value() & { return std::get<T>(state_); }
    T&& value() && { return std::get<T>(std::move(state_)); }
    const T& operator*() const& { return value(); }
    const T* operator->() const { return &value(); }
    Status status() const { return ok() ? Status() : std::get<Status>(state_); }

private:
    std::variant<T, Status> state_;
};

} // namespace zerva
