#pragma once
// The command line of vex-storage-node. parseOptions never exits: it returns
// what to do, or the message for a bad option (the caller exits with 2).
// Without a command it runs a node; with one (the first word that is not an
// option, then its arguments) it is a client of the node already running.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vex::cli {

struct Options {
    std::optional<std::string> root;      // absolute and normalised
    std::optional<int> port;              // 1024..65535
    std::optional<bool> localOnly;        // --local-only: true, --relay: false
    std::optional<std::string> settings;  // the settings file instead of the default one
    bool pair = false;
    std::optional<std::string> controlSocket;  // absolute; the node's and the client's socket
    std::optional<std::string> controlGroup;   // the node serves this group's members too
    bool json = false;                         // client: print the raw result objects
    // A command for the running node (client mode) with its arguments; empty: run a node.
    std::vector<std::string> command;
};

struct ShowHelp {};
struct ShowVersion {};
struct BadOption {
    std::string message;  // Russian, for the user
};

using ParseResult = std::variant<Options, ShowHelp, ShowVersion, BadOption>;

ParseResult parseOptions(const std::vector<std::string>& args);
std::string usageText();

}  // namespace vex::cli
