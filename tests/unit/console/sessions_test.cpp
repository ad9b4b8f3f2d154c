/*
 * Runs one request per table row through requireSession and requirePeer and compares the two
 * statuses, then checks the session store and the cookie text on their own. Both guards wrap the
 * same handler, which answers 200, so a 200 means the request got past the guard. The identity and
 * the consoleSessions() store outlive a single case: a case sets its identity first, issues a
 * cookie if the row asks for one, and TearDown clears both.
 */
#include "connector/console/sessions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "connector/core/config.hpp"

namespace connector::console {
namespace {

struct Identity {
  std::string auth_token;
  std::string connector_token;
};

struct GuardCase {
  std::string name;
  Identity identity;
  bool send_issued_cookie;     // the cookie of a session issued by this agent
  std::string other_cookie;    // a cookie value never issued (when not empty)
  std::string authorization;   // Authorization header (when not empty)
  std::string method;
  int session_status;          // what requireSession answers
  int peer_status;             // what requirePeer answers
  friend void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }
};

class Guards : public ::testing::TestWithParam<GuardCase> {
 protected:
  // Without this, a cookie or token left by one row could open a guard in the next.
  void TearDown() override {
    consoleSessions().RevokeAll();
    core::resetIdentityForTests();
  }
};

TEST_P(Guards, LetThroughOnlyWhatTheyShould) {
  const auto& c = GetParam();
  core::ConnectorConfig id;
  id.AuthToken = c.identity.auth_token;
  id.ConnectorToken = c.identity.connector_token;
  id.GroupID = "g1";
  core::resetIdentityForTests(id);

  HttpRequest req;
  req.method = c.method;
  req.path = "/api/config/scripts/1";
  // The session cookie comes second in the header, after an unrelated one, so the guard has to
  // pick it out by name.
  if (c.send_issued_cookie) req.headers.emplace_back("Cookie", "locale=en-US; connector_session=" + consoleSessions().Issue());
  if (!c.other_cookie.empty()) req.headers.emplace_back("Cookie", "connector_session=" + c.other_cookie);
  if (!c.authorization.empty()) req.headers.emplace_back("Authorization", c.authorization);

  Handler ok([](const HttpRequest&) { return HttpResponse::Text(200, "ran"); });
  HttpResponse s = requireSession(ok).Call(req);
  EXPECT_EQ(s.status, c.session_status);
  // The redirect carries a body for GET only; the DELETE and POST rows expect an empty one.
  if (s.status == 302) {
    EXPECT_EQ(s.Get("Location"), "/");
    EXPECT_EQ(s.body.empty(), c.method != "GET");
  }
  EXPECT_EQ(requirePeer(ok).Call(req).status, c.peer_status);
}

// A bearer token never satisfies requireSession here, while requirePeer takes either a session
// cookie or a bearer token. With both tokens set, only the connector token counts: "Bearer jwt"
// gets 401 beside "bc_perm" but 200 when "jwt" is the only token.
const std::vector<GuardCase> kGuardCases = {
    {"CookieAndSessionToken", {"jwt", ""}, true, "", "", "GET", 200, 200},
    {"SessionTokenButNoCookie", {"jwt", ""}, false, "", "", "GET", 302, 401},
    {"ForgedCookie", {"jwt", ""}, false, std::string(64, 'a'), "", "GET", 302, 401},
    {"CookieButSessionTokenGone", {"", "bc_perm"}, true, "", "", "GET", 302, 401},
    {"NoSessionDeleteHasNoBody", {"jwt", ""}, false, "", "", "DELETE", 302, 401},
    {"BearerConnectorToken", {"", "bc_perm"}, false, "", "Bearer bc_perm", "POST", 302, 200},
    {"BearerSchemeAnyCase", {"", "bc_perm"}, false, "", "bearer bc_perm", "POST", 302, 200},
    {"BearerSessionTokenWhileConnectorTokenRules", {"jwt", "bc_perm"}, false, "", "Bearer jwt", "POST", 302, 401},
    {"BearerSessionTokenAlone", {"jwt", ""}, false, "", "Bearer jwt", "POST", 302, 200},
    {"WrongBearer", {"", "bc_perm"}, false, "", "Bearer bc_other", "POST", 302, 401},
    {"BearerPrefixOfToken", {"", "bc_perm"}, false, "", "Bearer bc_", "POST", 302, 401},
    {"EmptyBearerWithoutTokens", {"", ""}, false, "", "Bearer ", "POST", 302, 401},
    {"BasicSchemeRefused", {"", "bc_perm"}, false, "", "Basic bc_perm", "POST", 302, 401},
};

// GoogleTest needs these names unique and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Sessions, Guards, ::testing::ValuesIn(kGuardCases),
                         [](const auto& info) { return info.param.name; });

TEST(SessionStore, IssuesDistinctIdsAndForgetsRevokedAndOldest) {
  SessionStore store;
  std::set<std::string> seen;
  std::string first = store.Issue();
  EXPECT_EQ(first.size(), 64u);
  seen.insert(first);
  // Starts at 1 because `first` already fills one place, so the store ends exactly at its cap with
  // nothing dropped yet.
  for (std::size_t i = 1; i < SessionStore::kMaxSessions; ++i) seen.insert(store.Issue());
  // A set drops duplicates, so a repeated ID would make it smaller than the cap.
  EXPECT_EQ(seen.size(), SessionStore::kMaxSessions);
  EXPECT_TRUE(store.Holds(first));
  std::string newest = store.Issue();  // one over the cap: the oldest goes
  EXPECT_FALSE(store.Holds(first));
  EXPECT_TRUE(store.Holds(newest));
  store.Revoke(newest);
  EXPECT_FALSE(store.Holds(newest));
  EXPECT_FALSE(store.Holds(""));
  store.RevokeAll();
  EXPECT_EQ(store.size(), 0u);
}

TEST(SessionCookie, IsHttpOnlyStrictAndSiteWide) {
  std::string c = sessionCookie("abc");
  EXPECT_EQ(c, "connector_session=abc; Path=/; HttpOnly; SameSite=Strict");
  std::string cleared = clearedSessionCookie();
  EXPECT_NE(cleared.find("connector_session=;"), std::string::npos);
  EXPECT_NE(cleared.find("Max-Age=0"), std::string::npos);
}

}  // namespace
}  // namespace connector::console
