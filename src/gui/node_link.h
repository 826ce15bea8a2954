#pragma once
// What the window knows of a storage node and how it drives it: typed
// operations, a snapshot of everything the screens show (NodeView), and the
// node's events as typed signals. ServiceBridge runs the node inside this
// process; a link over the node's control socket can stand in its place, and
// nothing above this interface can tell which one it has.
//
// Threading: GUI thread only. Every operation returns at once and never
// waits for the node; what follows arrives later on the GUI thread.
//
// Completion: an operation given a Completion calls its done once, without
// an error on success or with the failure as a person reads it ("порт 7346
// занят другой программой": Russian where the cause is known, never a class
// name or a source location), and not at all once its context is gone. A
// failure of an operation given no Completion arrives as callFailed instead:
// no failure is only written to a log.
//
// Snapshots: viewChanged after each operation, after refresh(), and after
// the node's events, merged to at most one per kViewIntervalMs while events
// keep coming (never on a timer of its own). While views are not wanted
// (setViewsWanted(false): the window is hidden) stored and deleted blobs
// cause none; phase, server, pairing and device events still do, and wanting
// views again brings a fresh one. serviceChanged follows the view that shows
// a batch of events: lists read by query (audit, blobs) may be read again.
//
// Events: one signal per NodeEvent, in the order the node posted them, each
// before the view that shows its effect.
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "models/records.h"
#include "ui/node_view.h"

namespace vex::gui {

class NodeLink : public QObject {
    Q_OBJECT
public:
    static constexpr int kViewIntervalMs = 100;

    struct Completion {
        QPointer<QObject> context;
        std::function<void(const std::optional<QString>& error)> done;
    };

    using QObject::QObject;

    // Connects and runs init; views and events follow.
    virtual void start() = 0;
    virtual void refresh() = 0;
    virtual void setViewsWanted(bool wanted) = 0;

    // Node lifecycle (the service's operations of the same names).
    virtual void init(Completion completion = {}) = 0;
    virtual void toggleServer(Completion completion = {}) = 0;
    virtual void completeOnboarding(const QString& folder, bool localOnly, Completion completion = {}) = 0;
    virtual void resetOnboarding(Completion completion = {}) = 0;
    // Stops the node and closes (encrypts) its database; shutdownFinished follows.
    virtual void shutdownGracefully() = 0;

    // Pairing. A new code is in the view that comes before pairingCodeIssued.
    virtual void issuePairingCode(Completion completion = {}) = 0;
    virtual void clearExpiredPairCode() = 0;
    virtual void clearPairingAfterOnboarding() = 0;
    // Refused ("запрос уже не действует...") when the request is no longer pending.
    virtual void approvePairRequest(const QString& requestId, Completion completion = {}) = 0;
    virtual void denyPairRequest(const QString& requestId, Completion completion = {}) = 0;

    // Devices and data. Revoking a device that is no longer paired is refused.
    virtual void revokePeer(const QString& userUuid, bool wipe, Completion completion = {}) = 0;
    // Queries answered through done in context (nothing once it is gone); a
    // failure arrives as callFailed.
    virtual void listAudit(QObject* context, std::function<void(std::vector<AuditEntry>)> done) = 0;
    virtual void listStoredBlobs(QObject* context, std::function<void(std::vector<StoredBlobMetadata>)> done) = 0;
    // defaultStoragePathReady follows.
    virtual void requestDefaultStoragePath() = 0;

    // Settings. A port another program holds is refused with nothing changed.
    virtual void updatePort(int port, Completion completion = {}) = 0;
    virtual void updateStoragePath(const QString& folder, Completion completion = {}) = 0;
    virtual void setLocalOnly(bool value, Completion completion = {}) = 0;
    virtual void setPairingPin(const QString& pin, Completion completion = {}) = 0;
    virtual void disablePairingPin(Completion completion = {}) = 0;
    virtual void setOpenPairing(bool value, Completion completion = {}) = 0;
    virtual void setMinimizeToTray(bool value, Completion completion = {}) = 0;

    // Where the blobs live. secretKey goes only to the keychain (empty keeps
    // the saved one) and is never logged. checkBlobStore writes, reads and
    // deletes one object with these settings and changes nothing; done
    // without an error means the store works. saveBlobStore is refused, with
    // the pointer to migrate-blobs, while the current store holds blobs.
    virtual void checkBlobStore(const BlobBackendSettings& settings, const QString& secretKey,
                                Completion completion) = 0;
    virtual void saveBlobStore(const BlobBackendSettings& settings, const QString& secretKey,
                               Completion completion = {}) = 0;

    // The folder's keys. exportKeys writes a backup of the node's keys to
    // file, sealed with the passphrase. importKeys and recoverFolder answer
    // the error screen of a folder whose keys are missing (view's
    // keysUnavailable) and start the node again; recoverFolder hands its
    // report in words to reported before done. A node that runs outside this
    // window refuses all three (its keys are handled where it runs).
    virtual void exportKeys(const QString& file, const QString& passphrase, Completion completion) = 0;
    virtual void importKeys(const QString& file, const QString& passphrase, Completion completion) = 0;
    virtual void recoverFolder(std::function<void(const QString& report)> reported, Completion completion) = 0;

signals:
    void viewChanged(const vex::gui::NodeView& view);
    void serviceChanged();
    // operation: the operation's name ("toggleServer"); message as in a Completion.
    void callFailed(const QString& operation, const QString& message);
    void pairingCodeIssued();
    void defaultStoragePathReady(const QString& path);
    void shutdownFinished(bool ok, const QString& error);

    // The node's events (NodeEvent), with their payloads.
    void phaseChanged(vex::StorageUiPhase phase);
    void pairRequestCreated(const QString& requestId, const QString& nodeId, const QString& name);
    void devicePaired(const QString& userUuid, const QString& name);
    void deviceRevoked(const QString& userUuid, bool wiped);
    void blobStored(const QString& userUuid, const QString& hash, qint64 size);
    void blobDeleted(const QString& userUuid, const QString& hash);
    void relayConnectionChanged(bool connected);
    void discoveryChanged(bool registered, const QString& error);
    void serverStarted(int port);
    void serverStopped();
    // A setting, the active code or a decision on a request changed.
    void stateChanged();
};

}  // namespace vex::gui
