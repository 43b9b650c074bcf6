#include "server/GatewayProcess.hpp"

#include "core/net/CloudE2EERelayClient.hpp"
#include "core/net/PairedDeviceKeyStore.hpp"
#include "core/net/ZeroKnowledgePushDispatcher.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "server/ListenAddress.hpp"
#include "server/OutgoingWebSocket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zerva::GatewayProcess {

namespace {
// Above the largest per-request buffers (a session listing of 500 summaries is about 170 KiB), which would
// otherwise be mapped and faulted in afresh on every request; message buffers beyond it still go back to
// the system when freed.
constexpr int kMmapThreshold = 256 * 1024;
// Each thread that allocates could otherwise get an arena of its own, and every arena keeps what it once
// held; a few are enough for the I/O threads and the worker pool.
constexpr int kArenaMax = 4;

// A sanitizer's allocator replaces glibc's and refuses its tuning.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kGlibcAllocator = false;
#else
constexpr bool kGlibcAllocator = true;
#endif
#else
constexpr bool kGlibcAllocator = true;
#endif
} // namespace

std::vector<std::string> prepare() {
    std::vector<std::string> problems;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
            problems.push_back(std::string("cannot raise the open-file limit: ") + std::strerror(errno));
    }
    // A fixed threshold also stops glibc from raising it after each large free, which is what keeps
    // freed message buffers in the heap.
    if (!kGlibcAllocator) return problems;
    if (::mallopt(M_MMAP_THRESHOLD, kMmapThreshold) != 1) problems.push_back("cannot set the mmap threshold");
    if (::mallopt(M_ARENA_MAX, kArenaMax) != 1) problems.push_back("cannot limit the malloc arenas");
    return problems;
}

std::vector<std::string> keepDataRootPrivate(const std::filesystem::path& root) {
    constexpr mode_t kPrivate = S_IRWXU;
    std::vector<std::string> problems;
    std::error_code error;
    if (root.has_parent_path()) std::filesystem::create_directories(root.parent_path(), error);
    // Made private from the start, not made open and then closed.
    if (::mkdir(root.c_str(), kPrivate) != 0 && errno != EEXIST) {
        problems.push_back("cannot create " + root.string() + ": " + std::strerror(errno));
        return problems;
    }
    if (::chmod(root.c_str(), kPrivate) != 0) {
        problems.push_back("cannot make " + root.string() + " private: " + std::strerror(errno));
        return problems;
    }
    const int rootFD = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFD < 0) return problems;
    if (DIR* folder = ::fdopendir(rootFD)) {
        while (const dirent* entry = ::readdir(folder)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat info {};
            if (::fstatat(rootFD, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
                continue;
            if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
                (void)::fchmodat(rootFD, entry->d_name, info.st_mode & 07700, 0);
        }
        ::closedir(folder); // closes rootFD too
    } else {
        ::close(rootFD);
    }
    return problems;
}

CloudClients makeCloudClients(const std::shared_ptr<ZervaRouter>& router,
                              const std::shared_ptr<ConfigStore>& configStore, const LogCallback& pushLog) {
    CloudE2EERelayClient::Options relayOptions;
    relayOptions.connector = makeOutgoingWebSocketConnector();
    CloudClients clients;
    clients.relay = std::make_shared<CloudE2EERelayClient>(router, configStore, std::move(relayOptions));
    clients.push = std::make_shared<ZeroKnowledgePushDispatcher>(configStore);
    auto pairedKeys = std::make_shared<PairedDeviceKeyStore>(configStore->baseDirectory());
    clients.push->setPairedDeviceKeyStore(pairedKeys);
    if (pushLog) clients.push->setOnLog(pushLog);
    router->setPushDispatcher(clients.push);
    clients.relay->setPairedDeviceKeyProvider(
        [pairedKeys](const std::string& deviceID) { return pairedKeys->publicKey(deviceID); });
    return clients;
}

std::optional<BonjourAdvertiser::Announcement> announcement(const ZervaConfig& config, int port) {
    // An address the server refuses leaves nothing listening, and so nothing to announce either.
    std::optional<ListenAddress> listening = ListenAddress::parse(config.bindAddress);
    if (!listening || listening->isLoopback()) return std::nullopt;
    BonjourAdvertiser::Announcement announced;
    if (listening->address) {
        // An address no interface holds yet: announced nowhere rather than everywhere.
        std::optional<unsigned> index = listening->interfaceIndex();
        if (!index) return std::nullopt;
        announced.interfaceIndex = static_cast<int>(*index);
        announced.host = listening->address->to_string();
    }
    announced.pylonID = config.pylonID;
    announced.machineName = config.machineName;
    announced.port = port;
    announced.allowLANNoAuth = config.allowLANNoAuth;
    announced.enabledAgentCount = static_cast<int>(std::count_if(
        config.agents.begin(), config.agents.end(), [](const AgentProfile& a) { return a.enabled; }));
    return announced;
}

} // namespace zerva::GatewayProcess
