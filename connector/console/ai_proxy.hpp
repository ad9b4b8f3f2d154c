#pragma once
// The console's AI helpers: the page's JSON body goes to the backend's AI endpoint under the
// agent's own bearer token, and the backend's answer comes back unchanged (status, Content-Type,
// body), passed on as it arrives rather than held whole.
//
//   POST /api/ai/improve-description -> backend /api/connector/ai/improve-description
//   POST /api/ai/generate-code       -> backend /api/connector/ai/generate-code
//
// Only Content-Type "application/json" and Authorization go with the call; no header of the page's
// request is forwarded. When the browser goes away, the backend call is abandoned at once. Errors
// are plain text: 401 without a backend token, 500 when the call cannot be made, 502 when the
// backend cannot be reached or gives no reply head in time. A backend reply of any status is
// relayed as it is.
#include <memory>

#include "connector/console/http_types.hpp"

namespace connector::console {

void improveDescriptionProxyHandler(const HttpRequest& req, std::shared_ptr<ResponseWriter> writer);
void generateCodeProxyHandler(const HttpRequest& req, std::shared_ptr<ResponseWriter> writer);

}  // namespace connector::console
