#include "app/presenters/WindowErrorText.hpp"

#include <optional>
#include <string>
#include <utility>

namespace zerva {
namespace {

struct Shape {
    std::string_view needle;
    const char* shown;
};

// Checked in order; the first whose needle the text holds (case-sensitive, as the libraries write them) wins.
constexpr Shape kShapes[] = {
    {"Daemon not running", "avahi-daemon 未运行，手机无法在局域网中发现本机"},
    {"not JSON", "服务器的回答不是有效的 JSON"},
    {"timed out", "连接超时，请检查网络或服务器地址"},
    {"Timeout was reached", "连接超时，请检查网络或服务器地址"},
    {"Could not resolve host", "无法解析服务器地址，请检查网络或地址拼写"},
    {"Couldn't resolve host", "无法解析服务器地址，请检查网络或地址拼写"},
    {"Network is unreachable", "网络不可达，请检查网络连接"},
    {"No route to host", "无法到达该主机，请检查网络连接"},
    {"Connection reset", "连接被对方中断"},
    {"SSL certificate", "服务器证书无效或不受信任"},
    {"SSL connect error", "无法建立安全连接（TLS 握手失败）"},
    {"Permission denied", "没有权限（系统拒绝了该操作）"},
};

constexpr std::string_view kRefused = "connection refused by ";

// "… connection refused by HOST port PORT": the host and port, or nothing when the text has another shape.
std::optional<std::pair<std::string, std::string>> refusedAt(std::string_view text) {
    const size_t at = text.find(kRefused);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + kRefused.size());
    const size_t port = rest.rfind(" port ");
    if (port == std::string_view::npos) return std::pair{std::string(rest), std::string()};
    return std::pair{std::string(rest.substr(0, port)), std::string(rest.substr(port + 6))};
}

// "bind HOST:PORT: Address already in use" (the host may hold colons itself): the port, when the text names
// one.
std::optional<std::string> portInUse(std::string_view text) {
    constexpr std::string_view kInUse = ": Address already in use";
    const size_t at = text.find(kInUse);
    if (at == std::string_view::npos)
        return text.find("Address already in use") == std::string_view::npos ? std::nullopt
                                                                           : std::optional<std::string>("");
    size_t start = at;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9')
        --start;
    return std::string(text.substr(start, at - start));
}

} // namespace

QString windowErrorText(std::string_view original) {
    if (auto refused = refusedAt(original)) {
        const QString host = QString::fromStdString(refused->first);
        const QString where = refused->second.empty() ? host : host + QLatin1Char(':') + QString::fromStdString(refused->second);
        return QStringLiteral("连接被拒绝：%1 上没有服务在运行").arg(where);
    }
    if (auto port = portInUse(original))
        return port->empty() ? QStringLiteral("端口已被其他程序占用")
                             : QStringLiteral("端口 %1 已被其他程序占用").arg(QString::fromStdString(*port));
    const QString whole = QString::fromUtf8(original.data(), static_cast<qsizetype>(original.size()));
    // A sentence already in Chinese around a system's English tail ("无法写入 /x: Permission denied") keeps
    // its own words, the path among them: only the tail is put in Chinese.
    bool chinese = false;
    for (const char c : original)
        chinese = chinese || (static_cast<unsigned char>(c) & 0x80) != 0;
    for (const Shape& shape : kShapes) {
        if (original.find(shape.needle) == std::string_view::npos) continue;
        if (!chinese) return QString::fromUtf8(shape.shown);
        QString shown = whole;
        return shown.replace(QString::fromUtf8(shape.needle.data(), static_cast<qsizetype>(shape.needle.size())),
                             QString::fromUtf8(shape.shown));
    }
    return whole;
}

} // namespace zerva
