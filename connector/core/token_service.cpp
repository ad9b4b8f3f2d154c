#include "connector/core/token_service.hpp"

#include <chrono>
#include <ctime>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/core/backend_client.hpp"
#include "connector/core/config.hpp"
#include "connector/core/reply_decode.hpp"
#include "connector/core/runtime.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/loops.hpp"
#include "connector/support/timings.hpp"

namespace connector::core {
namespace {

std::string jsonObject(std::initializer_list<std::pair<const char*, std::string>> members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, k);
    out += ':';
    json::AppendString(out, v);
  }
  out += '}';
  return out;
}

std::string localDateTime(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Error refuseOtherGroup(const std::string& group_id) {
  log::Logf("⛔ Login refused: the account's group ({}) is not the connector token's", group_id);
  return ErrAccountOfOtherGroup();
}

}  // namespace

const Error& ErrAccountOfOtherGroup() {
  static const Error* e = new Error(
      Error::Make(Errc::kAuth, "a conta pertence a outro grupo que o token de conexão deste conector").WithStatus(403));
  return *e;
}

Result<TokenValidation> validateConnectorToken(const std::string& token) {
  auto reply = callBackend({.method = "POST",
                            .path = "/api/connector/validate-token",
                            .json_body = jsonObject({{"token", token}}),
                            .bearer = false,
                            .timeout = timings().token_call_timeout});
  if (!reply.ok()) return Wrapf(reply.error(), "erro ao conectar ao backend: {}", reply.error());
  if (reply->status != 200)
    return Errorf("token inválido: {}", reply->body).WithStatus(static_cast<int>(reply->status));
  auto rec = decodeReply(reply->body, "TokenValidationResponse",
                         {{"valid", FieldKind::kBool},
                          {"group_id", FieldKind::kString},
                          {"client_id", FieldKind::kString},
                          {"group_name", FieldKind::kString},
                          {"token_id", FieldKind::kString},
                          {"connector_name", FieldKind::kString}});
  if (!rec.ok()) return Wrapf(rec.error(), "erro ao decodificar resposta: {}", rec.error());
  TokenValidation v;
  v.valid = rec->Bool("valid");
  v.group_id = rec->String("group_id");
  v.client_id = rec->String("client_id");
  v.group_name = rec->String("group_name");
  v.token_id = rec->String("token_id");
  v.connector_name = rec->String("connector_name");
  v.body = std::move(reply->body);
  return v;
}

Result<void> revalidateConnectorToken() {
  const std::string token = getConnectorToken();
  auto v = validateConnectorToken(token);
  if (!v.ok()) return v.error();
  if (!v->valid) return Errorf("token inválido: {}", v->body).WithStatus(200);
  // An activation while the call ran holds a newer token with its own group: that one stands.
  bool still_held = true;
  (void)commitIdentity([&](ConnectorConfig& r) {
    still_held = r.ConnectorToken == token;
    if (still_held) setConnectorTokenInfo(r, token, v->token_id, v->group_id, v->group_name, v->client_id, v->connector_name);
    return false;
  });
  if (!still_held) {
    log::Logf("⚠️  Token revalidation dropped: another connector token was activated meanwhile");
    return Ok();
  }
  log::Logf("✅ Token revalidated: group={} ({})", v->group_name, v->group_id);
  return Ok();
}

