// Load client of bench/compare for small uploads: pre-signed, unique 1 KiB
// PUTs sent with a fixed number in flight, so that the client is never what
// limits the figure. All requests are built (hashed and signed) before the
// clock starts; during the run each in-flight slot is a thread with a
// blocking socket that sends one whole request with one send() and reads
// the answer.
//
//   put_load --port P --node-id ID --seed HEX64 [--requests N] [--in-flight C]
//            [--size BYTES] [--new-connections]
//   put_load --fsync-rate DIR [--seconds S] [--size BYTES]
//   put_load --store-floor DIR [--requests N] [--in-flight C] [--size BYTES]
//
// Prints one JSON line: requests, failures, seconds, rate, p50_ms, p90_ms,
// p99_ms, max_ms; or, with --fsync-rate, the serial write+fdatasync rate of
// the file system of DIR (a file appended BYTES at a time, synced after each);
// or, with --store-floor, what storing N files durably costs without the node
// (see runStoreFloor).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/base64.h"
#include "util/crypto.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    std::string nodeId;
    std::string seedHex;
    std::size_t requests = 2000;
    std::size_t inFlight = 1;
    std::size_t size = 1024;
    bool newConnections = false;
    std::string fsyncDir;
    std::string floorDir;
    double seconds = 3;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "put_load: %s\n", what.c_str());
    std::exit(2);
}

vex::Bytes fromHex(const std::string& hex) {
    if (hex.size() % 2) fail("bad hex");
    vex::Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// One complete request (header and body) per upload, each of a new blob.
std::vector<std::string> buildRequests(const Options& o) {
    const auto keys = vex::crypto::ed25519FromSeed(fromHex(o.seedHex));
    const std::string pubkey = "ed25519:" + vex::base64Encode(keys.publicKey);
    const std::string ts = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    std::vector<std::string> out;
    out.reserve(o.requests);
    for (std::size_t i = 0; i < o.requests; ++i) {
        const vex::Bytes body = vex::crypto::randomBytes(o.size);
        const std::string hash = vex::crypto::sha256Hex(body);
        const std::string target = "/ryx/blob/" + o.nodeId + "/" + hash;
        const std::string message = "PUT\n" + target + "\n" + ts + "\n" + hash;
        const auto sig = vex::crypto::ed25519Sign(
            keys, vex::ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
        std::string r = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        r += "X-RYX-Node-Id: " + o.nodeId + "\r\nX-RYX-Pubkey: " + pubkey + "\r\nX-RYX-Timestamp: " + ts + "\r\n";
        r += "X-RYX-Signature: " + vex::base64Encode(sig) + "\r\n";
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        if (o.newConnections) r += "Connection: close\r\n";
        r += "\r\n";
        r.append(reinterpret_cast<const char*>(body.data()), body.size());
        out.push_back(std::move(r));
    }
    return out;
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
    return fd;
}

void sendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) fail("send");
        done += std::size_t(n);
    }
}

// Reads one answer; its status code (0 when the connection ended first).
int readAnswer(int fd, std::string& buffer) {
    char chunk[4096];
    std::size_t headerEnd;
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        buffer.append(chunk, std::size_t(n));
    }
    const int status = std::atoi(buffer.c_str() + 9);
    std::size_t length = 0;
    std::string head = buffer.substr(0, headerEnd);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto at = head.find("content-length:"); at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    const std::size_t total = headerEnd + 4 + length;
    while (buffer.size() < total) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        buffer.append(chunk, std::size_t(n));
    }
    buffer.erase(0, total);
    return status;
}

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const std::size_t i = std::min(sorted.size() - 1, std::size_t(p * double(sorted.size() - 1) + 0.5));
    return sorted[i];
}

