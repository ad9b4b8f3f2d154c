#pragma once
// Calls to the backend's REST API: backendURL() followed by the path, JSON bodies, and the bearer
// token of the moment (getEffectiveToken) unless the call is one of the two that go without it.
#include <chrono>
#include <optional>
#include <string>

#include "connector/support/error.hpp"
#include "connector/support/http_client.hpp"

namespace connector::core {

struct BackendCall {
  std::string method = "GET";
  std::string path;  // appended to backendURL() as it is
  /// Sent with Content-Type "application/json" when set (also when empty).
  std::optional<std::string> json_body;
  bool bearer = true;  // Authorization "Bearer " + getEffectiveToken()
  /// Limit of the whole exchange; zero means Timings::backend_call_timeout. Every backend call has
  /// a limit, so a backend that accepts and never answers cannot hold its caller for good.
  std::chrono::milliseconds timeout{0};
};

/// Sends the call. Transport failures come back as errors; any HTTP status is a result.
Result<http::Response> callBackend(const BackendCall& call);

/// True when an error of callBackend means the request could not be built (its address does not
/// parse); any other failure happened on the way (refused header, connection, time-out, reply).
bool requestNotBuilt(const Error& e);

}  // namespace connector::core
