#include "storage/peer_table.h"

#include "storage/database.h"
#include "storage/sqlite.h"

namespace vex {

std::optional<std::int64_t> PeerTable::quota(const std::string& userUuid) {
    auto st = _db.outsideQueue().prepare("SELECT quota_bytes FROM peers WHERE user_uuid = ? AND revoked = 0;");
    st->bind(1, userUuid);
    if (!st->step()) return std::nullopt;
    return st->integer("quota_bytes");
}

bool PeerTable::isPairedIdentity(const std::string& userUuid, const std::string& pubkey) {
    auto st = _db.outsideQueue().prepare(
        "SELECT 1 FROM peers WHERE user_uuid = ? AND pubkey = ? AND revoked = 0 LIMIT 1;");
    st->bind(1, userUuid).bind(2, pubkey);
    return st->step();
}

void PeerTable::upsert(const Peer& peer) {
    auto& db = _db.outsideQueue();
    // A pairing that the phone was told about survives a power loss.
    _db.durably([&] {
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
    // A revocation must not come undone with a power loss.
    _db.durably([&] {
        auto st = db.prepare("UPDATE peers SET revoked = 1 WHERE user_uuid = ?;");
        st->bind(1, userUuid);
        st->run();
    });
}

std::vector<Peer> PeerTable::list() {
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
