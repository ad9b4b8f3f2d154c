/*
 * Checks how requests are matched to routes and which answers the router gives by itself: 301 for
 * an unclean path, 400 for a bad escape, 403 for a foreign origin, 404 and 405. Tables of cases
 * run through ServeNow against one sample router whose handlers echo their name and variables, so
 * the body shows which route was taken. Separate tests build small routers to pin down the order
 * of matching. The final two cover cookies, query values and redirects without a router.
 */
#include "connector/console/router.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace connector::console {
namespace {

// HttpResponse::Text ends the body with a newline, which is why the expected bodies read
// "config\n" and so on.
HttpResponse say(std::string text) { return HttpResponse::Text(200, text); }

// A table shaped like the agent's: a prefix route first, literal and variable routes, routes that
// share a path with different methods, a later route whose path an earlier template could only
// match with a different segment count.
std::shared_ptr<const Router> sampleRouter() {
  // The order of these calls is part of the test, because the first route that fits wins. The two
  // /dup routes show this, and backend/list stands after the {id} templates to show that they do
  // not capture it.
  auto r = std::make_shared<Router>();
  r->PathPrefix("/static/", [](const HttpRequest& q) { return say("static " + q.path); });
  r->Handle("GET", "/config", [](const HttpRequest&) { return say("config"); });
  r->Handle("GET", "/api/data-dictionary/{id}", [](const HttpRequest& q) { return say("get " + q.Var("id")); });
  r->Handle("PUT", "/api/data-dictionary/{id}", [](const HttpRequest& q) { return say("put " + q.Var("id")); });
  r->Handle("GET", "/api/data-dictionary/{id}/progress",
            [](const HttpRequest& q) { return say("progress " + q.Var("id")); });
  r->Handle("DELETE", "/api/data-dictionary/{dict_id}/table/{table_name}",
            [](const HttpRequest& q) { return say("drop " + q.Var("dict_id") + "|" + q.Var("table_name")); });
  r->Handle("GET", "/api/data-dictionary/backend/list", [](const HttpRequest&) { return say("backend list"); });
  r->Handle("GET", "/dup", [](const HttpRequest&) { return say("first"); });
  r->Handle("GET", "/dup", [](const HttpRequest&) { return say("second"); });
  r->Handle("GET", "/", [](const HttpRequest&) { return say("home"); });
  r->Handle({"GET", "HEAD", "OPTIONS"}, "/api/connector/identify", [](const HttpRequest&) { return say("identify"); });
  r->Handle("POST", "/api/login", [](const HttpRequest&) { return say("login"); });
  r->Handle({"POST", "OPTIONS"}, "/api/connector/register", [](const HttpRequest&) { return say("register"); })
      .AllowCrossOrigin();
  return r;
}

// Splits the target at the first question mark: "/config?tab=1" gives the path "/config" and the
// query "tab=1". The path stays percent-encoded, as decoding is the router's task. The default
// Host header serves the cases that do not deal with origins.
HttpRequest request(const std::string& method, const std::string& target,
                    HeaderList headers = {{"Host", "127.0.0.1:8081"}}) {
  HttpRequest q;
  q.method = method;
  q.target = target;
  auto qm = target.find('?');
  q.path = target.substr(0, qm);
  if (qm != std::string::npos) q.query = target.substr(qm + 1);
  q.headers = std::move(headers);
  return q;
}

// One request and its expected answer. An empty location also demands that no Location header is
// set.
struct RouteCase {
  std::string name;
  std::string method;
  std::string target;
  int status;
  std::string body;      // exact body
  std::string location;  // expected Location header (redirects)
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class RouterTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouterTable, Answers) {
  const auto& c = GetParam();
  // Built once and shared by all cases of this test, which works because serving does not change
  // the routes.
  static const auto router = sampleRouter();
  HttpResponse r = ServeNow(router, request(c.method, c.target));
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.body);
  EXPECT_EQ(r.Get("Location"), c.location);
}

