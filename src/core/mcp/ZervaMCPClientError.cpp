/*
 * Renders a client error as Chinese text: a prefix chosen by the kind, the numeric code for RPC
 * and HTTP errors, then the stored text.
 */
#include "core/mcp/ZervaMCPClientError.hpp"

namespace zerva {

std::string ZervaMCPClientError::description() const {
    switch (kind) {
    case Kind::invalidConfiguration:
        return "MCP 配置无效：" + text;
    case Kind::processLaunchFailed:
        return "MCP 进程启动失败：" + text;
    case Kind::rpcError:
        return "MCP 错误 (" + std::to_string(code) + ")：" + text;
    case Kind::httpError:
        return "MCP HTTP " + std::to_string(code) + "：" + text;
    case Kind::timeout:
        return "MCP 请求超时：" + text;
    case Kind::invalidResponse:
        return "MCP 响应无法解析：" + text;
    case Kind::platform:
        return text;
    }
    // Reached only if `kind` holds a value outside its enumerators.
    return text;
}

} // namespace zerva
