// The window's words for the engine's English errors: each known shape in Chinese, the rest untouched.
#include "app/presenters/WindowErrorText.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

// What surrounds a known phrase depends on its shape: "account sync: " disappears from a refused
// connection, while "无法写入 /tmp/x: " stays in front of the translated permission error. For a busy
// port the number is what follows the last colon of the address, so :18787 and ::1:18787 give the
// same sentence. Text already in Chinese, an unmatched "HTTP 418" and an empty string come back
// unchanged.
TEST(WindowErrorText, KnownShapesAreSaidInChineseAndTheRestIsKept) {
    struct Case {
        const char* original;
        const char* shown;
    };
    const Case cases[] = {
        {"account sync: connection refused by 127.0.0.1 port 9", "连接被拒绝：127.0.0.1:9 上没有服务在运行"},
        {"GET http://[::1]:1/x: connection refused by ::1 port 1", "连接被拒绝：::1:1 上没有服务在运行"},
        {"广播未成功：Daemon not running (Avahi error -26)",
         "广播未成功：avahi-daemon 未运行，手机无法在局域网中发现本机 (Avahi error -26)"},
        {"Daemon not running", "avahi-daemon 未运行，手机无法在局域网中发现本机"},
        {"answer is not JSON", "服务器的回答不是有效的 JSON"},
        {"update check: Could not resolve host: updates.example", "无法解析服务器地址，请检查网络或地址拼写"},
        {"无法写入 /tmp/x: Permission denied", "无法写入 /tmp/x: 没有权限（系统拒绝了该操作）"},
        {"bind :18787: Address already in use", "端口 18787 已被其他程序占用"},
        {"bind ::1:18787: Address already in use", "端口 18787 已被其他程序占用"},
        {"邮箱或密码错误", "邮箱或密码错误"},
        {"HTTP 418", "HTTP 418"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(windowErrorText(std::string_view(c.original)).toStdString(), c.shown) << c.original;
}

} // namespace
} // namespace zerva
