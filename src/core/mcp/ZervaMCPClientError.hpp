#pragma once
// What can go wrong talking to an outside MCP server, with the Chinese description that callers show and
// store as a server's `lastError`. `platform` carries a lower layer's own text unchanged (a failed write to
// the child, a network failure of the HTTP client, a cancelled wait).
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace zerva {

struct ZervaMCPClientError {
    enum class Kind {
        invalidConfiguration,
        processLaunchFailed,
        rpcError,
        httpError,
        timeout,
        invalidResponse,
        platform
    };

    Kind kind = Kind::platform;
    int64_t code = 0; // rpcError: the JSON-RPC code; httpError: the status
    std::string text;

    static ZervaMCPClientError invalidConfiguration(std::string text) {
        return {Kind::invalidConfiguration, 0, std::move(text)};
    }
    static ZervaMCPClientError processLaunchFailed(std::string text) {
        return {Kind::processLaunchFailed, 0, std::move(text)};
    }
    static ZervaMCPClientError rpcError(int64_t code, std::string message) {
        return {Kind::rpcError, code, std::move(message)};
    }
    static ZervaMCPClientError httpError(int64_t status, std::string body) {
        return {Kind::httpError, status, std::move(body)};
    }
    static ZervaMCPClientError timeout(std::string text) { return {Kind::timeout, 0, std::move(text)}; }
    static ZervaMCPClientError invalidResponse(std::string text) {
        return {Kind::invalidResponse, 0, std::move(text)};
    }
    static ZervaMCPClientError platform(std::string text) { return {Kind::platform, 0, std::move(text)}; }

    // "MCP 配置无效：…", "MCP 进程启动失败：…", "MCP 错误 (code)：…", "MCP HTTP status：…", "MCP
    // 请求超时：…", "MCP 响应无法解析：…" (full-width colons), or the platform text as it stands.
    std::string description() const;
    bool operator==(const ZervaMCPClientError&) const = default;
};

// A value, or the error that prevented it.
template <typename T> class MCPResult {
public:
    MCPResult(T value) : state_(std::move(value)) {}
    MCPResult(ZervaMCPClientError error) : state_(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<T>(state_); }
    T&& value() && { return std::get<T>(std::move(state_)); }
    const T& operator*() const& { return value(); }
    const T* operator->() const { return &value(); }
    const ZervaMCPClientError& error() const { return std::get<ZervaMCPClientError>(state_); }

private:
    std::variant<T, ZervaMCPClientError> state_;
};

} // namespace zerva
