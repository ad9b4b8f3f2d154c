#include "connector/scripting/script_engine_go.hpp"

#include "connector/scripting/script_workers.hpp"

namespace connector::scripting {

// Go scripts run in a worker process (script_workers.hpp): a fresh interpreter per run compiles
// the script inside the source template and calls its Execute.
Result<ScriptResult> GoScriptEngine::Execute(const std::string& code, const boost::json::object& params,
                                             std::int64_t timeout) {
  static const WorkerRun kind{"go", "Go", "[Go Script]", false};
  return RunInScriptHost(kind, code, params, timeout);
}

void GoScriptEngine::WarmUp() { WarmUpScriptHost(); }

}  // namespace connector::scripting
