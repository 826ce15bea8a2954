/*
 * Runs the node's commands for a local client and returns each result as a JSON value. A static
 * table ties a command's name to its usage line, argument check and handler. run lets one command
 * through at a time, in order of arrival; _dispatch then finds the row, checks the arguments and
 * calls the handler, which asks the StorageService and shapes the reply. An ordinary refusal
 * leaves as CommandRefused, while other exceptions from the service pass up to the caller. The
 * turn state has no lock, so calls belong on one thread.
 */
#include "control/node_commands.h"

#include <algorithm>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "control/json_fields.h"
#include "control/node_event_json.h"
#include "control/snapshot_json.h"
#include "control/web_page_control.h"
#include "pairing/pairing_manager.h"
#include "services/storage_service.h"

namespace vex {
namespace json = boost::json;
namespace {

using jsonfields::optionalInt;
using jsonfields::optionalText;
using jsonfields::usageJson;

json::array textArray(const std::vector<std::string>& items) {
    json::array a;
    for (const auto& item : items) a.emplace_back(item);
    return a;
}

// _dispatch calls a handler only after its row's check has passed, so a handler whose check
// demands an argument may read a[0] without testing the size.
bool none(const std::vector<std::string>& a) { return a.empty(); }
bool one(const std::vector<std::string>& a) { return a.size() == 1; }
// A second word other than "wipe" is refused, not ignored, so the handler can take a size of 2 to
// mean wipe: {"ID","wip"} is a usage error, not a plain revoke.
bool revokeArgs(const std::vector<std::string>& a) { return a.size() == 1 || (a.size() == 2 && a[1] == "wipe"); }
bool noneOrOne(const std::vector<std::string>& a) { return a.size() <= 1; }
bool onOff(const std::vector<std::string>& a) { return a.size() == 1 && (a[0] == "on" || a[0] == "off"); }

}  // namespace

// Each command's name, usage line, argument check and handler; "watch" has
// none, since only a control connection can turn into a stream of events.
const NodeCommands::Row NodeCommands::_rows[] = {
    {"status", "status", none, [](NodeCommands& c, const Args&) -> Task<json::value> { co_return c.status(); }},
    {"pair", "pair", none, [](NodeCommands& c, const Args&) -> Task<json::value> { co_return c._pair(); }},
    {"requests", "requests", none, [](NodeCommands& c, const Args&) -> Task<json::value> { co_return c._requests(); }},
    {"approve", "approve ID", one,
     [](NodeCommands& c, const Args& a) -> Task<json::value> { co_return c._decide(a[0], true); }},
    {"deny", "deny ID", one,
     [](NodeCommands& c, const Args& a) -> Task<json::value> { co_return c._decide(a[0], false); }},
    {"peers", "peers", none, [](NodeCommands& c, const Args&) -> Task<json::value> { co_return c._peers(); }},
    {"revoke", "revoke ID [wipe]", revokeArgs,
     [](NodeCommands& c, const Args& a) -> Task<json::value> { co_return co_await c._revoke(a[0], a.size() == 2); }},
    {"pin", "pin DIGITS | pin off", one,
     [](NodeCommands& c, const Args& a) -> Task<json::value> { co_return co_await c._pin(a[0]); }},
    {"open-pairing", "open-pairing on|off", onOff,
     [](NodeCommands& c, const Args& a) -> Task<json::value> { co_return co_await c._openPairing(a[0] == "on"); }},
    {"port", "port NUMBER", one,
     [](NodeCommands& c, const Args& a) -> Task<json::value> { co_return co_await c._port(a[0]); }},
    {"local-only", "local-only on|off", onOff,
     [](NodeCommands& c, const Args& a) -> Task<json::value> { co_return co_await c._localOnly(a[0] == "on"); }},
    {"audit", "audit", none, [](NodeCommands& c, const Args&) -> Task<json::value> { co_return c._audit(); }},
    {"blobs", "blobs", none, [](NodeCommands& c, const Args&) -> Task<json::value> { co_return c._blobs(); }},
    {"stop", "stop", none, [](NodeCommands& c, const Args&) -> Task<json::value> { co_return co_await c._stop(); }},
    {"start", "start", none, [](NodeCommands& c, const Args&) -> Task<json::value> { co_return co_await c._start(); }},
    {"shutdown", "shutdown", none,
     [](NodeCommands& c, const Args&) -> Task<json::value> { co_return co_await c._shutdownNode(); }},
    {"view", "view", none, [](NodeCommands& c, const Args&) -> Task<json::value> { co_return c._view(); }},
    {"forget-expired-code", "forget-expired-code", none,
     [](NodeCommands& c, const Args&) -> Task<json::value> { co_return c._forgetExpiredCode(); }},
    {"web", "web", none,
     [](NodeCommands& c, const Args&) -> Task<json::value> { co_return c._requireWebPage().issueLoginLink(); }},
    {"web-token", "web-token", none,
     [](NodeCommands& c, const Args&) -> Task<json::value> { co_return c._requireWebPage().issueMetricsToken(); }},
    {"web-password", "web-password [off]", noneOrOne,
     [](NodeCommands& c, const Args& a) -> Task<json::value> { co_return co_await c._webPassword(a); }},
    {"watch", "watch", none, nullptr},
};

// Points into the static table, so the result stays valid; null means no such command. Names must
// match exactly, case included.
const NodeCommands::Row* NodeCommands::_find(const std::string& name) {
    for (const auto& row : _rows)
        if (name == row.name) return &row;
    return nullptr;
}

// The shutdown hook may be empty; the shutdown command is then refused.
NodeCommands::NodeCommands(StorageService& service, ShutdownHook shutdown)
    : _service(service), _shutdown(std::move(shutdown)) {}

// Three outcomes to tell apart: nullopt for an unknown name, "" when the arguments fit, the usage
// line when they don't. pin with no argument gives "pin DIGITS | pin off", pin with "12" gives "".
// Only the shape is judged here, not the value.
std::optional<std::string> NodeCommands::usageProblem(const std::string& name, const std::vector<std::string>& args) {
    const Row* command = _find(name);
    if (!command) return std::nullopt;
    return command->fits(args) ? std::string() : std::string(command->usage);
}

const std::vector<std::string>& NodeCommands::names() {
    // Built on the first call and kept, so the returned reference stays valid. "watch" is listed
    // too.
    static const std::vector<std::string> all = [] {
        std::vector<std::string> v;
        for (const auto& row : _rows) v.emplace_back(row.name);
        return v;
    }();
    return all;
}

// Turns keep a command that waits inside its handler from mixing with the next. name and args are
// references used across those waits, so the caller must keep both alive until the task ends, as a
// connection does in its coroutine frame.
Task<json::value> NodeCommands::run(const std::string& name, const std::vector<std::string>& args,
                                     Language language) {
    // A shared copy, so Release can pass on the turn without touching this.
    auto turns = _turns;
    if (turns->running) {
        // A timer set to the end of time serves as a signal: it doesn't fire by itself, and the
        // wait ends when Release cancels it.
        auto turn = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                         asio::steady_timer::time_point::max());
        turns->queue.push_back(turn);
        // Woken by cancel when the command before it ends.
        auto [ec] = co_await turn->async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }
    turns->running = true;
    // Done in a destructor so that the turn is passed on when a handler throws, too, as it does
    // for a refusal.
    struct Release {
        std::shared_ptr<Turns> turns;
        ~Release() {
            turns->running = false;
            if (turns->queue.empty()) return;
            auto next = std::move(turns->queue.front());
            turns->queue.pop_front();
            // With A running and B and C waiting, A's end cancels B's timer, but B resumes only
            // later. Were running false until then, a new command D would start at once and
            // overlap with B; as it is, D queues behind C.
            turns->running = true;  // handed straight to the next in line
            next->cancel();
        }
    } release{turns};
    // Set only once the turn is held: _start reads _language after a wait, so setting it on
    // arrival would change the language of a command still running.
    _language = language;
    co_return co_await _dispatch(name, args);
}

