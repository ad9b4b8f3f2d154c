#pragma once
// What start-up calls of the folders built on top of the core (console, script engines, local
// server). Each slot has a harmless default; connector_agent fills them (wireFeatureHooks).
#include <functional>

#include "connector/core/connect_sequence.hpp"

namespace connector::core {

struct StartupHooks {
  std::function<void()> initWebUI = [] {};
  std::function<void()> initScriptEngines = [] {};
  std::function<void()> startHTTPServer = [] {};
};

StartupHooks& startupHooks();

/// Defined by connector_agent: sets the start-up hooks and the connect sequence's steps.
void wireFeatureHooks(ConnectSteps& steps);

}  // namespace connector::core
