#pragma once
// The window's NodeLink: a node that already runs (found through its control
// socket, SocketLink) when one answers, else a node in this process
// (ServiceBridge). It passes every operation to the link it holds and every
// signal of that link up as its own, so the window never learns which one it
// has. The in-process node also starts when the attached node has stopped and
// the person asks for one here (startHere).
//
// GUI thread only.
#include <QStringList>
#include <functional>
#include <memory>

#include "node_link.h"

namespace vex::gui {

class AttachingLink : public NodeLink {
    Q_OBJECT
public:
    using LocalFactory = std::function<std::unique_ptr<NodeLink>()>;

    // sockets: the control sockets to try, in order; none means the node
    // always runs here. makeLocal builds the in-process link (unstarted).
    AttachingLink(QStringList sockets, QString windowSettingsFile, LocalFactory makeLocal, QObject* parent = nullptr);
    ~AttachingLink() override;

    // The control sockets a window tries: the user's node, then the system service's.
    static QStringList defaultSockets();

    // Replaces the link to a stopped node with a node in this process.
    void startHere() override;

    void start() override;
    void refresh() override { _link->refresh(); }
    void setViewsWanted(bool wanted) override { _link->setViewsWanted(wanted); }

    void init(Completion c = {}) override { _link->init(std::move(c)); }
    void toggleServer(Completion c = {}) override { _link->toggleServer(std::move(c)); }
    void completeOnboarding(const QString& folder, bool localOnly, Completion c = {}) override {
        _link->completeOnboarding(folder, localOnly, std::move(c));
    }
    void resetOnboarding(Completion c = {}) override { _link->resetOnboarding(std::move(c)); }
    void shutdownGracefully() override { _link->shutdownGracefully(); }

    void issuePairingCode(Completion c = {}) override { _link->issuePairingCode(std::move(c)); }
    void clearExpiredPairCode() override { _link->clearExpiredPairCode(); }
    void clearPairingAfterOnboarding() override { _link->clearPairingAfterOnboarding(); }
    void approvePairRequest(const QString& id, Completion c = {}) override { _link->approvePairRequest(id, std::move(c)); }
    void denyPairRequest(const QString& id, Completion c = {}) override { _link->denyPairRequest(id, std::move(c)); }

    void revokePeer(const QString& id, bool wipe, Completion c = {}) override { _link->revokePeer(id, wipe, std::move(c)); }
    void listAudit(QObject* context, std::function<void(std::vector<AuditEntry>)> done) override {
        _link->listAudit(context, std::move(done));
    }
    void listStoredBlobs(QObject* context, std::function<void(std::vector<StoredBlobMetadata>)> done) override {
        _link->listStoredBlobs(context, std::move(done));
    }
    void requestDefaultStoragePath() override { _link->requestDefaultStoragePath(); }

    void updatePort(int port, Completion c = {}) override { _link->updatePort(port, std::move(c)); }
    void updateStoragePath(const QString& folder, Completion c = {}) override {
        _link->updateStoragePath(folder, std::move(c));
    }
    void setLocalOnly(bool value, Completion c = {}) override { _link->setLocalOnly(value, std::move(c)); }
    void setPairingPin(const QString& pin, Completion c = {}) override { _link->setPairingPin(pin, std::move(c)); }
    void disablePairingPin(Completion c = {}) override { _link->disablePairingPin(std::move(c)); }
    void setOpenPairing(bool value, Completion c = {}) override { _link->setOpenPairing(value, std::move(c)); }
    void setMinimizeToTray(bool value, Completion c = {}) override { _link->setMinimizeToTray(value, std::move(c)); }
    void checkBlobStore(const BlobBackendSettings& settings, const QString& secret, Completion c) override {
        _link->checkBlobStore(settings, secret, std::move(c));
    }
    void saveBlobStore(const BlobBackendSettings& settings, const QString& secret, Completion c = {}) override {
        _link->saveBlobStore(settings, secret, std::move(c));
    }
    void exportKeys(const QString& file, const QString& passphrase, Completion c) override {
        _link->exportKeys(file, passphrase, std::move(c));
    }
    void importKeys(const QString& file, const QString& passphrase, Completion c) override {
        _link->importKeys(file, passphrase, std::move(c));
    }
    void recoverFolder(std::function<void(const QString&)> reported, Completion c) override {
        _link->recoverFolder(std::move(reported), std::move(c));
    }

private:
    void _hold(std::unique_ptr<NodeLink> link);

    LocalFactory _makeLocal;
    std::unique_ptr<NodeLink> _link;
    bool _socketLink = false;  // the link held is the one to a node of another process
    bool _started = false;
};

}  // namespace vex::gui
