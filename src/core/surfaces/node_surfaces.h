#pragma once
// Everything a running node serves to the people who manage it, wherever it
// runs (headless, under a unit, inside the desktop program): the command
// table, the control socket and the web page, built and closed the same way
// by each program. Only the storage port is essential: a control socket or a
// web page that cannot listen never stops the node.
//
// Threading: construct, call and destroy on the node loop only.
#include <sys/types.h>

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include "control/control_server.h"
#include "control/node_commands.h"
#include "services/preferences_store.h"
#include "util/async.h"
#include "web/web_address.h"
#include "web/web_server.h"

namespace vex {

class StorageService;

class NodeSurfaces {
public:
    // service must outlive the surfaces; shutdown as NodeCommands takes it.
    NodeSurfaces(asio::io_context& io, StorageService& service, NodeCommands::ShutdownHook shutdown);
    NodeSurfaces(const NodeSurfaces&) = delete;
    NodeSurfaces& operator=(const NodeSurfaces&) = delete;

    NodeCommands& commands() { return _commands; }

    // Claims the control socket's path (see ControlServer::bind for what it
    // throws: another node holds it, the folder is missing...). Clients are
    // accepted only after open().
    void bindControl(const std::string& path, std::optional<gid_t> managingGroup = std::nullopt);
    // Accepts control clients (if bound) and starts the web page at address,
    // or leaves it off for nullopt. settings: where the page keeps its token.
    void open(const std::optional<WebAddress>& webAddress, const PreferencesStore& settings);
    // The page's state as "status" shows it (web_page_control.h).
    WebPageStatus webStatus(Language language = currentLanguage()) const { return _web.webStatus(language); }
    // Stops both listeners and closes their clients; commands already running finish.
    Task<void> close();

private:
    NodeCommands _commands;
    ControlServer _control;
    WebServer _web;
    bool _controlBound = false;
};

}  // namespace vex
