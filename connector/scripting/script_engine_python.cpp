#include "connector/scripting/script_engine_python.hpp"

namespace connector::scripting {

// Scripts of this language cannot run in this build yet: every call says so.
Result<ScriptResult> PythonEngine::Execute(const std::string&, const boost::json::object&, std::int64_t) {
  return Error::Make(Errc::kUnavailable, "scripts Python ainda não podem ser executados nesta versão do agente");
}

}  // namespace connector::scripting