Result<void> loginToBackend(const std::string& email, const std::string& password) {
  auto reply = callBackend({.method = "POST",
                            .path = "/api/connector/login",
                            .json_body = jsonObject({{"email", email},
                                                     {"password", password},
                                                     {"connector_id", getConnectorID()}}),
                            .bearer = false,
                            .timeout = timings().login_timeout});
  if (!reply.ok()) return Wrapf(reply.error(), "error making login request: {}", reply.error());
  if (reply->status != 200)
    return Errorf("login failed (status {}): {}", reply->status, reply->body).WithStatus(static_cast<int>(reply->status));
  auto rec = decodeReply(reply->body, "LoginResponse",
                         {{"token", FieldKind::kString},
                          {"connector_id", FieldKind::kString},
                          {"group_id", FieldKind::kString},
                          {"group_name", FieldKind::kString},
                          {"user_email", FieldKind::kString},
                          {"user_name", FieldKind::kString}});
  if (!rec.ok()) return Wrapf(rec.error(), "error decoding response: {}", rec.error());

  const std::string group_id = rec->String("group_id");
  // A connector token already held stays the agent's credential and keeps its group: the
  // sign-in adds the session token only, and only for an account of that group (any account of
  // the backend could otherwise open the console and replace the token).
  auto otherGroup = [&](const ConnectorConfig& r) { return !r.ConnectorToken.empty() && r.GroupID != group_id; };
  if (otherGroup(identitySnapshot())) return refuseOtherGroup(group_id);
  // The change, the save and the current IDs are one step, so simultaneous sign-ins cannot leave
  // the file on one group and the link on another.
  bool refused = false;
  auto saved = commitIdentity([&](ConnectorConfig& r) {
    if (otherGroup(r)) {  // a token of another group was activated meanwhile
      refused = true;
      return false;
    }
    if (!r.ConnectorToken.empty()) {
      r.AuthToken = rec->String("token");  // the connector token's group stays current
      return false;
    }
    setAuthInfo(r, rec->String("token"), group_id, rec->String("group_name"));
    return true;
  });
  if (refused) return refuseOtherGroup(group_id);
  if (!saved.ok()) log::Logf("⚠️  Error saving config: {}", saved.error());

  log::Logf("✅ Login successful!");
  log::Logf("   User: {} ({})", rec->String("user_name"), rec->String("user_email"));
  log::Logf("   Group: {} ({})", rec->String("group_name"), group_id);
  log::Logf("📋 Connector ID: {}", currentConnectorID());
  return Ok();
}

Result<void> refreshToken() {
  if (hasConnectorToken()) return Ok();
  const std::string renewing = getAuthToken();
  auto reply = callBackend({.method = "POST",
                            .path = "/api/auth/refresh",
                            .json_body = std::string(),
                            .timeout = timings().token_call_timeout});
  if (!reply.ok()) {
    if (reply.error().Kind() == Errc::kInvalidInput)
      return Wrapf(reply.error(), "erro ao criar requisição: {}", reply.error());
    return Wrapf(reply.error(), "erro ao fazer refresh: {}", reply.error());
  }
  if (reply->status != 200)
    return Errorf("backend retornou status {}: {}", reply->status, reply->body).WithStatus(static_cast<int>(reply->status));
  auto rec = decodeReply(reply->body, "RefreshResponse", {{"token", FieldKind::kString}, {"expires_at", FieldKind::kInt64}});
  if (!rec.ok()) return Wrapf(rec.error(), "erro ao decodificar resposta: {}", rec.error());
  // A sign-in, an activation or a sign-out while the call ran replaced the session renewed here:
  // the renewed token of the old session is not stored over it.
  bool still_held = true;
  (void)commitIdentity([&](ConnectorConfig& r) {
    still_held = r.ConnectorToken.empty() && r.AuthToken == renewing;
    if (still_held) setAuthInfo(r, rec->String("token"), r.GroupID, r.GroupName);
    return false;
  });
  if (!still_held) {
    log::Logf("⚠️  Token renewal dropped: the session changed meanwhile");
    return Ok();
  }
  log::Logf("🔐 Token updated. Expires at: {}", localDateTime(rec->Int("expires_at")));
  return Ok();
}

void tokenRenewalLoop() {
  using Clock = std::chrono::steady_clock;
  static SingleLoop* const slot = new SingleLoop();
  const std::uint64_t generation = LoopGeneration();
  if (!slot->Claim(generation)) return;  // one loop renews for every sign-in
  const auto interval = timings().token_renewal_interval;
  // Renews until a call succeeds; false when the loop was stopped.
  auto renew = [&] {
    log::Logf("🔄 Renewing authentication token...");
    for (;;) {
      auto r = refreshToken();
      if (r.ok()) {
        log::Logf("✅ Token renewed successfully! Valid for 24 more hours");
        return true;
      }
      log::Logf("❌ Error renewing token: {}. Retrying in 5 minutes...", r.error());
      if (!SleepInLoop(timings().token_renewal_retry, generation)) return false;
    }
  };
  // A ticker: ticks fall on a fixed grid from the start. A tick that falls while a renewal (with
  // its retries) runs waits and is taken at once afterwards; any further ones are dropped.
  auto tick = Clock::now() + interval;
  for (;;) {
    if (!SleepUntilInLoop(tick, generation)) return;
    tick += interval;
    if (!renew()) return;
    const auto now = Clock::now();
    while (tick + interval <= now) tick += interval;
  }
}

}  // namespace connector::core