// A variable is decoded after the path is split, so a%2Fb stays one segment and arrives as "a/b".
// Dots are treated differently: %2e%2e counts as "..", so /api/%2e%2e/config is redirected to
// /config. In /a/b/../../config the two steps up remove b and then a. Cleaning keeps a trailing
// slash but drops a trailing dot, and its 301 has no body, even for GET.
const std::vector<RouteCase> kRouteCases = {
    // Exact paths and methods.
    {"LiteralPath", "GET", "/config", 200, "config\n", ""},
    {"QueryIgnoredForMatching", "GET", "/config?tab=1", 200, "config\n", ""},
    {"TrailingSlashIsAnotherPath", "GET", "/config/", 404, "404 page not found\n", ""},
    {"HeadIsNotGet", "HEAD", "/config", 405, "", ""},
    {"MethodIsCaseSensitive", "get", "/config", 405, "", ""},
    {"RootOnlyGet", "POST", "/", 405, "", ""},
    {"Root", "GET", "/", 200, "home\n", ""},
    {"UnknownPath", "GET", "/nothing/here", 404, "404 page not found\n", ""},
    {"FirstAddedWins", "GET", "/dup", 200, "first\n", ""},
    {"SeveralMethodsOneRoute", "OPTIONS", "/api/connector/identify", 200, "identify\n", ""},
    {"SeveralMethodsOthersRefused", "DELETE", "/api/connector/identify", 405, "", ""},
    // Variables: one whole non-empty segment, percent-decoded.
    {"Variable", "GET", "/api/data-dictionary/d1", 200, "get d1\n", ""},
    {"SamePathOtherMethod", "PUT", "/api/data-dictionary/d1", 200, "put d1\n", ""},
    {"PathKnownMethodNot", "DELETE", "/api/data-dictionary/d1", 405, "", ""},
    {"VariableDecoded", "GET", "/api/data-dictionary/a%20b", 200, "get a b\n", ""},
    {"EncodedSlashStaysInSegment", "GET", "/api/data-dictionary/a%2Fb", 200, "get a/b\n", ""},
    {"EmptySegmentMatchesNoVariable", "GET", "/api/data-dictionary/", 404, "404 page not found\n", ""},
    {"VariableThenLiteral", "GET", "/api/data-dictionary/d1/progress", 200, "progress d1\n", ""},
    {"TwoVariablesDecoded", "DELETE", "/api/data-dictionary/d1/table/caf%C3%A9", 200, "drop d1|café\n", ""},
    {"LaterLiteralRouteReached", "GET", "/api/data-dictionary/backend/list", 200, "backend list\n", ""},
    {"BadEscape", "GET", "/api/data-dictionary/%zz", 400, "400 Bad Request: invalid URL escape\n", ""},
    // Prefix route: any method, any depth.
    {"PrefixGet", "GET", "/static/fonts/a.woff2", 200, "static /static/fonts/a.woff2\n", ""},
    {"PrefixAnyMethod", "POST", "/static/fonts/a.woff2", 200, "static /static/fonts/a.woff2\n", ""},
    {"PrefixNeedsItsSlash", "GET", "/static", 404, "404 page not found\n", ""},
    // Unclean paths: 301 to the cleaned path, query kept, before any route.
    {"DoubledSlash", "GET", "//config", 301, "", "/config"},
    {"DoubledSlashInside", "POST", "/api//login", 301, "", "/api/login"},
    {"DotSegment", "GET", "/api/./data-dictionary/x", 301, "", "/api/data-dictionary/x"},
    {"DotDotWithQuery", "GET", "/a/b/../../config?x=1", 301, "", "/config?x=1"},
    {"DotDotAboveRoot", "GET", "/../config", 301, "", "/config"},
    {"EncodedDotDot", "GET", "/api/%2e%2e/config", 301, "", "/config"},
    {"TrailingSlashKept", "GET", "/static//fonts/", 301, "", "/static/fonts/"},
    {"TrailingDotNoSlash", "GET", "/config/.", 301, "", "/config"},
    {"OnlySlashes", "GET", "//", 301, "", "/"},
};

// The name of each case becomes the end of its test name, so two cases must not share one.
INSTANTIATE_TEST_SUITE_P(Router, RouterTable, ::testing::ValuesIn(kRouteCases),
                         [](const auto& info) { return info.param.name; });

// The exact route was added first and wins for GET. PUT does not fit its method, so matching goes
// on to the prefix route, which takes any method.
TEST(Router, PrefixRouteTakesPrecedenceByOrder) {
  auto r = std::make_shared<Router>();
  r->Handle("GET", "/static/app.js", [](const HttpRequest&) { return say("exact"); });
  r->PathPrefix("/static/", [](const HttpRequest&) { return say("prefix"); });
  EXPECT_EQ(ServeNow(r, request("GET", "/static/app.js")).body, "exact\n");
  EXPECT_EQ(ServeNow(r, request("PUT", "/static/app.js")).body, "prefix\n");
}

// A path that fits with the wrong method does not end the search. POST /x/new fits /x/{id} by
// path, yet the later route answers it; for POST /x/other nothing else fits, and the earlier match
// turns the 404 into a 405.
TEST(Router, MethodNotAllowedOnlyWhenNoLaterRouteMatches) {
  auto r = std::make_shared<Router>();
  r->Handle("GET", "/x/{id}", [](const HttpRequest&) { return say("get"); });
  r->Handle("POST", "/x/new", [](const HttpRequest&) { return say("create"); });
  EXPECT_EQ(ServeNow(r, request("POST", "/x/new")).body, "create\n");
  EXPECT_EQ(ServeNow(r, request("POST", "/x/other")).status, 405);
}

