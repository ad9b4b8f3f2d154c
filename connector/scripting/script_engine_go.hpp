#pragma once
// The script engine of the language key "go" (and of scripts without a language): Go source run
// by an interpreter in a script worker process.
#include "connector/scripting/script_engine.hpp"

namespace connector::scripting {

class GoScriptEngine final : public ScriptEngine {
 public:
  Result<ScriptResult> Execute(const std::string& code, const boost::json::object& params,
                               std::int64_t timeout) override;
  std::string Language() const override { return "go"; }
  void WarmUp() override;
};

}  // namespace connector::scripting
