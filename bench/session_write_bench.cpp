// What the session store spends at a turn's end on a long reply: appending a 1 MB reply (and, beside it, a
// 1 MB prompt) to a stored session, through SessionStore on the real file system, beside its floor: the
// same bytes written crash-safe (temporary file, fsync, rename, fsync of the folder) by FileSystem alone.
// Also the time of a change after it (a tool message), which builds on the session kept as written.
// Medians of RUNS (default 15) fresh sessions; SESSION_WRITE_BYTES sets the text's size.
#include "core/storage/SessionStore.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Random.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace zerva;
using SteadyClock = std::chrono::steady_clock;

// The reply's shape as the fake agent prints it: CJK, combining marks, emoji and a line feed per line.
std::string longText(size_t bytes) {
    const std::string unit = "The quick brown fox jumps over the lazy dog. 第一段文字，包含中文。 e\u0301 "
                             "\U0001F469\u200D\U0001F4BB \U0001F1EF\U0001F1F5 done\n";
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() < bytes)
        text += unit;
    return text;
}

PylonMessage message(PylonMessage::Role role, std::string content) {
    PylonMessage m;
    m.id = Uuid::makeLower();
    m.role = role;
    m.content = std::move(content);
    m.createdAt = Dates::now();
    return m;
}

double msSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main() {
    const int runs = std::getenv("RUNS") ? std::max(1, std::atoi(std::getenv("RUNS"))) : 15;
    const size_t bytes = std::getenv("SESSION_WRITE_BYTES")
                             ? std::strtoull(std::getenv("SESSION_WRITE_BYTES"), nullptr, 10)
                             : 1000000;
    const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                       ("zerva-session-write-bench-" + Uuid::makeLower().substr(0, 8));
    const std::string text = longText(bytes);
    std::vector<double> reply, prompt, after, floor;
    {
        SessionStore store(base);
        auto fs = makePosixFileSystem();
        for (int run = 0; run < runs; ++run) {
            PylonSession s = store.create("claude", "/tmp", "", "", "", false);
            (void)store.appendMessage(s.id, message(PylonMessage::Role::user, "write it out"), true);
            PylonMessage answer = message(PylonMessage::Role::assistant, text);
            auto started = SteadyClock::now();
            (void)store.appendMessage(s.id, std::move(answer), true);
            reply.push_back(msSince(started));
            started = SteadyClock::now();
            (void)store.upsertToolMessage(s.id, "call-1", "Bash", "Bash", "running");
            after.push_back(msSince(started));

            PylonSession p = store.create("claude", "/tmp", "", "", "", false);
            PylonMessage asked = message(PylonMessage::Role::user, text);
            started = SteadyClock::now();
            (void)store.appendMessage(p.id, std::move(asked), true);
            prompt.push_back(msSince(started));

            const auto file = store.sessionsDirectory() / (s.id + ".json");
            auto written = fs->readFile(file);
            if (!written) return 1;
            started = SteadyClock::now();
            if (!fs->writeFileAtomic(store.sessionsDirectory() / "floor.bin", *written, 0600).ok()) return 1;
            floor.push_back(msSince(started));
        }
    }
    std::filesystem::remove_all(base);
    const double f = median(floor);
    std::printf(
        "session of a %zu-byte reply: append %7.2f ms   floor (its bytes written crash-safe) %6.2f ms   "
        "ratio %5.2f\n",
        text.size(), median(reply), f, median(reply) / f);
    std::printf("the change after it (a tool message) %7.2f ms   floor %6.2f ms   ratio %5.2f\n",
                median(after), f, median(after) / f);
    std::printf("session of a %zu-byte prompt: append %7.2f ms   floor %6.2f ms   ratio %5.2f\n", text.size(),
                median(prompt), f, median(prompt) / f);
    return 0;
}
