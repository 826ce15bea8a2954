// What the node's database costs as the store grows, without the network:
// the memory of encrypting and decrypting meta.db at stop and start, and the
// loop's time for the usage totals and a garbage collection run.
//
//   meta_db_scale image DIR MIB       write DIR/meta.db: an SQLite header and MIB MiB in all
//   meta_db_scale encrypt DIR         meta.db -> meta.db.enc (the stop's step)
//   meta_db_scale decrypt DIR         meta.db.enc -> meta.db (the start's step)
//   meta_db_scale rows DIR N PENDING  a database of N blob rows over 10 devices,
//                                     PENDING of them pending deletion
//   meta_db_scale usage DIR [RUNS]    opening it, and the totals once another
//                                     connection changed it (median of RUNS)
//   meta_db_scale gc DIR [TTL]        one collection run, and the longest time
//                                     the loop was held (a 1 ms ticker's lateness)
//
// Prints one JSON line; "vmhwm_kib" is the process's peak resident memory.
// The key of encrypt/decrypt is fixed; usage and gc run without one.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/blob_gc_runner.h"
#include "storage/blob_store.h"
#include "storage/meta_db.h"
#include "storage/meta_db_crypto.h"
#include "storage/secure_key_store.h"
#include "storage/sqlite.h"
#include "util/errors.h"
#include "util/files.h"

using namespace vex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long vmHwmKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <class T>
T runOn(asio::io_context& io, Task<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) result.emplace(std::move(v));
    });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

void runOn(asio::io_context& io, Task<void> task) {
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
}

const Bytes kKey(32, 0x5a);

