#pragma once
// The NodeLink of a window in front of a node that runs in another process
// (the user unit, the system service, a node started by hand): everything
// goes over the node's control socket. One connection streams the node's
// events ("watch") and tells whether the node is there; a second carries
// commands and the "view" snapshots. GUI thread only; nothing blocks, and
// while nothing happens nothing runs.
//
// Attaching: start() tries the paths in order. The first whose node answers
// "watch" is the one shown (reach attached). A socket that refuses this user
// gives views with reach denied and the group to join; init() tries again.
// When no path has a node at the first try, noNodeFound follows and the
// views stay empty.
//
// A node that goes away after attaching (its event stream ends) gives a view
// with reach stopped and the last snapshot; the link tries the paths again
// every kRetryMs and attaches by itself when a node answers.
//
// What belongs to the window stays here: minimise to tray is kept in the
// window's own preferences. What a running node does not change from outside
// (its folder, the setup) is refused with the reason.
#include <QStringList>
#include <QTimer>
#include <memory>
#include <optional>

#include "node_link.h"

namespace vex::gui {

class ControlChannel;
struct ControlAnswer;

class SocketLink : public NodeLink {
    Q_OBJECT
public:
    static constexpr int kRetryMs = 1000;

    // paths: the control sockets to try, in order. windowSettingsFile: where
    // the window's own preferences live (empty: the user's default).
    explicit SocketLink(QStringList paths, QString windowSettingsFile = {}, QObject* parent = nullptr);
    ~SocketLink() override;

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
    // The check needs nothing of the node: it runs in this process, on a
    // thread of its own, with the secret typed in the window. Saving is
    // refused: the node's blob store is chosen when it starts (--blob-store).
    void checkBlobStore(const BlobBackendSettings& settings, const QString& secretKey,
                        Completion completion) override;
    void saveBlobStore(const BlobBackendSettings& settings, const QString& secretKey,
                       Completion completion = {}) override;

    void exportKeys(const QString& file, const QString& passphrase, Completion completion) override;
    void importKeys(const QString& file, const QString& passphrase, Completion completion) override;
    void recoverFolder(std::function<void(const QString& report)> reported, Completion completion) override;

    // The socket of the node shown (empty before attaching).
    QString attachedPath() const { return _attachedPath; }

signals:
    // No node answered at the first try: the window may start its own.
    void noNodeFound();

private:
    enum class State { idle, probing, attached, stopped, denied, closing };
    using Args = std::vector<std::string>;

    void _probe(int index);
    void _attached(int index, ControlChannel* watch);
    void _denied(const QString& path);
    void _lost();
    void _onEvent(const boost::json::object& event);
    // The command connection, opened again when the node closed an idle one.
    ControlChannel& _commands();
    // Sends a command; done gets its answer.
    void _call(const std::string& command, const Args& args, std::function<void(const ControlAnswer&)> done);
    // A command whose effect the next view shows: the view is asked for right
    // behind it on the same connection, so it arrives first, then the outcome.
    void _operate(const QString& name, const std::string& command, const Args& args, Completion completion,
                  std::function<void()> after = {});
    void _finish(const QString& name, const Completion& completion, const std::optional<QString>& error);
    void _refuse(const QString& name, const Completion& completion, const QString& reason);
    // At most one view per kViewIntervalMs; events since the last one follow it as serviceChanged.
    void _scheduleView(bool changed);
    void _fetchView(std::function<void()> then = {});
    void _emitView();

    QStringList _paths;
    QString _windowSettingsFile;
    bool _minimizeToTray = true;  // read from the window's preferences once, written through
    State _state = State::idle;
    bool _everAttached = false;
    QString _attachedPath;
    ControlChannel* _watch = nullptr;
    ControlChannel* _commandChannel = nullptr;
    QTimer _retry;
    QTimer _viewTimer;
    bool _viewInFlight = false;
    bool _viewAgain = false;
    bool _changeSeen = false;
    qint64 _lastViewMs = -1;
    bool _viewsWanted = true;
    NodeView _view;
};

}  // namespace vex::gui
