#pragma once
// The local server's own routes, added after the console's, none behind the session guard:
//
//   GET  /                           sign-in page (./login_ui.html), or 302 to /config when signed in
//   POST /api/login                  sign-in with e-mail and password (issues the session cookie)
//   POST /api/activate-token         activation of a connector token
//   GET  /api/logout                 sign-out (only for a signed-in request), then 303 to /
//   GET  /api/status                 status report for the console's pages
//   GET  /health                     health report
//   GET, HEAD, OPTIONS /api/connector/identify   who listens here (open to other origins)
//   POST, OPTIONS /api/connector/register        token activation from another origin
//
// A successful sign-in or activation brings an unconfigured agent on line without a restart:
// the configuration is loaded, the functions registered, the refresh, the backend link and (for a
// session token) its renewal started. A load that fails for another reason than a refusal
// (401/403) starts the connect sequence in the background, so the agent comes on line once the
// backend recovers.
//
// Replacing a connector token already held (through /api/activate-token or
// /api/connector/register) needs a signed-in console session, and while a connector token is held
// only an account of that token's group may sign in (another group's account gets 403 and no
// session).
#include <cstddef>
#include <string>

#include "connector/console/http_types.hpp"
#include "connector/console/router.hpp"

namespace connector::console {

/// Sign-ins and token activations (which wait on the backend) served at once; beyond, 503.
inline constexpr std::size_t kMaxProvisioningCalls = 4;

/// Adds the eight routes, in the order above.
void addProvisioningRoutes(Router& router);

HttpResponse handleConnectorLogin(const HttpRequest& req);
HttpResponse handleActivateToken(const HttpRequest& req);
/// Sets the four CORS headers of the two routes for other origins.
void setProvisioningCORS(HttpResponse& res);

/// Where the sign-in page is read from ("./login_ui.html"); tests point it elsewhere.
void setLoginPagePath(std::string path);

}  // namespace connector::console
