#pragma once
// What start-up calls of the folders built on top of the core (console, script engines, local
// server). Each slot has a harmless default; the composition root fills them.
#include <functional>

namespace connector::core {

struct StartupHooks {
  std::function<void()> initWebUI = [] {};
  std::function<void()> initScriptEngines = [] {};
  std::function<void()> startHTTPServer = [] {};
};

StartupHooks& startupHooks();

}  // namespace connector::core
