#pragma once
// The web page's new password, as `vex-storage-node web-password` asks for
// it: on a terminal twice with echo off, otherwise the first line of standard
// input (a script or a service manager). StateError when there is none or
// the two differ. The text never appears on the command line or on screen.
#include <string>

namespace vex::cli {

std::string askNewWebPassword();

// One line from the terminal tty with echo off; echo goes off before the
// prompt shows, so that nothing typed after it is flushed away. The line end
// is dropped. Shared by every secret this program asks for.
std::string askHiddenLine(int tty, const char* prompt);
// Drops a trailing "\n" or "\r\n".
void dropLineEnd(std::string& line);

}  // namespace vex::cli
