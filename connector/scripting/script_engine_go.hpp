#pragma once
// The script engine of the language key "go".
#include "connector/scripting/script_engine.hpp"

namespace connector::scripting {

class GoScriptEngine final : public ScriptEngine {
 public:
  Result<ScriptResult> Execute(const std::string& code, const boost::json::object& params,
                               std::int64_t timeout) override;
  std::string Language() const override { return "go"; }
};

}  // namespace connector::scripting