int runLoad(const Options& o) {
    const auto requests = buildRequests(o);
    std::vector<double> latencies(requests.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> slots;
    for (std::size_t s = 0; s < o.inFlight; ++s) {
        slots.emplace_back([&] {
            int fd = -1;
            std::string buffer;
            for (std::size_t i; (i = next.fetch_add(1)) < requests.size();) {
                const auto t0 = Clock::now();
                if (fd < 0) fd = connectTo(o.port);
                sendAll(fd, requests[i]);
                const int status = readAnswer(fd, buffer);
                if (o.newConnections || status == 0) {
                    ::close(fd);
                    fd = -1;
                    buffer.clear();
                }
                latencies[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (status != 200) failures.fetch_add(1);
            }
            if (fd >= 0) ::close(fd);
        });
    }
    for (auto& t : slots) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    std::printf(
        "{\"requests\": %zu, \"failures\": %zu, \"seconds\": %.3f, \"rate\": %.1f, \"p50_ms\": %.3f, "
        "\"p90_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f}\n",
        requests.size(), failures.load(), seconds, double(requests.size()) / seconds, percentile(latencies, 0.5),
        percentile(latencies, 0.9), percentile(latencies, 0.99), latencies.empty() ? 0.0 : latencies.back());
    return 0;
}

int runFsyncRate(const Options& o) {
    const std::string path = o.fsyncDir + "/put_load.fsync";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("open " + path);
    const vex::Bytes block = vex::crypto::randomBytes(o.size);
    std::size_t count = 0;
    const auto start = Clock::now();
    double seconds = 0;
    do {
        if (::pwrite(fd, block.data(), block.size(), off_t(count * block.size())) != ssize_t(block.size()))
            fail("write");
        if (::fdatasync(fd) != 0) fail("fdatasync");
        ++count;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < o.seconds);
    ::close(fd);
    ::unlink(path.c_str());
    std::printf("{\"syncs\": %zu, \"seconds\": %.3f, \"rate\": %.1f}\n", count, seconds, double(count) / seconds);
    return 0;
}

void fsyncFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) fail("fsync " + path);
    ::close(fd);
}

// A folder made and its entry flushed into its parent; nothing when it was there.
void makeFolder(const std::string& path, const std::string& parent) {
    if (::mkdir(path.c_str(), 0700) == 0) {
        fsyncFolder(parent);
    } else if (errno != EEXIST) {
        fail("mkdir " + path);
    }
}

// The floor under the node's small uploads: C threads (--in-flight of them)
// store --requests files of --size random bytes the way the node makes a blob
// durable, and nothing else (no HTTP, signature, rows or log): a spool file in
// .tmp written and fsynced, its {aa}/{bb} folder made and flushed into its
// parent when new, the spool renamed into place, the folder fsynced. Prints
// files/s and this process's CPU time and context switches (getrusage, all
// threads) per file.
int runStoreFloor(const Options& o) {
    const std::string tmp = o.floorDir + "/.tmp";
    if (::mkdir(o.floorDir.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir " + o.floorDir);
    if (::mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir " + tmp);
    const vex::Bytes body = vex::crypto::randomBytes(o.size);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < o.requests; ++i) names.push_back(vex::crypto::sha256Hex(vex::crypto::randomBytes(16)));
    std::atomic<std::size_t> next{0};
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < o.inFlight; ++t) {
        threads.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < names.size();) {
                const std::string& name = names[i];
                const std::string spool = tmp + "/" + name;
                const int fd = ::open(spool.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd < 0 || ::write(fd, body.data(), body.size()) != ssize_t(body.size()) || ::fsync(fd) != 0)
                    fail("spool " + spool);
                ::close(fd);
                const std::string aa = o.floorDir + "/" + name.substr(0, 2);
                const std::string bb = aa + "/" + name.substr(2, 2);
                makeFolder(aa, o.floorDir);
                makeFolder(bb, aa);
                if (::rename(spool.c_str(), (bb + "/" + name).c_str()) != 0) fail("rename " + spool);
                fsyncFolder(bb);
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::getrusage(RUSAGE_SELF, &after);
    const auto secondsOf = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    const double cpu = secondsOf(after.ru_utime) - secondsOf(before.ru_utime) + secondsOf(after.ru_stime) -
                       secondsOf(before.ru_stime);
    const long switches = (after.ru_nvcsw - before.ru_nvcsw) + (after.ru_nivcsw - before.ru_nivcsw);
    const double n = double(names.size());
    std::printf("{\"files\": %zu, \"seconds\": %.3f, \"rate\": %.1f, \"cpu_ms\": %.4f, \"switches\": %.2f}\n",
                names.size(), seconds, n / seconds, cpu * 1000 / n, double(switches) / n);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value after " + a);
            return argv[++i];
        };
        if (a == "--port") o.port = std::stoi(value());
        else if (a == "--node-id") o.nodeId = value();
        else if (a == "--seed") o.seedHex = value();
        else if (a == "--requests") o.requests = std::stoul(value());
        else if (a == "--in-flight") o.inFlight = std::stoul(value());
        else if (a == "--size") o.size = std::stoul(value());
        else if (a == "--new-connections") o.newConnections = true;
        else if (a == "--fsync-rate") o.fsyncDir = value();
        else if (a == "--store-floor") o.floorDir = value();
        else if (a == "--seconds") o.seconds = std::stod(value());
        else fail("unknown argument " + a);
    }
    if (!o.fsyncDir.empty()) return runFsyncRate(o);
    if (!o.floorDir.empty()) return runStoreFloor(o);
    if (!o.port || o.nodeId.empty() || o.seedHex.size() != 64 || o.inFlight == 0) fail("see the usage at the top");
    return runLoad(o);
}
