#pragma once
// The command line of vex-storage-node. parseOptions never exits: it returns
// what to do, or the message for a bad option (the caller exits with 2).
// Without a command it runs a node; with one (the first word that is not an
// option, then its arguments) it is a client of the node already running.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "web/web_address.h"

namespace vex::cli {

struct Options {
    std::optional<std::string> root;      // absolute and normalised
    std::optional<int> port;              // 1024..65535
    std::optional<bool> localOnly;        // --local-only: true, --relay: false
    std::optional<std::string> settings;  // the settings file instead of the default one
    std::optional<std::string> blobStore; // --blob-store: "local" or "s3://BUCKET"
    bool pair = false;
    std::optional<std::string> controlSocket;  // absolute; the node's and the client's socket
    std::optional<std::string> controlGroup;   // the node serves this group's members too
    // --web: where the web page listens (saved), a value holding nullopt for "off".
    std::optional<std::optional<WebAddress>> web;
    bool json = false;                         // client: print the raw result objects
    // A command for the running node (client mode) with its arguments; empty: run a node.
    std::vector<std::string> command;
};

// vex-storage-node migrate-blobs --to local|s3|s3://BUCKET [--root DIR] [--settings FILE]
struct MigrateBlobsOptions {
    std::string to;
    std::optional<std::string> root;
    std::optional<std::string> settings;
};

// vex-storage-node export-keys FILE | import-keys FILE [--replace] | recover,
// each with [--root DIR] [--settings FILE]; the key commands also
// [--passphrase-file F].
struct KeyCommandOptions {
    std::string command;  // "export-keys", "import-keys" or "recover"
    std::string file;     // the backup (absolute); empty for recover
    std::optional<std::string> passphraseFile;
    bool replace = false;
    std::optional<std::string> root;
    std::optional<std::string> settings;
};

struct ShowHelp {};
struct ShowVersion {};
struct BadOption {
    std::string message;  // Russian, for the user
};

using ParseResult = std::variant<Options, ShowHelp, ShowVersion, BadOption, MigrateBlobsOptions, KeyCommandOptions>;

ParseResult parseOptions(const std::vector<std::string>& args);
std::string usageText();

}  // namespace vex::cli
