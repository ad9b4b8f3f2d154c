#include "connector/scripting/script_engine_python.hpp"

#include "connector/scripting/script_workers.hpp"

namespace connector::scripting {

// Starlark scripts run in a worker process (script_workers.hpp) as the file "script.star"; the
// global `result` is the run's result.
Result<ScriptResult> PythonEngine::Execute(const std::string& code, const boost::json::object& params,
                                           std::int64_t timeout) {
  static const WorkerRun kind{"python", "Python", "[Python]", true};
  return RunInScriptHost(kind, code, params, timeout);
}

void PythonEngine::WarmUp() { WarmUpScriptHost(); }

}  // namespace connector::scripting
