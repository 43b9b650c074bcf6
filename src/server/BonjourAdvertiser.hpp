#pragma once
// Announces the running gateway by DNS-SD over mDNS (service "_zerva._tcp." in "local.") through the Avahi
// daemon, with a TXT record of its id, name, port, authentication mode, enabled agent count and LAN address.
//
// Threads: all Avahi work runs on the advertiser's own thread; start() and stop() may be called from any
// thread and are carried out there in call order. Callbacks run on that thread with no lock held and may
// call start() or stop(). Where no Avahi daemon (or no system bus) is reachable, the failure is reported
// through lastErrorCode(), a warning log line and onPublishStateChange(false, code). The advertiser keeps
// trying: a daemon that starts later, or restarts, gets the service published again (reported (true, none)).
#include "core/models/PylonLogEntry.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zerva {

class BonjourAdvertiser {
public:
    static constexpr std::string_view kServiceType = "_zerva._tcp.";
    static constexpr std::string_view kDomain = "local.";

    // The announced facts, taken from the configuration document by the embedder.
    struct Announcement {
        std::string pylonID;     // UUID; announced upper-case
        std::string machineName; // the service name
        int port = 18787;
        bool allowLANNoAuth = false;
        int enabledAgentCount = 0;
        // The one network interface to announce on (the gateway listens on one address only) and that
        // address as the TXT record's host; none: every interface and the preferred LAN address.
        std::optional<int> interfaceIndex;
        std::optional<std::string> host;
    };

    using PublishStateCallback = std::function<void(bool published, std::optional<int> errorCode)>;

    BonjourAdvertiser();
    // Withdraws the service and stops the thread; no callback runs during or after destruction.
    ~BonjourAdvertiser();
    BonjourAdvertiser(const BonjourAdvertiser&) = delete;
    BonjourAdvertiser& operator=(const BonjourAdvertiser&) = delete;

    // Withdraws any previous service (reporting (false, none)), then publishes with `portOverride` when it
    // is above 0, else the announcement's port. The TXT record is a snapshot taken now.
    void start(Announcement announcement, std::optional<int> portOverride = std::nullopt);
    // Withdraws the service; reports (false, none) even when nothing was published.
    void stop();

    bool isPublishing() const;
    std::optional<int> lastErrorCode() const; // an Avahi error code (negative)

    void setOnLog(LogCallback callback);
    void setOnPublishStateChange(PublishStateCallback callback);

    // The TXT record for `announcement` on `port` with `host` as the LAN address.
    static std::map<std::string, std::string> txtRecord(const Announcement& announcement, int port,
                                                        const std::string& host);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace zerva
