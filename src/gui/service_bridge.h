#pragma once
// The in-process NodeLink: the storage node runs in this process, on a loop
// thread of its own that owns the StorageService. Every operation only posts
// work onto that loop; results, failures, views and the service's events come
// back as queued calls on the GUI thread (node_link.h says what each
// promises). Views are taken on the loop with StorageService::snapshot,
// which reads no more than the in-memory usage totals and a few small tables.
// Nothing here waits for the loop, except the destructor, which stops it.
//
// Create, connect, then start() on the GUI thread.
//
// Like every node, the one in this window serves the control socket when
// given a path (serveControlSocket): vex-storage-node COMMAND reaches it, and
// its "shutdown" ends the program as the tray's "Выход" does. A socket that
// cannot be bound (another node holds it) is logged and does not stop the node.
#include <filesystem>
#include <memory>
#include <string>

#include "node_link.h"

namespace boost::asio {
template <typename T, typename Executor>
class awaitable;
class any_io_executor;
}  // namespace boost::asio

namespace vex {
class StorageService;
}

namespace vex::gui {

class ServiceBridge : public NodeLink {
    Q_OBJECT
public:
    // settingsFile: the preferences file; empty means the user's default one.
    explicit ServiceBridge(std::filesystem::path settingsFile = {}, QObject* parent = nullptr);
    // Stops the loop and joins its thread; a node still running is disposed
    // there first (its shutdown is started, not awaited).
    ~ServiceBridge() override;

    // Before start: the control socket to serve (the user's, or --control-socket).
    // A window that serves one also serves the web page at the saved address.
    void serveControlSocket(std::string path) { _controlPath = std::move(path); }

    void start() override;
    void refresh() override;
    void setViewsWanted(bool wanted) override;

    void init(Completion completion = {}) override;
    void toggleServer(Completion completion = {}) override;
    void completeOnboarding(const QString& folder, bool localOnly, Completion completion = {}) override;
    void resetOnboarding(Completion completion = {}) override;
    void shutdownGracefully() override;

    void issuePairingCode(Completion completion = {}) override;
    void clearExpiredPairCode() override;
    void clearPairingAfterOnboarding() override;
    void approvePairRequest(const QString& requestId, Completion completion = {}) override;
    void denyPairRequest(const QString& requestId, Completion completion = {}) override;

    void revokePeer(const QString& userUuid, bool wipe, Completion completion = {}) override;
    void listAudit(QObject* context, std::function<void(std::vector<AuditEntry>)> done) override;
    void listStoredBlobs(QObject* context, std::function<void(std::vector<StoredBlobMetadata>)> done) override;
    void requestDefaultStoragePath() override;

    void updatePort(int port, Completion completion = {}) override;
    void updateStoragePath(const QString& folder, Completion completion = {}) override;
    void setLocalOnly(bool value, Completion completion = {}) override;
    void setPairingPin(const QString& pin, Completion completion = {}) override;
    void disablePairingPin(Completion completion = {}) override;
    void setOpenPairing(bool value, Completion completion = {}) override;
    void setMinimizeToTray(bool value, Completion completion = {}) override;
    void checkBlobStore(const BlobBackendSettings& settings, const QString& secretKey,
                        Completion completion) override;
    void saveBlobStore(const BlobBackendSettings& settings, const QString& secretKey,
                       Completion completion = {}) override;

    void exportKeys(const QString& file, const QString& passphrase, Completion completion) override;
    void importKeys(const QString& file, const QString& passphrase, Completion completion) override;
    void recoverFolder(std::function<void(const QString& report)> reported, Completion completion) override;

    // How many views have been taken on the loop (tests of the merging).
    int viewsTaken() const;

private:
    struct Loop;
    using AsyncCall = std::function<boost::asio::awaitable<void, boost::asio::any_io_executor>(StorageService&)>;
    // These run on the loop thread.
    // A view now, or at the end of the current interval when one went out lately.
    void _scheduleView(bool changed);
    void _emitView();
    // Reports an operation's end on the GUI thread: to the completion, else callFailed on failure.
    void _finish(const QString& name, const Completion& completion, std::exception_ptr error);
    // Posts a synchronous call, or spawns an asynchronous one; a view follows either way.
    void _run(const QString& name, std::function<void(StorageService&)> call, Completion completion);
    void _spawn(const QString& name, AsyncCall call, Completion completion,
                std::function<void(std::exception_ptr)> after = {});

    // On the loop: the control socket and the web page, when a control path was given.
    void _serveSurfaces();
    boost::asio::awaitable<void, boost::asio::any_io_executor> _shutdownForClient();
    std::unique_ptr<Loop> _loop;
    std::string _controlPath;
};

}  // namespace vex::gui
