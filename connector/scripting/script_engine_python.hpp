#pragma once
// The script engine of the language key "python": Starlark run in a script worker process.
#include "connector/scripting/script_engine.hpp"

namespace connector::scripting {

class PythonEngine final : public ScriptEngine {
 public:
  Result<ScriptResult> Execute(const std::string& code, const boost::json::object& params,
                               std::int64_t timeout) override;
  std::string Language() const override { return "python"; }
  void WarmUp() override;
};

}  // namespace connector::scripting
