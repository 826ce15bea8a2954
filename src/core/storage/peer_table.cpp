/*
 * Answers whether a device is paired, and with what quota, from a map of the unrevoked rows.
 * Lookups go through _paired, which fills the map when it is empty; upsert, revoke and a rollback
 * only empty it. The list of devices is read from the table each time.
 */
#include "storage/peer_table.h"

#include "storage/database.h"
#include "storage/sqlite.h"

namespace vex {

PeerTable::PeerTable(Database& db) : _db(db) {
    // The callback holds this, so the object must still exist whenever the database rolls back.
    _db.onRollback([this] { _pairedCache.reset(); });
}

const std::unordered_map<std::string, PeerTable::Paired>& PeerTable::_paired() {
    auto& db = _db.outsideQueue();  // throws after close, as a statement would
    if (!_pairedCache) {
        auto st = db.prepare("SELECT user_uuid, pubkey, quota_bytes FROM peers WHERE revoked = 0;");
        // Filled locally and moved in at the end: a statement that throws half-way leaves no
        // partial map behind.
        std::unordered_map<std::string, Paired> paired;
        while (st->step()) paired[st->text("user_uuid")] = Paired{st->text("pubkey"), st->integer("quota_bytes")};
        _pairedCache = std::move(paired);
    }
    return *_pairedCache;
}

std::optional<std::int64_t> PeerTable::quota(const std::string& userUuid) {
    const auto& paired = _paired();
    const auto it = paired.find(userUuid);
    if (it == paired.end()) return std::nullopt;
    return it->second.quotaBytes;
}

bool PeerTable::isPairedIdentity(const std::string& userUuid, const std::string& pubkey) {
    const auto& paired = _paired();
    const auto it = paired.find(userUuid);
    return it != paired.end() && it->second.pubkey == pubkey;
}

void PeerTable::upsert(const Peer& peer) {
    auto& db = _db.outsideQueue();
    // Emptied before the write, so that even if the write throws, the next lookup reads what the
    // table really holds.
    _pairedCache.reset();
    // A pairing that the phone was told about survives a power loss.
    _db.durably([&] {
        // added_at is missing from the update list: a revoked row added at 100 and upserted with
        // 900 keeps 100 and becomes unrevoked. The bound revoked value counts only for a new row.
        auto st = db.prepare(
            "INSERT INTO peers (user_uuid, pubkey, name, added_at, quota_bytes, revoked) VALUES (?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(user_uuid) DO UPDATE SET "
            "pubkey = excluded.pubkey, name = excluded.name, quota_bytes = excluded.quota_bytes, revoked = 0;");
        st->bind(1, peer.userUuid).bind(2, peer.pubkey).bind(3, peer.name).bind(4, peer.addedAt);
        st->bind(5, peer.quotaBytes).bind(6, std::int64_t(peer.revoked ? 1 : 0));
        st->run();
    });
}

void PeerTable::revoke(const std::string& userUuid) {
    auto& db = _db.outsideQueue();
    _pairedCache.reset();
    // A revocation must not come undone with a power loss.
    _db.durably([&] {
        auto st = db.prepare("UPDATE peers SET revoked = 1 WHERE user_uuid = ?;");
        st->bind(1, userUuid);
        st->run();
    });
}

std::vector<Peer> PeerTable::list() {
    // Names and pairing times are not in the map, hence the query.
    auto st = _db.outsideQueue().prepare(
        "SELECT user_uuid, pubkey, name, added_at, quota_bytes, revoked FROM peers "
        "WHERE revoked = 0 ORDER BY added_at DESC;");
    std::vector<Peer> out;
    while (st->step())
        out.push_back({st->text("user_uuid"), st->text("pubkey"), st->text("name"), st->integer("added_at"),
                       st->integer("quota_bytes"), st->integer("revoked") != 0});
    return out;
}

}  // namespace vex
