/*
 * Builds the text a monitoring system collects and decides whether a presented token may read it.
 * metricsText goes through the view's JSON and the listener's counters in a fixed order, handing
 * metrics to a small writer that gathers them in one string. Flags and numbers of an unexpected
 * type become 0, while a missing key looked up with at() throws to the caller. The token check
 * shares no state with this: it hashes what was presented and compares the result with the kept
 * digest.
 */
#include "web/web_metrics.h"

#include <boost/json.hpp>

#include "util/bytes.h"
#include "util/crypto.h"

namespace vex {
namespace json = boost::json;
namespace {

// A label value with backslash, quote and line feed escaped.
std::string labelValue(std::string_view text) {
    // A raw quote or line feed would end the label or the sample line early. Input characters are
    // looked at once, so an added backslash is not escaped again: a"b becomes a\"b.
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Gathers the answer in one string. family goes before the samples of the same name, because the
// format expects a metric's lines in one group under its HELP and TYPE lines.
class MetricsWriter {
public:
    void family(const char* name, const char* type, const char* help) {
        _out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // labels come without braces and with their values already escaped: name x, value 3 and labels
    // device="a" give the line x{device="a"} 3.
    void sample(const std::string& name, std::uint64_t value, const std::string& labels = "") {
        _out += name + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) + "\n";
    }
    // Moves the text out, so this is the writer's last call.
    std::string take() { return std::move(_out); }

private:
    std::string _out;
};

// 1 for a JSON true; false, null, another type or a missing key gives 0.
std::uint64_t flagValue(const json::object& o, const char* key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_bool() && v->get_bool() ? 1 : 0;
}

// Boost.JSON keeps integers as signed or unsigned, so both are read. A negative number becomes 0,
// since casting -1 would report 18446744073709551615; a floating-point number, null or text also
// gives 0.
std::uint64_t numberValue(const json::value& v) {
    if (v.is_int64()) return v.get_int64() < 0 ? 0 : static_cast<std::uint64_t>(v.get_int64());
    if (v.is_uint64()) return v.get_uint64();
    return 0;
}

}  // namespace

std::string metricsText(const json::object& view, const WebCounters& counters) {
    MetricsWriter w;
    const json::object& s = view.at("snapshot").as_object();

    w.family("vex_storage_device_blobs", "gauge", "Stored objects of each paired device.");
    // The peers are walked once for each of the two metrics, not once for both, so that the
    // samples of one metric stay together under its header.
    for (const auto& p : s.at("peers").as_array())
        w.sample("vex_storage_device_blobs", numberValue(p.at("usage").at("files")),
                 "device=\"" + labelValue(p.at("user_id").as_string()) + "\"");
    w.family("vex_storage_device_bytes", "gauge", "Bytes stored for each paired device.");
    for (const auto& p : s.at("peers").as_array())
        w.sample("vex_storage_device_bytes", numberValue(p.at("usage").at("bytes")),
                 "device=\"" + labelValue(p.at("user_id").as_string()) + "\"");
    w.family("vex_storage_blobs", "gauge", "Stored objects of all devices.");
    w.sample("vex_storage_blobs", numberValue(s.at("usage").at("files")));
    w.family("vex_storage_bytes", "gauge", "Bytes stored for all devices.");
    w.sample("vex_storage_bytes", numberValue(s.at("usage").at("bytes")));
    w.family("vex_storage_blobs_stored_total", "counter", "Objects stored since the node started.");
    w.sample("vex_storage_blobs_stored_total", counters.blobsStored);
    w.family("vex_storage_blob_bytes_stored_total", "counter", "Bytes of the objects stored since the node started.");
    w.sample("vex_storage_blob_bytes_stored_total", counters.blobBytesStored);

    // The first text is both the key in the snapshot and the end of the metric's name:
    // relay_active is reported as vex_storage_relay_active.
    const std::pair<const char*, const char*> flags[] = {
        {"server_running", "Whether the storage server listens."},
        {"mdns_active", "Whether the node is announced on the local network."},
        {"relay_active", "Whether the relay agent was started."},
        {"relay_connected", "Whether the relay connection is open."},
        {"discovery_registered", "Whether the last discovery registration or heartbeat succeeded."},
    };
    for (const auto& [key, help] : flags) {
        const std::string name = std::string("vex_storage_") + key;
        w.family(name.c_str(), "gauge", help);
        w.sample(name, flagValue(s, key));
    }
    // Without a time the metric is left out altogether; a 0 would read as a timestamp in 1970.
    if (const json::value* heard = s.if_contains("relay_last_heard"); heard && !heard->is_null()) {
        w.family("vex_storage_relay_last_heard_timestamp_seconds", "gauge",
                 "When the relay connection was last heard from.");
        w.sample("vex_storage_relay_last_heard_timestamp_seconds", numberValue(*heard));
    }
    w.family("vex_storage_pairing_requests_pending", "gauge", "Pairing requests waiting for a decision.");
    w.sample("vex_storage_pairing_requests_pending", s.at("pending_requests").as_array().size());
    w.family("vex_storage_paired_devices", "gauge", "Paired devices.");
    w.sample("vex_storage_paired_devices", s.at("peers").as_array().size());

    const json::object& traffic = s.at("server_traffic").as_object();
    w.family("vex_storage_requests_total", "counter", "Requests the storage server answered by route and status.");
    // The route is text and gets escaped; the status passes through numberValue, so it is digits
    // and needs no escaping.
    for (const auto& row : traffic.at("requests").as_array())
        w.sample("vex_storage_requests_total", numberValue(row.at("count")),
                 "route=\"" + labelValue(row.at("route").as_string()) + "\",status=\"" +
                     std::to_string(numberValue(row.at("status"))) + "\"");
    w.family("vex_storage_received_bytes_total", "counter", "Request body bytes the storage server read.");
    w.sample("vex_storage_received_bytes_total", numberValue(traffic.at("body_bytes_in")));
    w.family("vex_storage_sent_bytes_total", "counter", "Answer body bytes the storage server wrote.");
    w.sample("vex_storage_sent_bytes_total", numberValue(traffic.at("body_bytes_out")));
    // The key itself must be there, or at() throws. Any value but an object, such as null, leaves
    // out all three metrics of the run.
    if (const json::value& run = s.at("last_collection"); run.is_object()) {
        w.family("vex_storage_last_collection_timestamp_seconds", "gauge", "When the last blob collection run ended.");
        w.sample("vex_storage_last_collection_timestamp_seconds", numberValue(run.at("finished_at")));
        w.family("vex_storage_last_collection_collected", "gauge", "Blobs the last collection run removed.");
        w.sample("vex_storage_last_collection_collected", numberValue(run.at("collected")));
        w.family("vex_storage_last_collection_failed", "gauge", "Whether the last collection run failed.");
        w.sample("vex_storage_last_collection_failed", flagValue(run.as_object(), "failed"));
    }

    w.family("vex_web_requests_total", "counter", "Requests to the web page's listener by route and status.");
    // The map is ordered by route and then status, so the lines keep the same order from one
    // answer to the next.
    for (const auto& [key, count] : counters.requests)
        w.sample("vex_web_requests_total", count,
                 "route=\"" + labelValue(key.first) + "\",status=\"" + std::to_string(key.second) + "\"");
    w.family("vex_web_received_bytes_total", "counter", "Bytes the web page's listener read.");
    w.sample("vex_web_received_bytes_total", counters.bytesIn);
    w.family("vex_web_sent_bytes_total", "counter", "Bytes the web page's listener wrote.");
    w.sample("vex_web_sent_bytes_total", counters.bytesOut);
    return w.take();
}

// Unsalted, so the same token gives the same text again and can be compared with the kept one.
std::string metricsTokenDigest(const std::string& token) { return crypto::sha256Hex(asBytes(token)); }

// Without a kept digest no token matches, and an empty one is refused before hashing. The sizes
// are compared first because the constant-time comparison is meant for inputs of equal length; a
// hex SHA-256 has 64 characters whatever the token, so its size tells nothing about it.
bool metricsTokenMatches(const std::optional<std::string>& keptDigest, const std::string& presented) {
    if (!keptDigest || presented.empty()) return false;
    const std::string digest = metricsTokenDigest(presented);
    return digest.size() == keptDigest->size() && crypto::constantTimeEquals(asBytes(digest), asBytes(*keptDigest));
}

}  // namespace vex
