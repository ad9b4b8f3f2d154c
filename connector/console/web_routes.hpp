#pragma once
// The console's routes on the agent's router. They are added before the provisioning routes, in
// the console's fixed order; the console's pages and handlers join them here as they are built.
#include "connector/console/router.hpp"

namespace connector::console {

/// Adds the console's routes to `router` (called once, by buildAgentRouter, before the
/// provisioning routes).
void setupWebRoutes(Router& router);

}  // namespace connector::console
