// Pages of one 200 MB Claude Code transcript, as the phone asks for them (`?limit=5&order=latest`, then
// older pages), and the whole load the prompt history takes. For each step: the time and the peak memory
// the step added to the process (VmHWM, reset through /proc/self/clear_refs, minus the resident size
// before). The first page of a new transcript reads it once to index its lines; later pages, also after
// the agent appended to the file, read only the lines around them. Goal: the newest page under 50 ms and
// under 32 MB extra once the transcript is indexed. "cold" steps drop the file from the page cache first.
// Then the same bytes under two new names (hard links, so never read by the indexer) after a session list
// that has them indexed ahead: the first page once that background build settled, and the first page asked
// for while it still runs (it waits for that build). Without the prefetch both equal the first, cold page.
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/NativeStores.hpp"
#include "core/storage/TranscriptIndexer.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace zerva;

constexpr size_t kTranscriptBytes = 200u << 20;

std::string record(std::mt19937& rng, int i) {
    static const std::string filler =
        "Lorem ipsum dolor sit amet, 中文内容也有一些, consectetur adipiscing elit. ";
    std::string body;
    const size_t length = 500 + rng() % 6000;
    while (body.size() < length)
        body += filler;
    const std::string common =
        "\"cwd\":\"/home/dev/app\",\"sessionId\":\"big\",\"timestamp\":\"2025-03-01T10:00:00.000Z\"";
    if (i % 2 == 0)
        return "{" + common +
               ",\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":"
               "\"text\",\"text\":\"" +
               body + "\"},{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Read\",\"input\":{}}]}}\n";
    return "{" + common +
           ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\","
           "\"tool_use_id\":\"t1\",\"content\":\"" +
           body + body + "\"}]}}\n";
}

long statusKiB(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long value = 0;
    const size_t keyLength = std::string(key).size();
    while (std::fgets(line, sizeof line, f))
        if (std::string(line).compare(0, keyLength, key) == 0) value = std::atol(line + keyLength);
    std::fclose(f);
    return value;
}

void resetPeak() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

void dropPageCache(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

void step(const char* label, const std::function<size_t()>& run) {
    resetPeak();
    const long before = statusKiB("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    const size_t rows = run();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const long peak = statusKiB("VmHWM:");
    std::printf("%-44s %9.1f ms  %7.1f MB extra peak  %zu rows\n", label, ms, (peak - before) / 1024.0, rows);
}

} // namespace

int main() {
    char tmpl[] = "/tmp/zerva-transcript-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path home = tmpl;
    ::setenv("HOME", home.c_str(), 1);
    const fs::path file = home / ".claude/projects/-home-dev-app/big.jsonl";
    fs::create_directories(file.parent_path());
    {
        std::mt19937 rng(42);
        FILE* f = std::fopen(file.c_str(), "wb");
        std::string first = "{\"type\":\"user\",\"cwd\":\"/home/dev/"
                            "app\",\"message\":{\"content\":\"Refactor the parser\"}}\n";
        std::fwrite(first.data(), 1, first.size(), f);
        size_t written = first.size();
        for (int i = 0; written < kTranscriptBytes; ++i) {
            const std::string r = record(rng, i);
            std::fwrite(r.data(), 1, r.size(), f);
            written += r.size();
        }
        std::fclose(f);
        std::printf("transcript: %.1f MB\n", static_cast<double>(fs::file_size(file)) / 1e6);
    }
    auto page = [](int64_t limit, int64_t offset, const char* order) {
        return [=] {
            auto p = NativeSessionReader::loadMessagePage("big", AgentKind::claudeCode, limit, offset, order);
            return p ? p->rows.size() : 0;
        };
    };
    dropPageCache(file);
    step("first page, cold (indexes the file)", page(5, 0, "latest"));
    step("newest page, indexed", page(5, 0, "latest"));
    dropPageCache(file);
    step("newest page, indexed, cold", page(5, 0, "latest"));
    step("older page (offset 20000, limit 50)", page(50, 20000, "latest"));
    step("oldest page (limit 100)", page(100, 0, "oldest"));
    {
        FILE* f = std::fopen(file.c_str(), "ab");
        std::mt19937 rng(7);
        const std::string r = record(rng, 0);
        std::fwrite(r.data(), 1, r.size(), f);
        std::fclose(f);
    }
    step("newest page after an append", page(5, 0, "latest"));
    step("whole load (newest 32 MiB)", [] {
        auto m = NativeSessionReader::loadClaudeMessages("big");
        return m ? m->size() : 0;
    });
    step("newest page after the whole load", page(5, 0, "latest"));

    auto& indexer = NativeSessionReader::TranscriptIndexer::shared();
    auto list = [] {
        return NativeSessionReader::listSessions(AgentKind::claudeCode, "claude", std::nullopt,
                                                 NativeSessionReader::IndexPrefetch::yes)
            .size();
    };
    auto pageOf = [](const char* id) {
        return [id] {
            auto p = NativeSessionReader::loadMessagePage(id, AgentKind::claudeCode, 5, 0, "latest");
            return p ? p->rows.size() : 0;
        };
    };
    const uint64_t buildsBefore = indexer.builds();
    fs::create_hard_link(file, file.parent_path() / "settled.jsonl");
    dropPageCache(file);
    step("listing, cold (queues the prefetch)", list);
    step("  ...until the prefetch settles",
         [&] { return indexer.waitUntilIdle(std::chrono::minutes(2)) ? 1 : 0; });
    step("first page after a listing, prefetch settled", pageOf("settled"));
    fs::create_hard_link(file, file.parent_path() / "running.jsonl");
    dropPageCache(file);
    list();
    step("first page while the prefetch runs, cold", pageOf("running"));
    std::printf("index builds for the two: %llu (one each, none by the pages)\n",
                static_cast<unsigned long long>(indexer.builds() - buildsBefore));
    std::printf("resident after all steps: %.1f MB\n", statusKiB("VmRSS:") / 1024.0);
    fs::remove_all(home);
    return 0;
}
