/*
 * Turns a BackendCall into one HTTP request, and tells from an error whether that request was ever
 * built.
 */
#include "connector/core/backend_client.hpp"

#include "connector/core/config.hpp"
#include "connector/core/runtime.hpp"
#include "connector/support/timings.hpp"

namespace connector::core {

Result<http::Response> callBackend(const BackendCall& call) {
  http::Request req;
  req.method = call.method;
  req.url = backendURL() + call.path;
  req.timeout = call.timeout.count() > 0 ? call.timeout : timings().backend_call_timeout;
  if (call.bearer) req.headers.emplace_back("Authorization", "Bearer " + getEffectiveToken());
  if (call.json_body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *call.json_body;
  }
  return http::Do(req);
}

bool requestNotBuilt(const Error& e) {
  // The kind alone is too broad, so the message text decides too; rewording those errors would
  // change the answer.
  const std::string& t = e.Text();
  return e.Is(Errc::kInvalidInput) && (t.starts_with("parse ") || t.ends_with(": invalid URL"));
}

}  // namespace connector::core
