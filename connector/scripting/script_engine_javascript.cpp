#include "connector/scripting/script_engine_javascript.hpp"

namespace connector::scripting {

// Scripts of this language cannot run in this build yet: every call says so.
Result<ScriptResult> JavaScriptEngine::Execute(const std::string&, const boost::json::object&, std::int64_t) {
  return Error::Make(Errc::kUnavailable, "scripts JavaScript ainda não podem ser executados nesta versão do agente");
}

}  // namespace connector::scripting
