/*
 * Builds the command table, control socket and web page around one service, and opens and closes
 * the two listeners together.
 */
#include "surfaces/node_surfaces.h"

namespace vex {

// The control and web servers take a reference to _commands, so it must stay declared before them.
NodeSurfaces::NodeSurfaces(asio::io_context& io, StorageService& service, NodeCommands::ShutdownHook shutdown)
    : _commands(service, std::move(shutdown)), _control(io, service, _commands), _web(io, service, _commands) {
    _commands.attachWebPage(&_web);
}

void NodeSurfaces::bindControl(const std::string& path, std::optional<gid_t> managingGroup) {
    _control.bind(path, managingGroup);
    _controlBound = true;
}

void NodeSurfaces::open(const std::optional<WebAddress>& webAddress, const PreferencesStore& settings) {
    if (_controlBound) _control.startAccepting();
    _web.start(webAddress, settings);
}

Task<void> NodeSurfaces::close() {
    co_await _control.close();
    co_await _web.close();
    // Detached only after both listeners have finished closing.
    _commands.attachWebPage(nullptr);
}

}  // namespace vex
