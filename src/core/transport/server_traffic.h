#pragma once
// The names of the storage server's routes in its traffic figures
// (models/server_traffic.h). Pure.
#include <string>
#include <vector>

#include "models/server_traffic.h"

namespace vex {

// "health", "pair", "usage", "revoke", "blob_put", "blob_get", "blob_head",
// "blob_delete", "stat", or "other".
std::string serverRouteLabel(const std::string& method, const std::vector<std::string>& segments);

}  // namespace vex
