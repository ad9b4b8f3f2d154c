/*
 * Hands out one process-wide hook table, created on first use and never freed.
 */
#include "connector/core/startup_hooks.hpp"

namespace connector::core {

StartupHooks& startupHooks() {
  static StartupHooks* h = new StartupHooks();
  return *h;
}

}  // namespace connector::core
