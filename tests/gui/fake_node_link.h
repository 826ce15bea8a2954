#pragma once
// A NodeLink with no node behind it: it records the operations asked of it
// and lets the test answer them (views, events, failures). The window cannot
// tell it from the in-process link; that is the point.
#include <QStringList>
#include <map>

#include "node_link.h"

namespace vex::gui::test {

// No Q_OBJECT: it adds no signals, and the tests' headers are not run through moc.
class FakeNodeLink : public NodeLink {
public:
    using NodeLink::NodeLink;

    QStringList calls;                          // "updatePort 7346", "toggleServer", ...
    std::map<QString, Completion> completions;  // the last completion of each operation
    bool viewsWanted = true;
    QString lastSecret;  // the secret key of the last blob store operation (never in calls)
    int refreshes = 0;

    // Ends the last call of an operation that was given a completion.
    void answer(const QString& operation, const std::optional<QString>& error = std::nullopt) {
        auto it = completions.find(operation);
        if (it == completions.end() || !it->second.done) return;
        if (it->second.context) it->second.done(error);
        completions.erase(it);
    }

    void start() override { calls << "start"; }
    void refresh() override { ++refreshes; }
    void setViewsWanted(bool wanted) override { viewsWanted = wanted; }

    void init(Completion c = {}) override { _record("init", {}, std::move(c)); }
    void toggleServer(Completion c = {}) override { _record("toggleServer", {}, std::move(c)); }
    void completeOnboarding(const QString& folder, bool localOnly, Completion c = {}) override {
        _record("completeOnboarding", folder + (localOnly ? " local" : " relay"), std::move(c));
    }
    void resetOnboarding(Completion c = {}) override { _record("resetOnboarding", {}, std::move(c)); }
    void shutdownGracefully() override { calls << "shutdownGracefully"; }
    void issuePairingCode(Completion c = {}) override { _record("issuePairingCode", {}, std::move(c)); }
    void clearExpiredPairCode() override { calls << "clearExpiredPairCode"; }
    void clearPairingAfterOnboarding() override { calls << "clearPairingAfterOnboarding"; }
    void approvePairRequest(const QString& id, Completion c = {}) override {
        _record("approvePairRequest", id, std::move(c));
    }
    void denyPairRequest(const QString& id, Completion c = {}) override { _record("denyPairRequest", id, std::move(c)); }
    void revokePeer(const QString& id, bool wipe, Completion c = {}) override {
        _record("revokePeer", id + (wipe ? " wipe" : ""), std::move(c));
    }
    void listAudit(QObject*, std::function<void(std::vector<AuditEntry>)>) override { calls << "listAudit"; }
    void listStoredBlobs(QObject*, std::function<void(std::vector<StoredBlobMetadata>)>) override {
        calls << "listStoredBlobs";
    }
    void requestDefaultStoragePath() override { calls << "requestDefaultStoragePath"; }
    void updatePort(int port, Completion c = {}) override { _record("updatePort", QString::number(port), std::move(c)); }
    void updateStoragePath(const QString& folder, Completion c = {}) override {
        _record("updateStoragePath", folder, std::move(c));
    }
    void setLocalOnly(bool v, Completion c = {}) override { _record("setLocalOnly", v ? "1" : "0", std::move(c)); }
    void setPairingPin(const QString& pin, Completion c = {}) override { _record("setPairingPin", pin, std::move(c)); }
    void disablePairingPin(Completion c = {}) override { _record("disablePairingPin", {}, std::move(c)); }
    void setOpenPairing(bool v, Completion c = {}) override { _record("setOpenPairing", v ? "1" : "0", std::move(c)); }
    void setMinimizeToTray(bool v, Completion c = {}) override {
        _record("setMinimizeToTray", v ? "1" : "0", std::move(c));
    }

    // "saveBlobStore s3 http://host:port bucket path key-id", "checkBlobStore local".
    void checkBlobStore(const BlobBackendSettings& s, const QString& secret, Completion c) override {
        lastSecret = secret;
        _record("checkBlobStore", _describe(s), std::move(c));
    }
    void saveBlobStore(const BlobBackendSettings& s, const QString& secret, Completion c = {}) override {
        lastSecret = secret;
        _record("saveBlobStore", _describe(s), std::move(c));
    }

    // "exportKeys FILE", "importKeys FILE", "recoverFolder"; the passphrase in lastSecret.
    void exportKeys(const QString& file, const QString& passphrase, Completion c) override {
        lastSecret = passphrase;
        _record("exportKeys", file, std::move(c));
    }
    void importKeys(const QString& file, const QString& passphrase, Completion c) override {
        lastSecret = passphrase;
        _record("importKeys", file, std::move(c));
    }
    void recoverFolder(std::function<void(const QString&)> reported, Completion c) override {
        recoveryReported = std::move(reported);
        _record("recoverFolder", {}, std::move(c));
    }
    std::function<void(const QString&)> recoveryReported;

private:
    static QString _describe(const BlobBackendSettings& s) {
        if (!s.isS3()) return QString::fromStdString(s.kind);
        return QStringList{"s3", QString::fromStdString(s.endpoint), QString::fromStdString(s.region),
                           QString::fromStdString(s.bucket), s.pathStyle ? "path" : "vhost",
                           QString::fromStdString(s.accessKeyId)}
            .join(' ');
    }
    void _record(const QString& op, const QString& args, Completion c) {
        calls << (args.isEmpty() ? op : op + " " + args);
        if (c.done) completions[op] = std::move(c);
    }
};

}  // namespace vex::gui::test
