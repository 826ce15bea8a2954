#pragma once
// The one door between the GUI thread and the node. The node loop runs on a
// thread of its own and owns the StorageService; every call here only posts
// work onto that loop and returns at once. Results, failures (as the error's
// text form) and fresh views come back as signals emitted on the GUI thread.
// A fresh NodeView is taken on the loop after every service event, after
// every call and on refresh(); bursts of events are coalesced into one.
// Nothing here waits for the loop, except the destructor, which stops it.
//
// Create, connect, then start() on the GUI thread.
#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "models/records.h"

#include "ui/node_view.h"

namespace boost::asio {
template <typename T, typename Executor>
class awaitable;
class any_io_executor;
}  // namespace boost::asio

namespace vex {
class StorageService;
}

namespace vex::gui {

class ServiceBridge : public QObject {
    Q_OBJECT
public:
    // settingsFile: the preferences file; empty means the user's default one.
    explicit ServiceBridge(std::filesystem::path settingsFile = {}, QObject* parent = nullptr);
    // Stops the loop and joins its thread; a node still running is disposed
    // there first (its shutdown is started, not awaited).
    ~ServiceBridge() override;

    // Starts the loop thread, builds the service there, reads the addresses and runs init.
    void start();

    void init();
    void toggleServer();
    void completeOnboarding(const QString& folder, bool localOnly);
    void issuePairingCode();
    void clearExpiredPairCode();
    void clearPairingAfterOnboarding();
    void approvePairRequest(const QString& requestId);
    void denyPairRequest(const QString& requestId);
    void requestDefaultStoragePath();
    void refresh();
    // Revokes the device (and deletes what it stores when wipe is set); a fresh view follows.
    void revokePeer(const QString& userUuid, bool wipe);

    // Queries answered on the GUI thread through done, in the receiver's
    // context: nothing arrives once the receiver is gone. A failure arrives
    // as callFailed and done is not called.
    void listAudit(QObject* receiver, std::function<void(std::vector<AuditEntry>)> done);
    void listStoredBlobs(QObject* receiver, std::function<void(std::vector<StoredBlobMetadata>)> done);

    // Runs an asynchronous service operation; done(error) follows on the GUI
    // thread in the receiver's context, without an error on success, then a
    // fresh view. For the settings changes.
    using AsyncJob = std::function<boost::asio::awaitable<void, boost::asio::any_io_executor>(StorageService&)>;
    void call(const QString& name, AsyncJob job, QObject* receiver,
              std::function<void(const std::optional<QString>& error)> done);
    // Stops the node and closes (encrypts) its database; shutdownFinished follows.
    void shutdownGracefully();

    // Runs job on the node loop with the service; a thrown error arrives as
    // callFailed(name, text). For calls without a method above, and for tests.
    void post(const QString& name, std::function<void(StorageService&)> job);

signals:
    void viewChanged(const vex::gui::NodeView& view);
    void callFailed(const QString& operation, const QString& message);
    void pairingCodeIssued();
    void defaultStoragePathReady(const QString& path);
    void shutdownFinished(bool ok, const QString& error);
    // The service reported a change (a phone stored, paired, revoked, a
    // setting changed...): lists shown from queries should be read again.
    // Coalesced like the views; always after the view that shows the change.
    void serviceChanged();

private:
    struct Loop;
    // These run on the loop thread.
    void _scheduleRefresh();
    void _emitView();
    void _fail(const QString& name, const std::string& text);
    // Post a read that sends no view afterwards (a view would ask for the read again).
    void _query(std::function<void(StorageService&)> job);
    // Post a synchronous call, or spawn an asynchronous one, and send a fresh view afterwards.
    void _run(const QString& name, std::function<void(StorageService&)> job);
    void _spawn(const QString& name, std::function<boost::asio::awaitable<void, boost::asio::any_io_executor>(StorageService&)> make,
                std::function<void(std::exception_ptr)> after = {});

    std::unique_ptr<Loop> _loop;
};

}  // namespace vex::gui
