#pragma once
// The texts the console and the client commands print. Pure functions: they
// read and return lines; printing is the caller's.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "pairing/pairing_manager.h"
#include "util/display_text.h"
#include "util/translation.h"

namespace vex::cli {

// Text that a phone chose (device names, audit details) with every control
// character, C1 included, replaced by "?", so it cannot drive the terminal.
std::string printable(const std::string& text);
// A phone's name (or audit detail) as a sentence shows it: printable, and
// isolated so that its directional controls cannot reorder the sentence.
std::string deviceName(const std::string& name);

// Writes the text to standard output at once (the output may be a pipe).
void say(const std::string& text);

using vex::formatBytes;
using vex::formatTimestamp;
// "http://" + address (IPv6 in brackets) + ":" + port.
std::string lanUrl(const std::string& address, int port);

// The texts below render the results of the node's commands (NodeCommands),
// so the console and the client commands print the same lines. A result of
// another shape (a node of another version) throws FormatError naming the
// field, read by AnswerFields.

// The block printed once the node is ready, from the status result.
// controlServed: whether other terminals reach this node through its control
// socket; without one, the way into the web page is the console's own "web".
std::string readyText(const boost::json::object& status, bool controlServed = true);
// "Сервер запущен" and the diagnostics, or "Сервер остановлен".
std::string statusText(const boost::json::object& status);
// QR drawing, code, expiry and the payload lines, from the pair result.
std::string pairCodeText(const boost::json::object& pair);
std::string pendingRequestText(const PendingPairRequest& request);
// What the console prints after the command ran with this result.
std::string commandText(const std::string& name, const std::vector<std::string>& args,
                        const boost::json::value& result);
// One event of "watch" as a line for a person ("" for events not worth a line).
std::string eventText(const boost::json::object& event);
std::string helpText();

}  // namespace vex::cli
