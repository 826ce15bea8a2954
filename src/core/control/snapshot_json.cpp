/*
 * Writes a node snapshot and its records as JSON and reads them back, with a writer and a reader
 * for each shape. snapshotJson builds the whole object from the record writers; snapshotFromJson
 * walks the same keys through AnswerFields and fills a fresh snapshot. The key strings are the
 * only link between the two directions, so a key renamed or added on one side has to change on the
 * other too. Absent values travel as null under a key that is still present. The functions share
 * no mutable state.
 */
#include "control/snapshot_json.h"

#include <boost/json.hpp>

#include "control/answer_fields.h"
#include "control/json_fields.h"
#include "control/node_event_json.h"
#include "util/errors.h"

namespace vex {
namespace json = boost::json;
namespace {

using jsonfields::optionalInt;
using jsonfields::optionalText;
using jsonfields::usageJson;

using Fields = AnswerFields;

// {"requests":[{"route","status","count"}],"body_bytes_in","body_bytes_out"}
json::object serverTrafficJson(const ServerTraffic& t) {
    // The counters are keyed by a (route, status) pair, which cannot be a JSON object key, so each
    // entry becomes a row. A count of 3 under {"/a", 200} is written as
    // {"route":"/a","status":200,"count":3}.
    json::array requests;
    for (const auto& [key, count] : t.requests)
        requests.push_back(json::object{{"route", key.first}, {"status", key.second}, {"count", count}});
    return json::object{{"requests", std::move(requests)}, {"body_bytes_in", t.bodyBytesIn},
                        {"body_bytes_out", t.bodyBytesOut}};
}

ServerTraffic readServerTraffic(const Fields& f) {
    ServerTraffic t;
    // The identity lambda makes list hand back the rows themselves, and the pair key is rebuilt
    // from each. If two rows carry the same route and status, the later count replaces the earlier
    // one; they are not added up.
    for (const auto& row : f.list<Fields>("requests", [](const Fields& r) { return r; })) {
        t.requests[{row.text("route"), static_cast<unsigned>(row.integer("status"))}] =
            static_cast<std::uint64_t>(row.integer("count"));
    }
    t.bodyBytesIn = static_cast<std::uint64_t>(f.integer("body_bytes_in"));
    t.bodyBytesOut = static_cast<std::uint64_t>(f.integer("body_bytes_out"));
    return t;
}

// Filled by position: bytes first, then files.
UsageSums readUsage(const Fields& f) { return UsageSums{f.integer("bytes"), f.integer("files")}; }

}  // namespace

// The fields of the inner peer are lifted to the top level beside the usage and last access, so a
// reader sees one flat record with only "usage" nested.
json::object peerSummaryJson(const PeerSummary& p) {
    return json::object{{"user_id", p.peer.userUuid},
                        {"pubkey", p.peer.pubkey},
                        {"name", p.peer.name},
                        {"added_at", p.peer.addedAt},
                        {"quota_bytes", p.peer.quotaBytes},
                        {"usage", usageJson(p.usage)},
                        {"last_access", optionalInt(p.lastAccess)}};
}

// Undoes the flattening: identity and quota go back into summary.peer, while usage and last access
// stay on the summary itself.
PeerSummary peerSummaryFromJson(const AnswerFields& p) {
    PeerSummary summary;
    summary.peer.userUuid = p.text("user_id");
    summary.peer.pubkey = p.text("pubkey");
    summary.peer.name = p.text("name");
    summary.peer.addedAt = p.integer("added_at");
    summary.peer.quotaBytes = p.integer("quota_bytes");
    summary.usage = readUsage(p.object("usage"));
    summary.lastAccess = p.optionalInteger("last_access");
    return summary;
}

json::object pendingRequestJson(const PendingPairRequest& r) {
    return json::object{{"request_id", r.requestId}, {"node_id", r.nodeId}, {"name", r.name},
                        {"created_at", r.createdAt}, {"expires_at", r.expiresAt}};
}

// The values are passed by position, so their order must follow PendingPairRequest's members.
// Swapping two neighbours of the same type, such as request_id and node_id, would still compile
// and silently mix them up.
PendingPairRequest pendingRequestFromJson(const AnswerFields& r) {
    return PendingPairRequest{r.text("request_id"), r.text("node_id"), r.text("name"), r.integer("created_at"),
                              r.integer("expires_at")};
}

json::object auditEntryJson(const AuditEntry& e) {
    return json::object{{"ts", e.ts},         {"op", e.op},         {"user_id", optionalText(e.userUuid)},
                        {"hash", optionalText(e.hash)}, {"size", e.size}, {"result", e.result},
                        {"detail", e.detail}};
}

// Also positional: user_id and hash are both optional texts side by side, so the compiler would
// not notice them exchanged.
AuditEntry auditEntryFromJson(const AnswerFields& f) {
    return AuditEntry{f.integer("ts"),  f.text("op"),     f.optionalText("user_id"), f.optionalText("hash"),
                      f.integer("size"), f.text("result"), f.text("detail")};
}

json::object storedBlobJson(const StoredBlobMetadata& b) {
    return json::object{{"user_id", b.userUuid}, {"hash", b.hash}, {"size", b.size},
                        {"created_at", b.createdAt}, {"last_access", b.lastAccess}};
}

StoredBlobMetadata storedBlobFromJson(const AnswerFields& f) {
    return StoredBlobMetadata{f.text("user_id"), f.text("hash"), f.integer("size"), f.integer("created_at"),
                              f.integer("last_access")};
}

// Compares against phaseName's own output, so the words are spelled in one place only. The match
// is exact: "ready" gives the ready phase, while "Ready" or an empty name throws. A new phase must
// be added to this list as well, or it could be written but not read back.
StorageUiPhase phaseFromName(std::string_view name) {
    for (auto phase : {StorageUiPhase::loading, StorageUiPhase::onboarding, StorageUiPhase::ready,
                       StorageUiPhase::error})
        if (name == phaseName(phase)) return phase;
    throw FormatError(translatable("неизвестное состояние узла: %1", {std::string(name)}));
}

// Two keys appear at two levels with different sources: "port" and "storage_root" inside
// "settings" come from the saved settings, while the top-level ones come from the snapshot's own
// port and root. The settings' root may be null; the top-level one is plain text.
json::object snapshotJson(const StorageSnapshot& s) {
    const AppSettings& a = s.settings;
    const BlobBackendSettings& b = a.blobBackend;
    json::object settings{
        {"storage_root", optionalText(a.allowedRoot)},
        {"port", a.port},
        {"onboarded", a.onboarded},
        {"minimize_to_tray", a.minimizeToTray},
        {"pin_enabled", a.pinEnabled},
        {"open_pairing", a.openPairing},
        {"local_only", a.localOnly},
        {"blob_store",
         json::object{{"kind", b.kind}, {"endpoint", b.endpoint}, {"region", b.region}, {"bucket", b.bucket},
                      {"path_style", b.pathStyle}, {"access_key_id", b.accessKeyId}}},
    };
    // The lists are built first and then moved into the result, which spares copying every record.
    json::array peers;
    for (const auto& p : s.peers) peers.push_back(peerSummaryJson(p));
    json::array requests;
    for (const auto& r : s.pendingRequests) requests.push_back(pendingRequestJson(r));
    // Starts as null so that "active_pair_code" is written even when no code is active; the reader
    // tests for null.
    json::value code = nullptr;
    if (s.activePairCode)
        code = json::object{{"code", s.activePairCode->code},
                            {"qr_secret", s.activePairCode->qrSecret},
                            {"expires_at", s.activePairCode->expiresAt}};
    // In "last_collection" both branches are spelled as json::value because the conditional
    // operator finds no common type for an object and nullptr.
    return json::object{
        {"phase", phaseName(s.phase)},
        {"error_message", optionalText(s.errorMessage)},
        {"unavailable_port", optionalInt(s.unavailablePort)},
        {"keys_unavailable", s.keysUnavailable},
        {"settings", std::move(settings)},
        {"has_node", s.hasNode},
        {"server_running", s.serverRunning},
        {"show_pairing_after_onboarding", s.showPairingAfterOnboarding},
        {"active_pair_code", std::move(code)},
        {"peers", std::move(peers)},
        {"pending_requests", std::move(requests)},
        {"usage", usageJson(s.usage)},
        {"port", s.port},
        {"storage_root", s.root},
        {"fingerprint", optionalText(s.fingerprint)},
        {"storage_pubkey", optionalText(s.storagePubkey)},
        {"mdns_active", s.mdnsActive},
        {"relay_active", s.relayActive},
        {"relay_connected", s.relayConnected},
        {"relay_last_heard", optionalInt(s.relayLastHeard)},
        {"relay_problem", optionalText(s.relayProblem)},
        {"discovery_registered", s.discoveryRegistered},
        {"discovery_active", s.discoveryActive},
        {"blob_store_problem", optionalText(s.blobStoreProblem)},
        {"server_traffic", serverTrafficJson(s.serverTraffic)},
        {"last_collection", s.lastCollection ? json::value(json::object{{"finished_at", s.lastCollection->finishedAt},
                                                                        {"collected", s.lastCollection->collected},
                                                                        {"failed", s.lastCollection->failed}})
                                             : json::value(nullptr)},
        {"pairing_open", s.pairingOpen},
        {"pairing_pin_enabled", s.pairingPinEnabled},
    };
}

// Wraps the raw object under a translated label and hands it to the other overload, so both entry
// points share one reader.
StorageSnapshot snapshotFromJson(const json::object& object) { return snapshotFromJson(Fields(object, translate(
    "снимок узла"))); }

// Starts from a default snapshot, so a member that is not read here keeps its default. If any read
// throws, the half-filled value is discarded and the caller gets nothing partial.
StorageSnapshot snapshotFromJson(const AnswerFields& f) {
    StorageSnapshot s;
    s.phase = phaseFromName(f.text("phase"));
    s.errorMessage = f.optionalText("error_message");
    // Assigned only when a number was sent; null leaves the member empty, which differs from port
    // 0.
    if (auto port = f.optionalInteger("unavailable_port")) s.unavailablePort = static_cast<int>(*port);
    s.keysUnavailable = f.flag("keys_unavailable");

    const Fields a = f.object("settings");
    s.settings.allowedRoot = a.optionalText("storage_root");
    s.settings.port = static_cast<int>(a.integer("port"));
    s.settings.onboarded = a.flag("onboarded");
    s.settings.minimizeToTray = a.flag("minimize_to_tray");
    s.settings.pinEnabled = a.flag("pin_enabled");
    s.settings.openPairing = a.flag("open_pairing");
    s.settings.localOnly = a.flag("local_only");
    // Only these six backend fields travel, matching the six that snapshotJson writes.
    const Fields b = a.object("blob_store");
    s.settings.blobBackend.kind = b.text("kind");
    s.settings.blobBackend.endpoint = b.text("endpoint");
    s.settings.blobBackend.region = b.text("region");
    s.settings.blobBackend.bucket = b.text("bucket");
    s.settings.blobBackend.pathStyle = b.flag("path_style");
    s.settings.blobBackend.accessKeyId = b.text("access_key_id");

    s.hasNode = f.flag("has_node");
    s.serverRunning = f.flag("server_running");
    s.showPairingAfterOnboarding = f.flag("show_pairing_after_onboarding");
    // Null means no active code, and the nested object must not be opened in that case.
    if (!f.at("active_pair_code").is_null()) {
        const Fields c = f.object("active_pair_code");
        s.activePairCode = PairCode{c.text("code"), c.text("qr_secret"), c.integer("expires_at")};
    }
    // Reuses the single-record readers, so a peer or request inside a snapshot is parsed by the
    // same code as one read alone.
    s.peers = f.list<PeerSummary>("peers", peerSummaryFromJson);
    s.pendingRequests = f.list<PendingPairRequest>("pending_requests", pendingRequestFromJson);
    s.usage = readUsage(f.object("usage"));
    s.port = static_cast<int>(f.integer("port"));
    s.root = f.text("storage_root");
    s.fingerprint = f.optionalText("fingerprint");
    s.storagePubkey = f.optionalText("storage_pubkey");
    s.mdnsActive = f.flag("mdns_active");
    s.relayActive = f.flag("relay_active");
    s.relayConnected = f.flag("relay_connected");
    s.relayLastHeard = f.optionalInteger("relay_last_heard");
    s.relayProblem = f.optionalText("relay_problem");
    s.discoveryRegistered = f.flag("discovery_registered");
    s.discoveryActive = f.flag("discovery_active");
    s.blobStoreProblem = f.optionalText("blob_store_problem");
    s.serverTraffic = readServerTraffic(f.object("server_traffic"));
    // Same null convention as the pair code. With {"finished_at":100,"collected":5,"failed":false}
    // the result is CollectionRun{100, 5, false}, again filled by position; with null the member
    // stays empty.
    if (!f.at("last_collection").is_null()) {
        const Fields c = f.object("last_collection");
        s.lastCollection = CollectionRun{c.integer("finished_at"), c.integer("collected"), c.flag("failed")};
    }
    s.pairingOpen = f.flag("pairing_open");
    s.pairingPinEnabled = f.flag("pairing_pin_enabled");
    return s;
}

}  // namespace vex
