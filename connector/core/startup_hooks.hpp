#pragma once
// What start-up calls of the folders built on top of the core (console, script engines, local
// server). Each slot has a harmless default; connector_agent fills them (wireFeatureHooks).
#include <functional>


namespace connector::core {

struct StartupHooks {
  std::function<void()> initWebUI = [] {};
  std::function<void()> initScriptEngines = [] {};
  std::function<void()> startHTTPServer = [] {};
};

StartupHooks& startupHooks();

/// Defined by connector_agent: connects the later folders' operations to the core's hooks.
void wireFeatureHooks();

}  // namespace connector::core
