#pragma once
// A DNS-SD platform that only records what it is asked, so that tests never
// announce anything on a real network. refuse makes prepare fail.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/dns_sd_platform.h"
#include "net/ryx_mdns_advertiser.h"

namespace vex::test {

struct FakeDnsSdLog {
    std::vector<std::string> calls;  // "create storage-app", "prepare", "start", "stop"
    std::vector<DnsSdServiceDescription> descriptions;
    bool refuse = false;
    std::function<void(const std::string&)> onCall;  // sees each call as it is made
    void record(std::string call) {
        calls.push_back(call);
        if (onCall) onCall(call);
    }
};

class FakeDnsSdPlatform : public DnsSdPlatform {
public:
    explicit FakeDnsSdPlatform(std::shared_ptr<FakeDnsSdLog> log) : _log(std::move(log)) {}

    std::unique_ptr<DnsSdAnnouncement> createAnnouncement(DnsSdServiceDescription d) override {
        _log->record("create " + d.instanceName);
        _log->descriptions.push_back(std::move(d));
        return std::make_unique<Announcement>(_log);
    }

private:
    struct Announcement : DnsSdAnnouncement {
        explicit Announcement(std::shared_ptr<FakeDnsSdLog> log) : log(std::move(log)) {}
        Task<void> prepare() override {
            log->record("prepare");
            if (log->refuse) throw std::runtime_error("Daemon not running");
            co_return;
        }
        Task<void> start() override {
            log->record("start");
            co_return;
        }
        Task<void> stop() override {
            log->record("stop");
            co_return;
        }
        std::shared_ptr<FakeDnsSdLog> log;
    };
    std::shared_ptr<FakeDnsSdLog> _log;
};

// Every node built while this lives announces into the returned log.
class ScopedFakeDnsSd {
public:
    ScopedFakeDnsSd() : log(std::make_shared<FakeDnsSdLog>()) {
        RyxMdnsAdvertiser::setPlatformFactory(
            [log = log](asio::any_io_executor) { return std::make_unique<FakeDnsSdPlatform>(log); });
    }
    ~ScopedFakeDnsSd() { RyxMdnsAdvertiser::setPlatformFactory({}); }
    ScopedFakeDnsSd(const ScopedFakeDnsSd&) = delete;
    ScopedFakeDnsSd& operator=(const ScopedFakeDnsSd&) = delete;

    std::shared_ptr<FakeDnsSdLog> log;
};

}  // namespace vex::test