Task<json::value> NodeCommands::_dispatch(const std::string& name, const Args& args) {
    // The tests run from unknown name to wrong arguments to a row without a handler, which is
    // where watch ends up when asked for through run.
    const Row* row = _find(name);
    if (!row) throw CommandRefused(translatable("Неизвестная команда: %1. Список команд: help", {name}));
    if (!row->fits(args)) throw CommandRefused(translatable("Использование: %1", {std::string(row->usage)}));
    if (!row->run) throw CommandRefused(translatable("Команда watch доступна только через управляющий сокет."));
    co_return co_await row->run(*this, args);
}

json::value NodeCommands::_forgetExpiredCode() {
    _service.clearExpiredPairCode();
    return json::object{};
}

WebPageControl& NodeCommands::_requireWebPage() const {
    // For commands that can't do without the page. status and view don't come here; they report a
    // default WebPageStatus instead.
    if (!_webPage) throw CommandRefused(translatable("Веб-страницы у этого узла нет."));
    return *_webPage;
}

// The client asks for the password and sends it as the argument.
Task<json::value> NodeCommands::_webPassword(const Args& args) {
    WebPageControl& page = _requireWebPage();
    if (args.empty()) throw CommandRefused(translatable("Пароль задаётся командой vex-storage-node web-password."));
    // "off" is passed on as nullopt and other text as it is, so "off" can't be chosen as a
    // password.
    std::optional<std::string> password;
    if (args[0] != "off") password = args[0];
    co_return co_await page.changePassword(std::move(password));
}

