#pragma once
// Console sessions belong to browsers: a successful sign-in hands the browser a random session
// identifier in a cookie (HttpOnly, SameSite=Strict, Path=/). A request is signed in when it
// carries an identifier this agent issued AND the identity still holds a session token, so a
// sign-out or a rejected token closes every session at once.
//
// Guards for routes:
//  - requireSession: signed-in requests only; others get 302 to "/";
//  - requirePeer: a signed-in browser, or a caller presenting "Authorization: Bearer <token>"
//    equal to the agent's effective backend token (the backend calling a tool route); else 401.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "connector/console/http_types.hpp"

namespace connector::console {

inline constexpr std::string_view kSessionCookieName = "connector_session";

/// The identifiers issued to browsers. Thread-safe.
class SessionStore {
 public:
  /// Sessions kept at most; issuing one more forgets the oldest.
  static constexpr std::size_t kMaxSessions = 256;

  /// A new random identifier (64 hex digits), remembered until revoked.
  std::string Issue();
  /// True when `id` was issued and not revoked (compared in constant time).
  bool Holds(std::string_view id) const;
  void Revoke(std::string_view id);
  void RevokeAll();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> ids_;  // guarded by mu_, oldest first
};

/// The agent's session store.
SessionStore& consoleSessions();

/// True when the request carries a held session cookie and the identity holds a session token.
bool hasConsoleSession(const HttpRequest& req);
/// True when the request's "Authorization: Bearer" token equals the effective backend token
/// (which must be non-empty).
bool hasBackendBearer(const HttpRequest& req);

/// Set-Cookie values that hand out `id`, and that make the browser forget its session.
std::string sessionCookie(std::string_view id);
std::string clearedSessionCookie();

/// Runs `h` only for a signed-in request; any other gets 302 to "/" (a GET with the short link
/// body, other methods without body).
Handler requireSession(Handler h);
/// Runs `h` for a signed-in request or one bearing the effective backend token; else 401.
Handler requirePeer(Handler h);

}  // namespace connector::console
