#pragma once
// vex-storage-node COMMAND: sends one command to the node already running and
// prints its answer as the console would (or, with --json, the raw result).
// "watch" prints events until Ctrl-C or the node stops. Exit status: 0 done,
// 1 the node refused (the message on standard error), 3 no node answers.
#include "options.h"

namespace vex::cli {

int runClient(const Options& options);

}  // namespace vex::cli