Task<json::value> NodeCommands::_shutdownNode() {
    if (!_shutdown) throw CommandRefused(translatable("Остановить хранилище отсюда нельзя."));
    // The reply is made only after the hook has finished, and the turn is held until then. The
    // connection stays busy meanwhile, so ControlServer::close() leaves it open for this answer.
    co_await _shutdown();
    co_return json::object{{"stopped", true}};
}

// {"phase","error_message","unavailable_port":n|null,"server_running","port","storage_root","fingerprint","storage_pubkey",
//  "lan_addresses":[..],"mdns_active","relay_active","relay_connected","relay_last_heard":n|null,
//  "relay_problem":text|null,"discovery_registered",
//  "discovery_active","pairing_open","pairing_pin_enabled","local_only","peers":N,"pending_requests":N,
//  "usage":{"bytes","files"},"blob_store":{"kind","bucket","endpoint"},"blob_store_problem":text|null,
//  "web":{web_page_control.h}}
json::value NodeCommands::status() const {
    // One snapshot supplies most fields, so those describe the same moment; the addresses and the
    // web status are asked for separately.
    const StorageSnapshot s = _service.snapshot(_language);
    json::object o;
    o["phase"] = phaseName(s.phase);
    o["error_message"] = optionalText(s.errorMessage);
    o["unavailable_port"] = s.unavailablePort ? json::value(*s.unavailablePort) : json::value(nullptr);
    o["server_running"] = s.serverRunning;
    o["port"] = s.port;
    o["storage_root"] = s.root;
    o["fingerprint"] = optionalText(s.fingerprint);
    o["storage_pubkey"] = optionalText(s.storagePubkey);
    o["lan_addresses"] = textArray(StorageService::localAddresses());
    o["mdns_active"] = s.mdnsActive;
    o["relay_active"] = s.relayActive;
    o["relay_connected"] = s.relayConnected;
    o["relay_last_heard"] = optionalInt(s.relayLastHeard);
    o["relay_problem"] = optionalText(s.relayProblem);
    o["discovery_registered"] = s.discoveryRegistered;
    o["discovery_active"] = s.discoveryActive;
    o["pairing_open"] = s.pairingOpen;
    o["pairing_pin_enabled"] = s.pairingPinEnabled;
    o["local_only"] = s.settings.localOnly;
    o["peers"] = s.peers.size();
    o["pending_requests"] = s.pendingRequests.size();
    o["usage"] = usageJson(s.usage);
    const BlobBackendSettings& backend = s.settings.blobBackend;
    // For a store other than S3 both fields are "", even if the settings hold values; the keys
    // stay in place.
    o["blob_store"] = json::object{{"kind", backend.kind}, {"bucket", backend.isS3() ? backend.bucket : ""},
                                   {"endpoint", backend.isS3() ? backend.endpoint : ""}};
    o["blob_store_problem"] = optionalText(s.blobStoreProblem);
    o["web"] = webPageStatusJson(_webPage ? _webPage->webStatus(_language) : WebPageStatus{});
    return o;
}

