#pragma once
// The web page's new password, as `vex-storage-node web-password` asks for
// it: on a terminal twice with echo off, otherwise the first line of standard
// input (a script or a service manager). StateError when there is none or
// the two differ. The text never appears on the command line or on screen.
#include <string>

namespace vex::cli {

std::string askNewWebPassword();

}  // namespace vex::cli
