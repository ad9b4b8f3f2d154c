#include "connector/apiconnectors/api_connector_executor.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/crc.hpp>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector::apiconnectors {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;
using testing::FakeBackend;
using testing::FakeReply;
using testing::RecordedRequest;
using namespace std::chrono_literals;

bj::object Args(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok() && v->is_object()) << text;
  return v.ok() && v->is_object() ? v->as_object() : bj::object();
}

core::APIParameter Param(std::string name, std::string type = "string", bool required = false, std::string def = "") {
  core::APIParameter p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  p.Required = required;
  p.DefaultValue = std::move(def);
  return p;
}

// A gzip stream of `text` made of one stored (uncompressed) deflate block.
std::string Gzip(std::string_view text) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  const auto len = static_cast<std::uint16_t>(text.size());
  out.push_back('\x01');
  out.push_back(static_cast<char>(len & 0xFF));
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(~len & 0xFF));
  out.push_back(static_cast<char>((~len >> 8) & 0xFF));
  out.append(text);
  boost::crc_32_type crc;
  crc.process_bytes(text.data(), text.size());
  for (std::uint32_t v : {static_cast<std::uint32_t>(crc.checksum()), static_cast<std::uint32_t>(text.size())})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// The proxy variables of the machine running the tests must not leak into these tests.
class NoProxyEnv {
 private:
  testing::ScopedEnv a_{"HTTP_PROXY", std::nullopt}, b_{"http_proxy", std::nullopt}, c_{"HTTPS_PROXY", std::nullopt},
      d_{"https_proxy", std::nullopt}, e_{"NO_PROXY", std::nullopt}, f_{"no_proxy", std::nullopt};
};

class ApiConnectorCall : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
  }

  // GET <server>/items, five seconds.
  core::APIConnector Base() const {
    core::APIConnector c;
    c.ID = "api-1";
    c.Name = "orders";
    c.BaseURL = server_.BaseUrl();
    c.Method = "GET";
    c.Path = "/items";
    c.Timeout = 5;
    return c;
  }

  NoProxyEnv no_proxy_;
  FakeBackend server_;
};

// ---- the request as the outside API receives it -------------------------------------------

struct Shape {
  const char* name;
  std::function<void(core::APIConnector&)> setup;
  const char* args;
  const char* method;
  const char* target;
  std::optional<std::string> body;  // exact; "BOUNDARY" stands for the multipart boundary
  std::vector<std::pair<std::string, std::string>> headers;  // an empty value: must be absent
};

