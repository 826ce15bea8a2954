#pragma once
// The texts the console prints, built from the storage service's state. Pure
// functions: they read the service and return lines; printing is the caller's.
#include <cstdint>
#include <string>
#include <vector>

#include "pairing/pairing_manager.h"

namespace vex {
class StorageService;
}

namespace vex::cli {

// Text that a phone chose (device names, audit details) with every control
// character, C1 included, replaced by "?", so it cannot drive the terminal.
std::string printable(const std::string& text);

// Writes the text to standard output at once (the output may be a pipe).
void say(const std::string& text);

// The running node's folder, else the one in the settings (empty when none).
std::string storageFolder(const StorageService& service);

std::string formatBytes(std::int64_t bytes);
// Local time "dd.mm.yyyy hh:mm".
std::string formatTimestamp(std::int64_t seconds);
// "http://" + address (IPv6 in brackets) + ":" + port.
std::string lanUrl(const std::string& address, int port);

// The block printed once the node is ready.
std::string readyText(const StorageService& service, const std::vector<std::string>& addresses);
// "Сервер запущен" and the diagnostics, or "Сервер остановлен".
std::string statusText(const StorageService& service, const std::vector<std::string>& addresses);
// QR drawing, code, expiry and the payload lines for the active code.
std::string pairCodeText(const StorageService& service, const PairCode& code, const std::vector<std::string>& addresses);
std::string pendingRequestText(const PendingPairRequest& request);
std::string requestsText(const StorageService& service);
std::string peersText(const StorageService& service);
std::string auditText(const StorageService& service);
std::string blobsText(const StorageService& service);
std::string helpText();

}  // namespace vex::cli
