/*
 * Keeps the console's sign-in sessions in memory and decides whether a request may reach a guarded
 * handler. Issue creates an id that travels in the session cookie, and hasConsoleSession later
 * looks it up in the shared store. The two wrappers put such checks in front of a handler: one
 * accepts a session only, the other also the agent's own backend token. The store's mutex guards
 * the list of ids, so any thread may call it.
 */
#include "connector/console/sessions.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <random>

#include "connector/core/config.hpp"

namespace connector::console {
namespace {

bool equalConstantTime(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must leave
  // first; only the length can show in the timing.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string randomHex(std::size_t bytes) {
  std::array<unsigned char, 64> buf{};
  // Requests above 64 bytes are cut to the buffer's size. Each byte gives two digits, so Issue's
  // 32 bytes make a 64-character id.
  if (bytes > buf.size()) bytes = buf.size();
  if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) {
    std::random_device rd;  // /dev/urandom on Linux
    for (std::size_t i = 0; i < bytes; ++i) buf[i] = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (std::size_t i = 0; i < bytes; ++i) {
    out += kHex[buf[i] >> 4];
    out += kHex[buf[i] & 15];
  }
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string SessionStore::Issue() {
  std::string id = randomHex(32);
  std::lock_guard lock(mu_);
  // New ids go to the back, so going over the maximum drops the oldest session first.
  ids_.push_back(id);
  while (ids_.size() > kMaxSessions) ids_.pop_front();
  return id;
}

bool SessionStore::Holds(std::string_view id) const {
  if (id.empty()) return false;
  std::lock_guard lock(mu_);
  bool found = false;
  // No early exit, so the time taken does not tell which entry matched.
  for (const auto& held : ids_) found |= equalConstantTime(held, id);
  return found;
}

void SessionStore::Revoke(std::string_view id) {
  std::lock_guard lock(mu_);
  for (auto it = ids_.begin(); it != ids_.end(); ++it) {
    if (equalConstantTime(*it, id)) {
      ids_.erase(it);
      return;
    }
  }
}

void SessionStore::RevokeAll() {
  std::lock_guard lock(mu_);
  ids_.clear();
}

std::size_t SessionStore::size() const {
  std::lock_guard lock(mu_);
  return ids_.size();
}

SessionStore& consoleSessions() {
  // Never destroyed, so threads still running at process exit can use it.
  static SessionStore* store = new SessionStore();  // lives as long as the process
  return *store;
}

bool hasConsoleSession(const HttpRequest& req) {
  auto cookie = req.Cookie(kSessionCookieName);
  if (!cookie || !consoleSessions().Holds(*cookie)) return false;
  // A held id is not enough: once the auth token is empty, existing cookies stop counting as
  // signed in.
  return !core::getAuthToken().empty();
}

bool hasBackendBearer(const HttpRequest& req) {
  std::string header = req.Header("Authorization");
  std::string_view v = trimBlanks(header);
  constexpr std::string_view kScheme = "Bearer ";
  // v is already trimmed, so "Bearer" followed only by blanks is too short and fails here.
  if (v.size() <= kScheme.size() || !EqualFold(v.substr(0, kScheme.size()), kScheme)) return false;
  std::string_view presented = trimBlanks(v.substr(kScheme.size()));
  std::string token = core::getEffectiveToken();
  // An empty configured token never matches, whatever was presented.
  return !token.empty() && equalConstantTime(presented, token);
}

std::string sessionCookie(std::string_view id) {
  return std::string(kSessionCookieName) + "=" + std::string(id) + "; Path=/; HttpOnly; SameSite=Strict";
}

std::string clearedSessionCookie() {
  // Name and Path must equal those of sessionCookie, or the browser would keep the old cookie.
  return std::string(kSessionCookieName) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
}

Handler requireSession(Handler h) {
  return h.WithCheck([](const HttpRequest& req) -> std::optional<HttpResponse> {
    if (hasConsoleSession(req)) return std::nullopt;
    return HttpResponse::Redirect(req, "/", 302);
  });
}

Handler requirePeer(Handler h) {
  return h.WithCheck([](const HttpRequest& req) -> std::optional<HttpResponse> {
    if (hasConsoleSession(req) || hasBackendBearer(req)) return std::nullopt;
    return HttpResponse::Text(401, "Unauthorized");
  });
}

}  // namespace connector::console
