/*
 * Hands each JavaScript run to the worker pool and waits in the shared run frame; the start
 * callback may capture by reference because RunFrame calls it before returning and keeps no copy.
 */
#include "connector/scripting/script_engine_javascript.hpp"

#include "connector/scripting/detail/js_engine.hpp"

namespace connector::scripting {

Result<ScriptResult> JavaScriptEngine::Execute(const std::string& code, const boost::json::object& params,
                                               std::int64_t timeout) {
  RunFrameOptions frame;
  frame.engine_name = "JavaScript";
  frame.timeout = timeout;
  frame.start = [&](const RunSlotPtr& slot) { detail::SubmitJsJob(detail::JsJob{code, params, slot, timeout}); };
  return RunFrame(frame);
}

void JavaScriptEngine::WarmUp() { detail::WarmUpJsPool(); }

}  // namespace connector::scripting