int image(const fs::path& dir, std::uint64_t mib) {
    files::createDirectoriesSynced(dir);
    files::OwnedFd out{::open((dir / "meta.db").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    Bytes chunk(1 << 20);
    std::uint64_t x = 88172645463325252ULL;
    for (std::uint64_t i = 0; i < mib; ++i) {
        for (auto& b : chunk) {  // xorshift: incompressible, cheap
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<std::uint8_t>(x);
        }
        if (i == 0) std::copy_n("SQLite format 3", 16, chunk.begin());
        files::writeAll(out.fd, chunk, dir / "meta.db");
    }
    std::printf("{\"image_mib\":%llu}\n", static_cast<unsigned long long>(mib));
    return 0;
}

int crypt(const fs::path& dir, bool encrypt) {
    asio::io_context io;
    const fs::path plain = MetaDbCrypto::dbPath(dir);
    const auto start = Clock::now();
    if (encrypt) runOn(io, MetaDbCrypto::encryptDatabaseFile(plain, kKey));
    else runOn(io, MetaDbCrypto::decryptDatabaseFile(MetaDbCrypto::encryptedPath(plain), plain, kKey));
    std::printf("{\"op\":\"%s\",\"seconds\":%.3f,\"vmhwm_kib\":%ld}\n", encrypt ? "encrypt" : "decrypt",
                secondsSince(start), vmHwmKib());
    return 0;
}

int rows(const fs::path& dir, long count, long pending) {
    asio::io_context io;
    files::createDirectoriesSynced(dir);
    {
        auto db = runOn(io, MetaDb::open(dir.string()));
        runOn(io, db->database().close());
    }
    sqlite::Connection raw(MetaDbCrypto::dbPath(dir).string());
    raw.exec("BEGIN;");
    const std::int64_t now = 1'800'000'000;
    const long stride = pending > 0 ? std::max(1L, count / pending) : 0;  // spread over the table
    for (long i = 0; i < count; ++i) {
        char hash[65];
        std::snprintf(hash, sizeof hash, "%064lx", i);
        const bool isPending = stride > 0 && i % stride == 0 && i / stride < pending;
        auto st = raw.prepare(
            "INSERT INTO blobs (user_uuid, hash, size, created_at, last_access, refcount, state) "
            "VALUES (?, ?, 1024, ?, ?, ?, ?);");
        st->bind(1, "device-" + std::to_string(i % 10)).bind(2, std::string(hash));
        st->bind(3, now - i).bind(4, now - i);
        st->bind(5, std::int64_t(isPending ? 0 : 1)).bind(6, std::string(isPending ? "pending_delete" : "present"));
        st->run();
    }
    raw.exec("COMMIT;");
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    raw.close();
    std::printf("{\"rows\":%ld,\"pending\":%ld}\n", count, pending);
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int usage(const fs::path& dir, int runs) {
    asio::io_context io;
    std::vector<double> opens, reloads;
    UsageSums total;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        auto db = runOn(io, MetaDb::open(dir.string()));
        total = db->blobs().globalUsage();
        opens.push_back(secondsSince(start) * 1000);
        {
            // Another connection's commit: the totals are stale.
            sqlite::Connection other(MetaDbCrypto::dbPath(dir).string());
            other.exec("CREATE TABLE IF NOT EXISTS bench_poke (x);");
            other.exec("INSERT INTO bench_poke VALUES (1);");
        }
        start = Clock::now();
        total = db->blobs().globalUsage();
        reloads.push_back(secondsSince(start) * 1000);
        runOn(io, db->database().close());
    }
    std::printf("{\"open_ms\":%.2f,\"usage_after_other_commit_ms\":%.3f,\"bytes\":%lld,\"files\":%lld}\n",
                median(opens), median(reloads), static_cast<long long>(total.bytes),
                static_cast<long long>(total.files));
    return 0;
}

int gc(const fs::path& dir, std::int64_t ttlDays) {
    asio::io_context io;
    auto db = runOn(io, MetaDb::open(dir.string()));
    BlobStore store(dir.string());
    BlobGcRunner runner(*db, store, ttlDays);
    // The ticker's worst lateness is the longest the loop was held.
    asio::steady_timer ticker(io);
    double worstLateMs = 0;
    bool running = true;
    std::function<void()> arm = [&] {
        const auto due = Clock::now() + std::chrono::milliseconds(1);
        ticker.expires_at(due);
        ticker.async_wait([&, due](const boost::system::error_code& ec) {
            if (ec || !running) return;
            worstLateMs = std::max(worstLateMs, std::chrono::duration<double, std::milli>(Clock::now() - due).count());
            arm();
        });
    };
    arm();
    const auto start = Clock::now();
    std::size_t collected = 0;
    asio::co_spawn(io, runner.runOnce(), [&](std::exception_ptr e, std::size_t n) {
        running = false;
        ticker.cancel();
        if (e) std::rethrow_exception(e);
        collected = n;
    });
    io.restart();
    io.run();
    const double ms = secondsSince(start) * 1000;
    runOn(io, db->database().close());
    std::printf("{\"collected\":%zu,\"run_ms\":%.2f,\"loop_held_max_ms\":%.2f}\n", collected, ms, worstLateMs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 3 && args[0] == "image") return image(args[1], std::stoull(args[2]));
        if (args.size() == 2 && args[0] == "encrypt") return crypt(args[1], true);
        if (args.size() == 2 && args[0] == "decrypt") return crypt(args[1], false);
        ::setenv(SecureKeyStore::testHarnessVariable, "true", 1);  // no key: the database in plaintext
        if (args.size() == 4 && args[0] == "rows") return rows(args[1], std::stol(args[2]), std::stol(args[3]));
        if (args.size() >= 2 && args[0] == "usage") return usage(args[1], args.size() > 2 ? std::stoi(args[2]) : 5);
        if (args.size() >= 2 && args[0] == "gc") return gc(args[1], args.size() > 2 ? std::stoll(args[2]) : 0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "meta_db_scale: %s\n", errorText(e).c_str());
        return 1;
    }
    std::fprintf(stderr, "usage: see the top of bench/meta_db_scale.cpp\n");
    return 2;
}