// A request with its own headers, of which Host and Origin decide the outcome; only the status is
// compared.
struct OriginCase {
  std::string name;
  std::string method;
  std::string target;
  HeaderList headers;
  int status;
  friend void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }
};

class OriginCheck : public ::testing::TestWithParam<OriginCase> {};

// The origin's host and port must equal the Host header for methods that change state. A foreign
// origin is refused with 403 before the handler can act.
TEST_P(OriginCheck, RefusesForeignPagesOnStateChangingRoutes) {
  const auto& c = GetParam();
  static const auto router = sampleRouter();
  EXPECT_EQ(ServeNow(router, request(c.method, c.target, c.headers)).status, c.status);
}

// A request without Origin passes, as programs other than browsers usually send none, while the
// literal "null" counts as foreign. Host names compare without regard to case, but a different
// port is enough for a refusal. GET is let through, and so is the route marked with
// AllowCrossOrigin.
const std::vector<OriginCase> kOriginCases = {
    {"NoOrigin", "POST", "/api/login", {{"Host", "127.0.0.1:8081"}}, 200},
    {"SameOrigin", "POST", "/api/login", {{"Host", "127.0.0.1:8081"}, {"Origin", "http://127.0.0.1:8081"}}, 200},
    {"SameOriginOtherCase", "POST", "/api/login", {{"Host", "LOCALHOST:8081"}, {"Origin", "http://localhost:8081"}}, 200},
    {"ForeignOrigin", "POST", "/api/login", {{"Host", "127.0.0.1:8081"}, {"Origin", "https://evil.example"}}, 403},
    {"OtherPortIsForeign", "POST", "/api/login", {{"Host", "127.0.0.1:8081"}, {"Origin", "http://127.0.0.1:9999"}}, 403},
    {"NullOrigin", "POST", "/api/login", {{"Host", "127.0.0.1:8081"}, {"Origin", "null"}}, 403},
    {"ForeignPut", "PUT", "/api/data-dictionary/d1", {{"Host", "h:1"}, {"Origin", "http://evil"}}, 403},
    {"ForeignDelete", "DELETE", "/api/data-dictionary/d/table/t", {{"Host", "h:1"}, {"Origin", "http://evil"}}, 403},
    {"ForeignGetAllowed", "GET", "/api/data-dictionary/d1", {{"Host", "h:1"}, {"Origin", "http://evil"}}, 200},
    {"OpenRouteAllowsForeign", "POST", "/api/connector/register", {{"Host", "h:1"}, {"Origin", "https://app.example"}}, 200},
};

INSTANTIATE_TEST_SUITE_P(Router, OriginCheck, ::testing::ValuesIn(kOriginCases),
                         [](const auto& info) { return info.param.name; });

TEST(HttpRequest, CookiesAndQueryValues) {
  HttpRequest q;
  // The quotes around a cookie value and the space before the semicolon are dropped, and a second
  // header spelled in lower case is searched too.
  q.headers = {{"Cookie", "a=1; connector_session=\"abc\" ; b=2"}, {"cookie", "c=3"}};
  q.query = "x=1&name=caf%C3%A9+bar&empty=&x=2";
  EXPECT_EQ(q.Cookie("connector_session").value_or("-"), "abc");
  EXPECT_EQ(q.Cookie("c").value_or("-"), "3");
  EXPECT_FALSE(q.Cookie("missing").has_value());
  // Of two values for x the first counts. In names, + becomes a space and %C3%A9 becomes é. A
  // missing parameter looks the same as an empty one, unlike a cookie, whose optional result tells
  // them apart.
  EXPECT_EQ(q.QueryValue("x"), "1");
  EXPECT_EQ(q.QueryValue("name"), "café bar");
  EXPECT_EQ(q.QueryValue("empty"), "");
  EXPECT_EQ(q.QueryValue("none"), "");
}

// The short HTML link is meant for a client that shows the body. For DELETE the answer has the
// Location header alone, with neither body nor content type.
TEST(HttpResponse, RedirectBodyOnlyForGetAndHead) {
  auto get = HttpResponse::Redirect(request("GET", "/config"), "/", 302);
  EXPECT_EQ(get.body, "<a href=\"/\">Found</a>.\n\n");
  EXPECT_EQ(get.Get("Content-Type"), "text/html; charset=utf-8");
  auto del = HttpResponse::Redirect(request("DELETE", "/x"), "/", 302);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(del.Get("Location"), "/");
  EXPECT_EQ(del.Get("Content-Type"), "");
}

}  // namespace
}  // namespace connector::console
