#include "connector/scripting/script_engine_go.hpp"

namespace connector::scripting {

// Scripts of this language cannot run in this build yet: every call says so.
Result<ScriptResult> GoScriptEngine::Execute(const std::string&, const boost::json::object&, std::int64_t) {
  return Error::Make(Errc::kUnavailable, "scripts Go ainda não podem ser executados nesta versão do agente");
}

}  // namespace connector::scripting
