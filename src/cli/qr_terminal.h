#pragma once
// A QR code (error correction M) drawn for a terminal: light modules, the
// 4-module quiet zone included, are block characters and dark modules are
// blanks, which reads as dark-on-light on the usual dark terminal. Two module
// rows share one text line through the half blocks "▀" and "▄".
#include <string>

namespace vex::cli {

// Lines separated by "\n", the last one ending with "\n" too.
// Throws StateError when the text does not fit a QR code.
std::string renderQrForTerminal(const std::string& text);

}  // namespace vex::cli