// {"code","expires_at","payload":text,"manual_payload":text,"lan_addresses":[..]}; payload is
// the exact text the QR encodes (with the QR secret), manual_payload the same without it.
json::value NodeCommands::_pair() {
    // Tested before a code is issued, so a refusal leaves no new code behind.
    if (!_service.hasNode() || !_service.serverRunning())
        throw CommandRefused(translatable("Сервер остановлен. Запустите его командой start."));
    // Must come before the payloads: pairingPayloadJson isn't handed the code, so it depends on
    // what the service holds by then.
    const PairCode code = _service.issuePairingCode();
    const auto addresses = StorageService::localAddresses();
    json::object o;
    o["code"] = code.code;
    o["expires_at"] = code.expiresAt;
    o["payload"] = optionalText(_service.pairingPayloadJson(addresses, true));
    o["manual_payload"] = optionalText(_service.pairingPayloadJson(addresses, false));
    o["lan_addresses"] = textArray(addresses);
    return o;
}

// {"requests":[{snapshot_json.h pendingRequestJson}]}, newest first.
json::value NodeCommands::_requests() const {
    json::array list;
    for (const auto& r : _service.pendingPairRequests()) list.push_back(pendingRequestJson(r));
    return json::object{{"requests", std::move(list)}};
}

// {"request_id","decision":"approved"|"denied"}
json::value NodeCommands::_decide(const std::string& requestId, bool approve) {
    // Only PairRequestGone is turned into a refusal here. Other exceptions go up unchanged, and
    // the connection reports them as failures unless they are CommandRefused themselves.
    try {
        if (approve)
            _service.approvePairRequest(requestId);
        else
            _service.denyPairRequest(requestId);
    } catch (const PairRequestGone&) {
        throw CommandRefused(translatable("Запрос не найден: %1", {requestId}));
    }
    return json::object{{"request_id", requestId}, {"decision", approve ? "approved" : "denied"}};
}

// {"peers":[{snapshot_json.h peerSummaryJson}]}
json::value NodeCommands::_peers() const {
    json::array list;
    for (const auto& peer : _service.snapshot().peers) list.push_back(peerSummaryJson(peer));
    return json::object{{"peers", std::move(list)}};
}

// {"user_id","wiped":bool}
Task<json::value> NodeCommands::_revoke(const std::string& userUuid, bool wipe) {
    // Looked up first, so an unknown ID is refused and revokePeer isn't called. The ID must match
    // in full.
    const auto peers = _service.listPeers();
    const bool known = std::any_of(peers.begin(), peers.end(), [&](const Peer& p) { return p.userUuid == userUuid; });
    if (!known) throw CommandRefused(translatable("Устройство не найдено: %1", {userUuid}));
    co_await _service.revokePeer(userUuid, wipe);
    co_return json::object{{"user_id", userUuid}, {"wiped", wipe}};
}

