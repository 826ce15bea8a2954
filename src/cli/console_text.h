#pragma once
// The texts the console prints, built from a snapshot of the storage service
// (or, for the long lists and the QR payload, from the service itself). Pure
// functions: they read and return lines; printing is the caller's.
#include <cstdint>
#include <string>
#include <vector>

#include "models/storage_snapshot.h"
#include "pairing/pairing_manager.h"
#include "util/display_text.h"

namespace vex {
class StorageService;
}

namespace vex::cli {

// Text that a phone chose (device names, audit details) with every control
// character, C1 included, replaced by "?", so it cannot drive the terminal.
std::string printable(const std::string& text);

// Writes the text to standard output at once (the output may be a pipe).
void say(const std::string& text);

using vex::formatBytes;
using vex::formatTimestamp;
// "http://" + address (IPv6 in brackets) + ":" + port.
std::string lanUrl(const std::string& address, int port);

// The block printed once the node is ready.
std::string readyText(const StorageSnapshot& state, const std::vector<std::string>& addresses);
// "Сервер запущен" and the diagnostics, or "Сервер остановлен".
std::string statusText(const StorageSnapshot& state, const std::vector<std::string>& addresses);
// QR drawing, code, expiry and the payload lines for the active code.
std::string pairCodeText(const StorageService& service, const PairCode& code, const std::vector<std::string>& addresses);
std::string pendingRequestText(const PendingPairRequest& request);
std::string requestsText(const StorageSnapshot& state);
std::string peersText(const StorageSnapshot& state);
std::string auditText(const StorageService& service);
std::string blobsText(const StorageService& service);
std::string helpText();

}  // namespace vex::cli
