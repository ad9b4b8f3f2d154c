#include "connector/console/provisioning.hpp"

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "connector/console/sessions.hpp"
#include "connector/core/backend_client.hpp"
#include "connector/core/backend_link.hpp"
#include "connector/core/backend_config_loader.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_refresh.hpp"
#include "connector/core/connect_sequence.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/reply_decode.hpp"
#include "connector/core/runtime.hpp"
#include "connector/core/token_service.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/tasks.hpp"

namespace connector::console {
namespace {

namespace bj = boost::json;

struct Settings {
  std::mutex mu;
  std::string login_page = "./login_ui.html";  // guarded by mu
};

Settings& settings() {
  static Settings* s = new Settings();  // lives as long as the process
  return *s;
}

std::string loginPagePath() {
  std::lock_guard lock(settings().mu);
  return settings().login_page;
}

bool linkConnected() { return core::isLinkConnected(); }

// The link replaces a connection that is already open, so a repeated sign-in keeps one link.
void startLink() { StartTask(core::connectToBackend, "backend link"); }

// Decodes a request body the way a JSON decoder fills a record of text fields: a JSON object
// (or null) whose named members, matched without regard to case, are texts or null; other
// members are ignored. Anything else is refused.
std::optional<std::map<std::string, std::string>> decodeTextFields(const std::string& body,
                                                                   std::initializer_list<const char*> fields) {
  auto parsed = json::Parse(body);
  if (!parsed.ok()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const char* f : fields) out[f] = "";
  if (parsed->is_null()) return out;
  const bj::object* obj = parsed->if_object();
  if (obj == nullptr) return std::nullopt;
  for (const auto& member : *obj) {
    for (const char* f : fields) {
      if (!EqualFold(member.key(), f)) continue;
      if (member.value().is_null()) continue;
      const bj::string* s = member.value().if_string();
      if (s == nullptr) return std::nullopt;
      out[f] = std::string(s->data(), s->size());
    }
  }
  return out;
}

HttpResponse needsTokenReply() {
  bj::object o;
  o["success"] = true;
  o["needs_token"] = true;
  o["message"] = "Login realizado. Configure um Token de Conexão para conectar ao backend.";
  o["connector_id"] = core::getConnectorID();
  return JsonReply(200, o);
}

HttpResponse signedInReply(const std::string& group_id) {
  bj::object o;
  o["success"] = true;
  o["group_id"] = group_id;
  o["connector_id"] = core::getConnectorID();
  return JsonReply(200, o);
}

// Registration, refresh, link and (for a session token) renewal after a successful load.
void bringOnline(bool start_renewal) {
  core::registerAllFunctions();
  core::startConfigRefreshLoop();
  startLink();
  if (start_renewal && !core::hasConnectorToken()) StartTask(core::tokenRenewalLoop, "token renewal");
}

std::string tokenMarker() {
  std::string token = core::getEffectiveToken();
  if (token.empty()) return {};
  std::string_view prefix = core::kConnectorTokenPrefix;
  if (token.compare(0, prefix.size(), prefix) == 0) return std::string(prefix) + "***";
  return "jwt_***";
}

// The token activation, shared by /api/activate-token and /api/connector/register.
HttpResponse activateToken(const HttpRequest& req) {
  auto fields = decodeTextFields(req.body, {"connector_token"});
  if (!fields) return JsonError(400, "Invalid request");
  const std::string token = (*fields)["connector_token"];
  if (token.empty()) return JsonError(400, "Token is required");

  // A held connector token is replaced only from a signed-in console: otherwise any page or
  // machine that reaches this port could move the agent to a group of its choosing. The session
  // counts for the console's own pages only: the browser also sends its cookie with the requests
  // of a page of another origin on this same host (another port), and this route is open to
  // other origins.
  const bool may_replace = hasConsoleSession(req) && !isForeignOrigin(req);
  auto replacesHeldToken = [&](const core::ConnectorConfig& r) {
    return !r.ConnectorToken.empty() && r.ConnectorToken != token && !may_replace;
  };
  const char* const kTokenHeld = "Conector já possui um token de conexão. Entre no console para substituí-lo.";
  if (replacesHeldToken(core::identitySnapshot())) return JsonError(403, kTokenHeld);

  std::string request_body = "{\"token\":";
  json::AppendString(request_body, token);
  request_body += '}';
  auto reply = core::callBackend({.method = "POST",
                                  .path = "/api/connector/validate-token",
                                  .json_body = std::move(request_body),
                                  .bearer = false});
  if (!reply.ok()) return JsonError(502, "Erro ao conectar ao backend: " + reply.error().Text());
  if (reply->status != 200) return JsonError(401, "Token inválido: " + reply->body);
  auto v = core::decodeReply(reply->body, "TokenValidationResponse",
                             {{"valid", core::FieldKind::kBool},
                              {"group_id", core::FieldKind::kString},
                              {"client_id", core::FieldKind::kString},
                              {"group_name", core::FieldKind::kString},
                              {"token_id", core::FieldKind::kString},
                              {"connector_name", core::FieldKind::kString}});
  if (!v.ok()) return JsonError(500, "Erro ao processar resposta do backend");
  if (!v->Bool("valid")) return JsonError(401, "Token inválido: " + reply->body);

  const std::string group_id = v->String("group_id");
  const std::string group_name = v->String("group_name");
  // Checked again where the token is stored: another activation may have stored its token while
  // the backend validated this one.
  bool refused = false;
  auto saved = core::commitIdentity([&](core::ConnectorConfig& r) {
    if (replacesHeldToken(r)) {
      refused = true;
      return false;
    }
    core::setConnectorTokenInfo(r, token, v->String("token_id"), group_id, group_name, v->String("client_id"),
                                v->String("connector_name"));
    return true;
  });
  if (refused) return JsonError(403, kTokenHeld);
  if (!saved.ok()) log::Logf("❌ Error saving configuration: {}", saved.error());
  log::Logf("🔑 Connector token activated! Group: {} ({})", group_name, group_id);
  log::Logf("📥 Loading configuration from backend...");

  if (auto loaded = core::loadConfigFromBackend(); loaded.ok()) {
    core::registerAllFunctions();
    core::startConfigRefreshLoop();
  } else {
    log::Logf("⚠️ Error loading config: {}", loaded.error());
    if (!core::isRejection(loaded.error())) core::startConnectSequenceInBackground();
  }
  startLink();

  bj::object o;
  o["success"] = true;
  o["group_id"] = group_id;
  o["group_name"] = group_name;
  o["connector_id"] = core::currentConnectorID();
  return JsonReply(200, o);
}

HttpResponse loginPageHandler(const HttpRequest& req) {
  if (hasConsoleSession(req)) return HttpResponse::Redirect(req, "/config", 302);
  std::ifstream in(loginPagePath(), std::ios::binary);
  if (!in) return HttpResponse::Text(500, "Login page not found");
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return HttpResponse::Text(500, "Login page not found");
  HttpResponse r;
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(page);
  return r;
}

// A sign-out the console's own page asked for (its link) or the user typed. Browsers say where a
// request comes from in Sec-Fetch-Site: a link or image on another site of this host (another
// port on 127.0.0.1 carries the session cookie too) must not end the session or clear the
// configuration. A browser that does not send the header is taken at its cookie, as before.
bool signOutAskedHere(const HttpRequest& req) {
  if (!req.HasHeader("Sec-Fetch-Site")) return true;
  const std::string site = req.Header("Sec-Fetch-Site");
  return site == "same-origin" || site == "none";
}

HttpResponse logoutHandler(const HttpRequest& req) {
  // Only the browser that holds a session may sign out; anything else is just sent home.
  const bool asked_here = signOutAskedHere(req);
  if (asked_here && hasConsoleSession(req)) {
    // Decided and cleared in one step under the lock a token activation stores under: a
    // connector token activated while the sign-out runs is kept, never wiped with the rest.
    bool token_kept = false;
    (void)core::commitIdentity([&](core::ConnectorConfig& r) {
      token_kept = !r.ConnectorToken.empty();
      if (token_kept) {
        r.AuthToken.clear();
      } else {
        r = core::ConnectorConfig{};
      }
      return false;
    });
    if (token_kept) {
      log::Logf("🔒 Admin session closed. Permanent token preserved.");
    } else {
      log::Logf("🚪 Configuration cleared. Restart connector to reconnect.");
    }
    consoleSessions().RevokeAll();
  }
  HttpResponse r = HttpResponse::Redirect(req, "/", 303);
  if (asked_here && req.Cookie(kSessionCookieName)) r.Add("Set-Cookie", clearedSessionCookie());
  return r;
}

HttpResponse statusHandler(const HttpRequest&) {
  core::ConnectorConfig id = core::identitySnapshot();
  bj::object o;
  o["connector_id"] = id.ConnectorID;
  o["configured"] = !id.ConnectorToken.empty() || (!id.AuthToken.empty() && !id.GroupID.empty());
  o["connected"] = linkConnected();
  o["group_id"] = id.GroupID;
  o["group_name"] = id.GroupName;
  o["connector_name"] = id.ConnectorName;
  o["token"] = tokenMarker();
  o["has_connector_token"] = !id.ConnectorToken.empty();
  o["version"] = core::ConnectorVersion;
  o["build_date"] = core::ConnectorBuildDate;
  return JsonReply(200, o);
}

HttpResponse healthHandler(const HttpRequest&) {
  bool connected = linkConnected();
  bj::object o;
  o["status"] = "ok";
  o["connector_id"] = core::currentConnectorID();
  o["group_id"] = core::currentGroupID();
  o["connected"] = connected;
  o["backend_connected"] = connected;
  o["functions"] = static_cast<std::int64_t>(core::contarFuncoes());
  HttpResponse r = JsonReply(200, o);
  // This reply names no content type of its own: the server's guess from the body applies.
  r.headers.clear();
  return r;
}

HttpResponse identifyHandler(const HttpRequest&) {
  core::ConnectorConfig id = core::identitySnapshot();
  bj::object o;
  o["product"] = "Brevandor Connector";
  o["version"] = core::ConnectorVersion;
  o["build_date"] = core::ConnectorBuildDate;
  o["configured"] = !id.ConnectorToken.empty();
  o["connector_id"] = id.ConnectorID;
  o["group_id"] = id.GroupID;
  o["connected"] = linkConnected();
  HttpResponse r = JsonReply(200, o);
  setProvisioningCORS(r);
  r.Set("X-Brevandor-Connector", core::ConnectorVersion);
  r.Set("Server", std::string("BrevandorConnector/") + core::ConnectorVersion);
  return r;
}

HttpResponse registerHandler(const HttpRequest& req) {
  HttpResponse r = req.method == "OPTIONS" ? HttpResponse::Empty(204) : activateToken(req);
  setProvisioningCORS(r);
  return r;
}

}  // namespace

void setLoginPagePath(std::string path) {
  std::lock_guard lock(settings().mu);
  settings().login_page = std::move(path);
}

void setProvisioningCORS(HttpResponse& res) {
  res.Set("Access-Control-Allow-Origin", "*");
  res.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.Set("Access-Control-Allow-Headers", "Content-Type");
  res.Set("Access-Control-Max-Age", "3600");
}

HttpResponse handleConnectorLogin(const HttpRequest& req) {
  auto fields = decodeTextFields(req.body, {"email", "password"});
  if (!fields) return JsonError(400, "Invalid request");

  // A failed sign-in leaves the identity (and any open console session) as it was. An account of
  // another group than the connector token held gets no session at all.
  if (auto signed_in = core::loginToBackend((*fields)["email"], (*fields)["password"]); !signed_in.ok()) {
    int status = signed_in.error().Is(core::ErrAccountOfOtherGroup()) ? 403 : 401;
    return JsonError(status, "Falha ao autenticar: " + signed_in.error().Text());
  }
  if (auto saved = core::saveConnectorConfig(); !saved.ok()) log::Logf("⚠️  Error saving config: {}", saved.error());

  const std::string group_id = core::getGroupID();
  HttpResponse reply;
  if (group_id.empty()) {
    log::Logf("⚠️ Login OK but no group_id (likely client_admin). Waiting for connector token...");
    reply = needsTokenReply();
  } else {
    log::Logf("📥 Loading config from backend...");
    if (auto loaded = core::loadConfigFromBackend(); loaded.ok()) {
      bringOnline(/*start_renewal=*/true);
      reply = signedInReply(group_id);
    } else {
      log::Logf("⚠️ Error loading config from backend: {}", loaded.error());
      if (core::isRejection(loaded.error())) {
        log::Logf("🔑 Login OK but no access to group config. Waiting for connector token...");
        reply = needsTokenReply();
      } else {
        log::Logf("🌐 Network error loading config, continuing...");
        core::startConnectSequenceInBackground();
        reply = signedInReply(group_id);
      }
    }
  }
  reply.Add("Set-Cookie", sessionCookie(consoleSessions().Issue()));
  return reply;
}

HttpResponse handleActivateToken(const HttpRequest& req) { return activateToken(req); }

void addProvisioningRoutes(Router& router) {
  // Sign-in and activation wait on the backend; a backend that never answers pins at most this
  // many handlers (and their connections), and further attempts get 503 at once.
  auto backend_calls = std::make_shared<ConcurrencyLimit>(kMaxProvisioningCalls);
  router.Handle("GET", "/", loginPageHandler);
  router.Handle("POST", "/api/login", handleConnectorLogin).LimitConcurrency(backend_calls);
  router.Handle("POST", "/api/activate-token", handleActivateToken).LimitConcurrency(backend_calls);
  router.Handle("GET", "/api/logout", logoutHandler);
  router.Handle("GET", "/api/status", Handler(statusHandler).NonBlocking());
  router.Handle("GET", "/health", Handler(healthHandler).NonBlocking());
  router.Handle({"GET", "HEAD", "OPTIONS"}, "/api/connector/identify", Handler(identifyHandler).NonBlocking())
      .AllowCrossOrigin();
  router.Handle({"POST", "OPTIONS"}, "/api/connector/register", registerHandler)
      .AllowCrossOrigin()
      .LimitConcurrency(backend_calls);
}

}  // namespace connector::console