// {"pin_enabled":bool}; the PIN itself is never echoed.
Task<json::value> NodeCommands::_pin(const std::string& value) {
    // Text other than "off" goes to setPairingPin as it came, so whether it makes a proper PIN is
    // for the service to say.
    if (value == "off") {
        co_await _service.disablePairingPin();
        co_return json::object{{"pin_enabled", false}};
    }
    co_await _service.setPairingPin(value);
    co_return json::object{{"pin_enabled", true}};
}

// {"open_pairing":bool}
Task<json::value> NodeCommands::_openPairing(bool on) {
    co_await _service.setOpenPairing(on);
    // Repeats the value asked for, and is reached only if the service call didn't throw;
    // _localOnly works the same way.
    co_return json::object{{"open_pairing", on}};
}

// {"port":n}. The range and a port another program holds are the service's refusals.
Task<json::value> NodeCommands::_port(const std::string& value) {
    int port = 0;
    // The number must use up the whole text: "8080" gives 8080, while "80a", "", " 80" and
    // "99999999999" (too big for an int) get the usage line. "-1" parses and is left to the
    // service.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec != std::errc() || end != value.data() + value.size()) throw CommandRefused(translatable(
        "Использование: port NUMBER"));
    co_await _service.updatePort(port);
    co_return json::object{{"port", port}};
}

// {"local_only":bool}
Task<json::value> NodeCommands::_localOnly(bool on) {
    co_await _service.setLocalOnly(on);
    co_return json::object{{"local_only", on}};
}

// {"snapshot":{snapshot_json.h},"lan_addresses":[..],"payload":text|null,"manual_payload":text|null,
//  "web":{web_page_control.h}}:
// everything a window shows, payloads only while a pairing code is active.
json::value NodeCommands::_view() const {
    const StorageSnapshot s = _service.snapshot(_language);
    const auto addresses = StorageService::localAddresses();
    json::object o;
    o["snapshot"] = snapshotJson(s);
    o["lan_addresses"] = textArray(addresses);
    // Unlike _pair this issues no code; it shows the one already active, and without one both
    // payloads are null.
    o["payload"] = s.activePairCode ? optionalText(_service.pairingPayloadJson(addresses, true)) : nullptr;
    o["manual_payload"] = s.activePairCode ? optionalText(_service.pairingPayloadJson(addresses, false)) : nullptr;
    o["web"] = webPageStatusJson(_webPage ? _webPage->webStatus(_language) : WebPageStatus{});
    return o;
}

// {"entries":[{snapshot_json.h auditEntryJson}]}
json::value NodeCommands::_audit() const {
    json::array list;
    for (const auto& e : _service.listAudit()) list.push_back(auditEntryJson(e));
    return json::object{{"entries", std::move(list)}};
}

// {"blobs":[{snapshot_json.h storedBlobJson}],"usage":{"bytes","files"}}
json::value NodeCommands::_blobs() const {
    json::array list;
    for (const auto& b : _service.listStoredBlobs()) list.push_back(storedBlobJson(b));
    // The total is the service's own figure, not a sum over the blobs listed.
    return json::object{{"blobs", std::move(list)}, {"usage", usageJson(_service.globalUsage())}};
}

// {"changed":bool} — false when the server was already stopped.
Task<json::value> NodeCommands::_stop() {
    // toggleServer serves both stop and start, so this test decides which one the call means;
    // without it, stop on a stopped server would make the very call that start makes.
    if (!_service.serverRunning()) co_return json::object{{"changed", false}};
    co_await _service.toggleServer();
    co_return json::object{{"changed", true}};
}

// {"changed":bool,"status":{status}} — changed false when it was already running.
Task<json::value> NodeCommands::_start() {
    if (_service.serverRunning()) co_return json::object{{"changed", false}, {"status", status()}};
    if (!_service.hasNode()) throw CommandRefused(translatable("Ошибка: хранилище не собрано"));
    co_await _service.toggleServer();
    // status() is taken after the toggle. changed says only that the toggle ran without throwing;
    // whether the server is up stands in server_running.
    co_return json::object{{"changed", true}, {"status", status()}};
}

}  // namespace vex