TEST_F(ApiConnectorCall, RequestShapes) {
  const Shape cases[] = {
      {"path and query values are encoded",
       [](auto& c) {
         c.Path = "/items/{id}/{sub}/{missing}";
         c.PathParams = {Param("id"), Param("sub", "string", false, "x y"), Param("empty")};
         c.QueryParams = {Param("q"), Param("n", "number"), Param("absent", "string", true), Param("d", "string", false, "dv")};
       },
       R"({"id": "a/b?c#d%e f", "q": "a b&c=d/é", "n": 1234567, "d": null})", "GET",
       "/items/a%2Fb%3Fc%23d%25e%20f/x%20y/%7Bmissing%7D?q=a%20b%26c%3Dd%2F%C3%A9&n=1.234567e%2B06&d=dv", "", {}},
      {"sub-delimiters, colon and at stay in a path segment",
       [](auto& c) {
         c.Path = "/items/{id}";
         c.PathParams = {Param("id")};
       },
       R"({"id": "a:b@c!$&'()*+,;="})", "GET", "/items/a:b@c!$&'()*+,;=", "", {}},
      {"a blank written in the path (a Postman path decoded from %20) is sent encoded",
       [](auto& c) {
         c.Path = "/items/monthly report/{id}";
         c.PathParams = {Param("id")};
       },
       R"({"id": "a b"})", "GET", "/items/monthly%20report/a%20b", "", {}},
      {"a base URL with a query gets further pairs after &",
       [](auto& c) {
         c.BaseURL += "/items?a=1";
         c.Path = "";
         c.QueryParams = {Param("q")};
       },
       R"({"q": "v"})", "GET", "/items?a=1&q=v", "", {}},
      {"an empty method is GET; no arguments take the defaults",
       [](auto& c) {
         c.Method = "";
         c.QueryParams = {Param("limit", "number", false, "10")};
       },
       "{}", "GET", "/items?limit=10", "", {{"Accept", "application/json"}, {"User-Agent", "AI-Assistant-Connector/1.0"}}},
      {"raw JSON body from the template",
       [](auto& c) {
         c.Method = "POST";
         c.BodyType = "raw";
         c.BodyFormat = "json";
         c.BodyTemplate = R"({"name": "{{.name}}", "n": {{.n}}, "missing": "{{.missing}}", "list": {{json .list}}})";
         c.BodyParams = {Param("ignored", "string", true, "d")};
       },
       R"({"name": "Ana", "n": 3, "list": [1, "<x>"]})", "POST", "/items",
       R"({"name": "Ana", "n": 3, "missing": "<no value>", "list": [1,"\u003cx\u003e"]})",
       {{"Content-Type", "application/json"}}},
      {"raw XML keeps a connector's Content-Type",
       [](auto& c) {
         c.Method = "PUT";
         c.BodyType = "raw";
         c.BodyFormat = "xml";
         c.BodyTemplate = "<a>{{.v}}</a>";
         c.Headers = {{"content-type", "text/xml; charset=utf-8"}};
       },
       R"({"v": "1"})", "PUT", "/items", "<a>1</a>", {{"Content-Type", "text/xml; charset=utf-8"}}},
      {"raw text by default, an empty template sends no body",
       [](auto& c) {
         c.Method = "PATCH";
         c.BodyType = "raw";
       },
       "{}", "PATCH", "/items", "", {{"Content-Type", "text/plain"}}},
      {"form-data: fields with a value and required ones; its type wins over a connector header",
       [](auto& c) {
         c.Method = "POST";
         c.BodyType = "form-data";
         c.BodyParams = {Param("a"), Param("b", "string", true), Param("c"), Param("q\"uote", "number", false, "7")};
         c.Headers = {{"Content-Type", "application/json"}};
       },
       R"({"a": "x y"})", "POST", "/items",
       "--BOUNDARY\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx y\r\n"
       "--BOUNDARY\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n\r\n"
       "--BOUNDARY\r\nContent-Disposition: form-data; name=\"q\\\"uote\"\r\n\r\n7\r\n--BOUNDARY--\r\n",
       {{"Content-Type", "multipart/form-data; boundary=BOUNDARY"}}},
      {"x-www-form-urlencoded: names sorted, repeated names in list order",
       [](auto& c) {
         c.Method = "POST";
         c.BodyType = "x-www-form-urlencoded";
         c.BodyParams = {Param("z", "string", false, "1 2"), Param("a", "string", false, "x&y"),
                         Param("a", "string", false, "second"), Param("e", "string", true)};
         c.Headers = {{"Content-Type", "text/plain"}};
       },
       "{}", "POST", "/items", "a=x%26y&a=second&e=&z=1+2", {{"Content-Type", "application/x-www-form-urlencoded"}}},
      {"JSON body: numbers and booleans converted, required ones null, later names win",
       [](auto& c) {
         c.Method = "POST";
         c.BodyType = "json";
         c.BodyParams = {Param("n", "number"),          Param("i", "integer"), Param("b", "boolean"),
                         Param("b2", "boolean"),        Param("s"),            Param("skip"),
                         Param("r", "number", true),    Param("dup", "string", false, "first"),
                         Param("dup", "number", false, "2"),
                         Param("lead", "number", false, " -1.5e1xyz"), Param("none", "number", false, "abc")};
       },
       R"({"n": "12abc", "i": 1234567, "b": "1", "b2": "True", "s": "<x>"})", "POST", "/items",
       R"({"b":true,"b2":false,"dup":2,"i":"1.234567e+06","lead":-15,"n":12,"none":0,"r":null,"s":"\u003cx\u003e"})",
       {{"Content-Type", "application/json"}}},
      {"JSON body without parameters: no body, Content-Type still set",
       [](auto& c) {
         c.Method = "POST";
         c.BodyType = "";
       },
       "{}", "POST", "/items", "", {{"Content-Type", "application/json"}, {"Content-Length", "0"}}},
      {"a lower-case post goes out as it is, without body or Content-Type",
       [](auto& c) {
         c.Method = "post";
         c.BodyParams = {Param("a", "string", false, "x")};
       },
       "{}", "post", "/items", "", {{"Content-Type", ""}}},
      {"DELETE never carries a body",
       [](auto& c) {
         c.Method = "DELETE";
         c.BodyType = "json";
         c.BodyParams = {Param("a", "string", false, "x")};
       },
       "{}", "DELETE", "/items", "", {{"Content-Type", ""}}},
      {"header precedence and argument placeholders",
       [](auto& c) {
         c.Headers = {{"accept", "text/csv"},          {"user-agent", "mine"},         {"Authorization", "Basic zzz"},
                      {"x-user", "id={{.user}};"},     {"X-Missing", "{{.nobody}}"},    {"X-Nil", "{{.nil}}"},
                      {"X-Num", "{{.n}}"}};
         c.AuthType = "bearer";
         c.AuthConfig = {{"token", "tok"}};
       },
       R"({"user": "ana", "nil": null, "n": 2.5})", "GET", "/items", "",
       {{"Accept", "text/csv"},
        {"User-Agent", "mine"},
        {"Authorization", "Bearer tok"},
        {"X-User", "id=ana;"},
        {"X-Missing", "{{.nobody}}"},
        {"X-Nil", "<nil>"},
        {"X-Num", "2.5"}}},
      {"basic authentication",
       [](auto& c) {
         c.AuthType = "basic";
         c.AuthConfig = {{"username", "user"}, {"password", "pa:ss"}};
       },
       "{}", "GET", "/items", "", {{"Authorization", "Basic dXNlcjpwYTpzcw=="}}},
      {"API key in its own header",
       [](auto& c) {
         c.AuthType = "api_key";
         c.AuthConfig = {{"header_name", "x-api-key"}, {"api_key", "k-1"}};
       },
       "{}", "GET", "/items", "", {{"X-Api-Key", "k-1"}, {"Authorization", ""}}},
      {"no authentication",
       [](auto& c) {
         c.AuthType = "none";
         c.AuthConfig = {{"token", "unused"}};
       },
       "{}", "GET", "/items", "", {{"Authorization", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    core::APIConnector conn = Base();
    c.setup(conn);
    bj::object args = Args(c.args);
    auto r = executeAPIConnector(conn, args);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const auto got = server_.Requests();
    ASSERT_EQ(got.size(), 1u);
    const RecordedRequest& req = got[0];
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    std::string boundary;
    if (const std::string ct = req.Header("Content-Type"); ct.rfind("multipart/form-data; boundary=", 0) == 0) {
      boundary = ct.substr(std::string("multipart/form-data; boundary=").size());
      EXPECT_EQ(boundary.size(), 60u);
    }
    auto with_boundary = [&](std::string s) {
      for (std::size_t p; !boundary.empty() && (p = s.find("BOUNDARY")) != std::string::npos;) s.replace(p, 8, boundary);
      return s;
    };
    if (c.body) {
      EXPECT_EQ(req.body, with_boundary(*c.body));
    }
    for (const auto& [name, value] : c.headers) {
      if (value.empty()) {
        EXPECT_TRUE(std::none_of(req.headers.begin(), req.headers.end(),
                                 [&](const auto& h) { return EqualFold(h.first, name); }))
            << name;
      } else {
        EXPECT_EQ(req.Header(name), with_boundary(value)) << name;
      }
    }
  }
}

// ---- failures before anything is sent ------------------------------------------------------

TEST_F(ApiConnectorCall, RefusalsSendNothing) {
  struct Case {
    const char* name;
    std::function<void(core::APIConnector&)> setup;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"basic without a password",
       [](auto& c) {
         c.AuthType = "basic";
         c.AuthConfig = {{"username", "u"}};
       },
       "{}", "erro ao aplicar autenticação: credenciais basic auth não configuradas"},
      {"bearer without a token",
       [](auto& c) {
         c.AuthType = "bearer";
         c.AuthConfig = {{"token", ""}};
       },
       "{}", "erro ao aplicar autenticação: token bearer não configurado"},
      {"api_key without a header name",
       [](auto& c) {
         c.AuthType = "api_key";
         c.AuthConfig = {{"api_key", "k"}};
       },
       "{}", "erro ao aplicar autenticação: api_key não configurada"},
      {"an authentication type in other letter case",
       [](auto& c) {
         c.AuthType = "Bearer";
         c.AuthConfig = {{"token", "t"}};
       },
       "{}", "erro ao aplicar autenticação: tipo de autenticação desconhecido: Bearer"},
      {"CR LF from an argument in a header value",
       [](auto& c) { c.Headers = {{"X-User", "{{.user}}"}}; }, R"({"user": "a\r\nX-Injected: 1"})",
       "erro na requisição HTTP: Get"},
      {"a line break in a header name", [](auto& c) { c.Headers = {{"X-A\nB", "v"}}; }, "{}",
       "net/http: invalid header field name"},
      {"NUL in a credential",
       [](auto& c) {
         c.AuthType = "bearer";
         c.AuthConfig = {{"token", std::string("a\0b", 3)}};
       },
       "{}", "invalid header field value for \"Authorization\""},
      {"a method that is no token", [](auto& c) { c.Method = "GE T"; }, "{}",
       "erro ao criar requisição: net/http: invalid method \"GE T\""},
      {"a URL with a control character", [](auto& c) { c.Path = "/a\x7f"; }, "{}",
       "erro ao criar requisição: parse"},
      {"a template that does not parse",
       [](auto& c) {
         c.Method = "POST";
         c.BodyType = "raw";
         c.BodyTemplate = "{{.name";
       },
       "{}", "erro ao construir body: erro ao parsear template: template: body:1: unclosed action"},
      {"a template that fails",
       [](auto& c) {
         c.Method = "POST";
         c.BodyType = "raw";
         c.BodyTemplate = "{{.name.x}}";
       },
       R"({"name": "a"})", "erro ao construir body: erro ao executar template: template: body:1:7:"},
      {"a number that reads as NaN",
       [](auto& c) {
         c.Method = "POST";
         c.BodyParams = {Param("n", "number")};
       },
       R"({"n": "NaN"})", "erro ao construir body: erro ao serializar body: json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    core::APIConnector conn = Base();
    c.setup(conn);
    bj::object args = Args(c.args);
    auto r = executeAPIConnector(conn, args);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    EXPECT_EQ(r.error().Text().find("\r\n"), std::string::npos);  // no secret or header text echoed raw
    EXPECT_TRUE(server_.Requests().empty());
  }
}

// ---- the result object ---------------------------------------------------------------------

TEST_F(ApiConnectorCall, AnswersBecomeResults) {
  server_.Reply("GET", "/missing", {404, "no such thing", {{"Content-Type", "text/plain"}}});
  server_.Reply("GET", "/list", {200, "[1, 2.5, {\"a\": null}]", {{"x-custom-thing", "v1"}, {"X-CUSTOM-THING", "v2"}}});
  server_.Reply("GET", "/text", {200, "ok", {{"Content-Type", "text/plain"}}});
  server_.Reply("GET", "/trailing", {200, "{} {}", {{"Content-Type", "text/plain"}}});
  server_.Reply("GET", "/empty", {204, ""});
  server_.Reply("GET", "/zipped", {200, Gzip(R"({"zipped": true, "n": 10})"), {{"Content-Encoding", "gzip"}}});
  server_.Reply("GET", "/error", {503, R"({"message": "down"})"});

  struct Case {
    const char* path;
    int status;
    const char* status_text;
    const char* body;  // JSON of the expected "body" member
    bool success;
  };
  const Case cases[] = {
      {"/missing", 404, "404 Not Found", R"("no such thing")", false},
      {"/list", 200, "200 OK", R"([1, 2.5, {"a": null}])", true},
      {"/text", 200, "200 OK", R"("ok")", true},
      {"/trailing", 200, "200 OK", R"("{} {}")", true},
      {"/empty", 204, "204 No Content", R"("")", true},
      {"/zipped", 200, "200 OK", R"({"zipped": true, "n": 10})", true},
      {"/error", 503, "503 Service Unavailable", R"({"message": "down"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    core::APIConnector conn = Base();
    conn.Path = c.path;
    bj::object args;
    auto r = executeAPIConnector(conn, args);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const bj::object& o = *r;
    EXPECT_EQ(o.at("status_code"), bj::value(c.status));
    EXPECT_EQ(o.at("status"), bj::value(c.status_text));
    bj::value want = bj::parse(c.body);
    json::NumbersToDouble(want);
    EXPECT_EQ(o.at("body"), want);
    EXPECT_EQ(o.at("success"), bj::value(c.success));
    if (c.success) {
      EXPECT_FALSE(o.contains("error"));
    } else {
      EXPECT_EQ(o.at("error"), bj::value(std::string("HTTP ") + std::to_string(c.status) + ": " + c.status_text));
    }
    const bj::object& headers = o.at("headers").as_object();
    for (const auto& kv : headers) EXPECT_EQ(kv.key(), canonicalHeaderKey(kv.key()));
    if (std::string_view(c.path) == "/list") {
      EXPECT_EQ(headers.at("X-Custom-Thing"), bj::value("v1"));
    }
    if (std::string_view(c.path) == "/zipped") {
      EXPECT_FALSE(headers.contains("Content-Encoding"));
      EXPECT_FALSE(headers.contains("Content-Length"));
    }
  }
  // The result is JSON the way the backend gets it: numbers of the body are floats.
  core::APIConnector conn = Base();
  conn.Path = "/list";
  bj::object args;
  auto r = executeAPIConnector(conn, args);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->at("body").as_array()[0].is_double());
}

// ---- time limits ---------------------------------------------------------------------------

TEST_F(ApiConnectorCall, TimeLimits) {
  server_.Reply("GET", "/fast", {200, "{}"});
  server_.Reply("GET", "/slow", {200, "{}", {}, 2s});
  struct Case {
    const char* name;
    std::int64_t timeout;
    const char* path;
    bool ok;
    std::chrono::milliseconds at_least, at_most;
  };
  const Case cases[] = {
      // 0 or less means the default limit (30 s; shrunk for the tests), not an immediate failure.
      {"zero, fast server", 0, "/fast", true, 0ms, 400ms},
      {"negative, slow server", -1, "/slow", false, 400ms, 1500ms},
      {"one second, server answering after two", 1, "/slow", false, 900ms, 1900ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::APIConnector conn = Base();
    conn.Path = c.path;
    conn.Timeout = c.timeout;
    bj::object args;
    const auto start = std::chrono::steady_clock::now();
    auto r = executeAPIConnector(conn, args);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().Text());
    if (!r.ok()) {
      EXPECT_THAT(r.error().Text(), HasSubstr("erro na requisição HTTP: Get \"http://127.0.0.1:"));
    }
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
  }
}

// ---- redirects -----------------------------------------------------------------------------

TEST_F(ApiConnectorCall, RedirectCodesAndMethods) {
  for (const char* method : {"POST", "PUT", "HEAD"}) {
    server_.Reply(method, "/landed", {200, ""});
    server_.Reply("GET", "/landed", {200, ""});
    for (int code : {301, 302, 303, 307, 308}) {
      const std::string from = "/from" + std::to_string(code);
      server_.Reply(method, from, {code, "", {{"Location", "/landed?after=1"}}});
    }
  }
  for (const char* method : {"POST", "PUT", "HEAD"}) {
    for (int code : {301, 302, 303, 307, 308}) {
      SCOPED_TRACE(std::string(method) + " " + std::to_string(code));
      server_.ClearRequests();
      core::APIConnector conn = Base();
      conn.Method = method;
      conn.Path = "/from" + std::to_string(code);
      conn.BodyType = "raw";
      conn.BodyTemplate = "payload";
      conn.AuthType = "bearer";
      conn.AuthConfig = {{"token", "t"}};
      bj::object args;
      auto r = executeAPIConnector(conn, args);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->at("status_code"), bj::value(200));
      const auto got = server_.Requests();
      ASSERT_EQ(got.size(), 2u);
      const bool keeps = code == 307 || code == 308 || std::string_view(method) == "HEAD";
      EXPECT_EQ(got[1].method, keeps ? method : "GET");
      EXPECT_EQ(got[1].target, "/landed?after=1");
      const bool has_body = std::string_view(method) != "HEAD";
      EXPECT_EQ(got[0].body, has_body ? "payload" : "");
      EXPECT_EQ(got[1].body, keeps && has_body ? "payload" : "");
      EXPECT_EQ(got[1].Header("Authorization"), "Bearer t");  // the same host
    }
  }
}

TEST_F(ApiConnectorCall, AtMostTenRequestsPerCall) {
  // /hop?n=K redirects to /hop?n=K+1 until K reaches the chain's length.
  int length = 0;
  server_.Handle("GET", "/hop", [&length](const RecordedRequest& rec) {
    const int n = rec.query.empty() ? 0 : std::stoi(rec.query.substr(2));
    if (n >= length) return FakeReply{200, R"({"hops": )" + std::to_string(n) + "}"};
    return FakeReply{302, "", {{"Location", "/hop?n=" + std::to_string(n + 1)}}};
  });
  for (const auto& [redirects, ok] : {std::pair{9, true}, std::pair{10, false}}) {
    SCOPED_TRACE(redirects);
    length = redirects;
    server_.ClearRequests();
    core::APIConnector conn = Base();
    conn.Path = "/hop";
    bj::object args;
    auto r = executeAPIConnector(conn, args);
    ASSERT_EQ(r.ok(), ok);
    if (ok) {
      EXPECT_EQ(r->at("body").at("hops"), bj::value(9.0));
    } else {
      EXPECT_THAT(r.error().Text(), ::testing::StartsWith("erro na requisição HTTP: Get "));
      EXPECT_THAT(r.error().Text(), HasSubstr("/hop?n=10\": stopped after 10 redirects"));
    }
    EXPECT_EQ(server_.Requests().size(), 10u);
  }
}

TEST_F(ApiConnectorCall, CredentialsFollowOnlyToTheSameHostOrASubdomain) {
  const std::string port = std::to_string(server_.Port());
  server_.Reply("GET", "/to-sub", {302, "", {{"Location", "http://api.localhost:" + port + "/landed"}}});
  server_.Reply("GET", "/to-other", {302, "", {{"Location", "http://127.0.0.1:" + port + "/landed"}}});
  server_.Reply("GET", "/landed", {200, "{}"});
  struct Case {
    const char* name;
    const char* path;
    const char* auth_type;
    bool kept;
  };
  const Case cases[] = {
      {"bearer to a subdomain", "/to-sub", "bearer", true},
      {"bearer to another host", "/to-other", "bearer", false},
      {"API key to a subdomain", "/to-sub", "api_key", true},
      {"API key to another host", "/to-other", "api_key", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    core::APIConnector conn = Base();
    conn.BaseURL = "http://localhost:" + port;
    conn.Path = c.path;
    conn.AuthType = c.auth_type;
    conn.AuthConfig = {{"token", "t"}, {"header_name", "X-Key"}, {"api_key", "k"}};
    conn.Headers = {{"X-Plain", "p"}};
    bj::object args;
    auto r = executeAPIConnector(conn, args);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const auto landed = server_.Requests("GET", "/landed");
    ASSERT_EQ(landed.size(), 1u);
    const std::string header = std::string_view(c.auth_type) == "bearer" ? "Authorization" : "X-Key";
    const std::string value = std::string_view(c.auth_type) == "bearer" ? "Bearer t" : "k";
    EXPECT_EQ(landed[0].Header(header), c.kept ? value : "");
    EXPECT_EQ(landed[0].Header("X-Plain"), "p");
  }
}

// ---- group variables in a call -------------------------------------------------------------

TEST_F(ApiConnectorCall, GroupVariablesResolveIntoThisCallOnly) {
  core::APIConnector conn = Base();
  conn.Path = "/tenants/${TENANT}/orders";
  conn.QueryParams = {Param("key", "string", false, "${API_KEY}")};
  conn.Headers = {{"X-Tenant", "${TENANT}"}, {"X-Undefined", "${NOPE}"}};
  conn.AuthType = "bearer";
  conn.AuthConfig = {{"token", "${TOKEN}"}};
  const core::APIConnector stored = conn;

  struct Case {
    const char* name;
    const char* args;
    const char* target;
    const char* tenant_header;
    const char* authorization;
  };
  const Case cases[] = {
      {"values from the group", R"({"__vars": {"TENANT": "acme", "API_KEY": "k1", "TOKEN": "t-9"}})",
       "/tenants/acme/orders?key=k1", "acme", "Bearer t-9"},
      {"an argument beats a default; its ${...} is sent as written",
       R"({"key": "${TENANT}", "__vars": {"TENANT": "acme", "API_KEY": "k1", "TOKEN": "t-9"}})",
       "/tenants/acme/orders?key=%24%7BTENANT%7D", "acme", "Bearer t-9"},
      {"no variables: references go out unchanged", R"({})", "/tenants/$%7BTENANT%7D/orders?key=%24%7BAPI_KEY%7D",
       "${TENANT}", "Bearer ${TOKEN}"},
      {"variables as a list are dropped", R"({"__vars": ["TENANT"]})", "/tenants/$%7BTENANT%7D/orders?key=%24%7BAPI_KEY%7D",
       "${TENANT}", "Bearer ${TOKEN}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    testing::LogCapture logs;
    bj::object args = Args(c.args);
    auto r = executeAPIConnector(conn, args);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_FALSE(args.contains("__vars"));  // taken out of the caller's arguments
    const auto got = server_.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, c.target);
    EXPECT_EQ(got[0].Header("X-Tenant"), c.tenant_header);
    EXPECT_EQ(got[0].Header("X-Undefined"), "${NOPE}");
    EXPECT_EQ(got[0].Header("Authorization"), c.authorization);
    EXPECT_EQ(conn, stored);  // the stored connector never changes
    // The log names the call without query, credentials or group values.
    const auto lines = logs.Matching("[API Connector orders] GET ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find('?'), std::string::npos);
    for (const char* secret : {"acme", "k1", "t-9"}) EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
    const bool with_vars = std::string_view(c.args).find("TENANT\":") != std::string_view::npos;
    EXPECT_EQ(logs.Matching("${NOPE}: variável de grupo não definida").size(), with_vars ? 1u : 0u);
  }
}

// An error names the address it failed on, and the agent logs the error: the group's values in
// that address are masked as in the log line (the backend gave them; it lacks nothing).
TEST_F(ApiConnectorCall, ErrorsNeverShowGroupValues) {
  struct Case {
    const char* name;
    const char* base_url;  // empty: the test server
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"nothing listens", "http://127.0.0.1:1", R"({"__vars": {"TENANT": "acme-corp", "API_KEY": "k1-secret"}})",
       "erro na requisição HTTP: Get \"http://127.0.0.1:1/tenants/***/orders?key=%2A%2A%2A\": "},
      {"a control character in a value", "", R"({"__vars": {"TENANT": "acme-corp\u0001", "API_KEY": "k1-secret"}})",
       "erro ao criar requisição: parse \"http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::APIConnector conn = Base();
    if (*c.base_url) conn.BaseURL = c.base_url;
    conn.Path = "/tenants/${TENANT}/orders";
    conn.QueryParams = {Param("key", "string", false, "${API_KEY}")};
    bj::object args = Args(c.args);
    auto r = executeAPIConnector(conn, args);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    for (const char* secret : {"acme-corp", "k1-secret"}) {
      EXPECT_EQ(r.error().Text().find(secret), std::string::npos) << r.error().Text();
    }
  }
}

// A server may copy the call's query (an API key from the group) into the address it redirects
// to; an error that quotes that address shows the group's values masked all the same, as sent
// (percent-encoded) or as written.
TEST_F(ApiConnectorCall, ErrorsAboutARedirectNeverShowGroupValues) {
  std::function<std::string(const std::string&)> location;  // from the query received
  server_.Handle("GET", "/tenants/acme-corp/orders",
                 [&](const RecordedRequest& rec) { return FakeReply{302, "", {{"Location", location(rec.query)}}}; });
  server_.Handle("GET", "/again",
                 [](const RecordedRequest& rec) { return FakeReply{302, "", {{"Location", "/again?" + rec.query}}}; });
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> location;
    const char* error;
  };
  const Case cases[] = {
      {"to where nothing listens", [](const std::string& q) { return "http://127.0.0.1:1/landed?" + q; },
       "Get \"http://127.0.0.1:1/landed?key=***\": "},
      {"redirected too often", [](const std::string& q) { return "/again?" + q; },
       "Get \"/again?key=***\": stopped after 10 redirects"},
      {"a Location that does not parse", [](const std::string& q) { return "/x y?" + q; },
       "failed to parse Location header \"/x y?key=***\""},
      {"a scheme no client speaks", [](const std::string& q) { return "ftp://files.example/acme-corp?" + q; },
       "Get \"ftp://files.example/***?key=***\": unsupported protocol scheme \"ftp\""},
      {"the key as the password", [](const std::string&) { return "http://user:k1%2Fsecret@127.0.0.1:1/"; },
       "Get \"http://user:***@127.0.0.1:1/\": "},
      {"the key as the user", [](const std::string&) { return "http://k1%2Fsecret@127.0.0.1:1/"; },
       "Get \"http://***@127.0.0.1:1/\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    location = c.location;
    core::APIConnector conn = Base();
    conn.Path = "/tenants/${TENANT}/orders";
    conn.QueryParams = {Param("key", "string", false, "${API_KEY}")};
    bj::object args = Args(R"({"__vars": {"TENANT": "acme-corp", "API_KEY": "k1/secret"}})");
    auto r = executeAPIConnector(conn, args);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    for (const char* secret : {"acme-corp", "secret"}) {
      EXPECT_EQ(r.error().Text().find(secret), std::string::npos) << r.error().Text();
    }
  }
}

TEST_F(ApiConnectorCall, TheLogLineNeverShowsThePasswordOfTheAddress) {
  // A placeholder left in the path ("{nope}") makes the address one that does not parse as it
  // stands; the password must be hidden all the same, with or without group variables.
  server_.Reply("GET", "/x/%7Bnope%7D", {200, "{}"});
  for (const char* args_text : {R"({})", R"({"__vars": {"TENANT": "acme"}})"}) {
    SCOPED_TRACE(args_text);
    testing::LogCapture logs;
    core::APIConnector conn = Base();
    conn.BaseURL = "http://user:s3cret@127.0.0.1:" + std::to_string(server_.Port());
    conn.Path = "/x/{nope}";
    bj::object args = Args(args_text);
    auto r = executeAPIConnector(conn, args);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const auto lines = logs.Matching("[API Connector orders] GET ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("s3cret"), std::string::npos) << lines[0];
    EXPECT_THAT(lines[0], HasSubstr("http://user:***@127.0.0.1:"));
  }
}

}  // namespace
}  // namespace connector::apiconnectors
