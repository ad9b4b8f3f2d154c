// The descriptor intake: request decoding, format choice and detection, and the guarded download
// against a loopback server (sizes, gzip, redirects, a name that resolves elsewhere a second
// time) with resolvers injected in place of DNS.
#include <zlib.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/apiconnectors/descriptor_document.hpp"
#include "connector/apiconnectors/descriptor_import.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector::apiconnectors {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeBackend;
using testing::FakeReply;

// A small document that maps cleanly: one server and one GET operation, which becomes exactly one
// connector.
constexpr const char* kOpenAPI = R"({"openapi": "3.0.0", "servers": [{"url": "https://x.example"}], "paths": {"/a": {"get": {}}}})";

// Compresses a whole text in one pass, for replies sent with Content-Encoding gzip. The zlib
// return codes are not looked at, so it suits only inputs held in memory whose size fits uInt,
// such as the 64 MiB used below.
std::string Gzip(const std::string& text) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer in place of its own zlib
  // wrapper.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Asked after deflateInit2, the bound takes the gzip wrapper into account. A buffer of that size
  // lets the single Z_FINISH call below complete without a loop.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // The bound is an upper limit, so the string is cut to the bytes really written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Builds the handler's request for a download. An empty format leaves the choice to detection.
std::string UrlRequest(const std::string& url, const std::string& format = "") {
  return bj::serialize(bj::object{{"source", "url"}, {"url", url}, {"format", format}});
}

// ---- the request and the format ---------------------------------------------------------------

TEST(DescriptorIntake, RequestsAndFormats) {
  log::SetStderrEnabled(false);
  const std::string yaml_openapi = "openapi: 3.0.0\npaths:\n  /a:\n    get: {}\n";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;  // the detected format, or the start of the error text
  };
  // Rows pin how lenient decoding is. The format is trimmed and compared without case, and member
  // names match in any case, but the source value does not: "URL" is not "url", so the pasted
  // content is used and the unreachable address is never fetched. The oversized row pads the
  // document with kMaxDescriptorBytes blanks, so it exceeds the limit by exactly the document's
  // own length.
  const std::vector<Case> cases = {
      {"format Swagger3 with blanks", bj::serialize(bj::object{{"content", kOpenAPI}, {"format", " Swagger3 "}}), 200, "openapi3"},
      {"format openapi2 runs the Swagger mapper",
       bj::serialize(bj::object{{"content", R"({"swagger": "2.0", "paths": {}})"}, {"format", "openapi2"}}), 200, "swagger2"},
      {"format yaml is unknown", bj::serialize(bj::object{{"content", kOpenAPI}, {"format", "yaml"}}), 400,
       "Formato de descritor não reconhecido. Use OpenAPI 3.x, Swagger 2.0 ou Postman Collection v2.1.\n"},
      {"YAML detected by its openapi member", bj::serialize(bj::object{{"content", yaml_openapi}}), 200, "openapi3"},
      {"source URL in upper case is pasted content",
       bj::serialize(bj::object{{"SOURCE", "URL"}, {"Content", kOpenAPI}, {"url", "http://127.0.0.1:1/x"}}), 200, "openapi3"},
      {"blank content", bj::serialize(bj::object{{"content", " \n\t "}}), 400, "conteúdo do descritor vazio\n"},
      {"no URL", bj::serialize(bj::object{{"source", "url"}, {"url", "  "}}), 400, "URL não informada\n"},
      {"not JSON", "{\"source\": ", 400, "unexpected end of JSON input\n"},
      {"an empty body", "", 400, "EOF\n"},
      {"a member of the wrong type", R"({"content": 5})", 400,
       "json: cannot unmarshal number into Go struct field parseDescriptorRequest.content of type string\n"},
      {"nothing detected", bj::serialize(bj::object{{"content", "hello"}}), 400, "Formato de descritor não reconhecido"},
      {"a mapper error", bj::serialize(bj::object{{"content", "{\"item\": 1}"}}), 400,
       "Erro ao analisar descritor: Postman Collection inválida: json: cannot unmarshal number"},
      {"pasted content over 5 MiB",
       bj::serialize(bj::object{{"content", std::string(kOpenAPI) + std::string(kMaxDescriptorBytes, ' ')}}), 400,
       "descritor maior que o limite de 5 MB\n"},
      {"no operations", bj::serialize(bj::object{{"content", R"({"openapi": "3.0.0"})"}}), 200, "openapi3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DescriptorReply r = parseDescriptorHandler(c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.content_type, "application/json");
      // The JSON reply ends in a newline, as the plain-text errors do.
      ASSERT_EQ(r.body.back(), '\n');
      const bj::value v = bj::parse(r.body);
      EXPECT_EQ(v.at("detected_format"), bj::value(c.want.c_str()));
      // The three lists must be arrays even when there is nothing to put in them, as in the row
      // with no operations.
      for (const char* key : {"base_urls", "connectors", "warnings"}) EXPECT_TRUE(v.at(key).is_array()) << key;
    } else {
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
      // Only the start is compared, since some rows give just the beginning of a longer message.
      EXPECT_THAT(r.body, StartsWith(c.want));
    }
  }
}

// Detection reads the document's members first and falls back to searching the raw text. With
// openapi as a number the members do not decide, and the text {"openapi": 3} has a quote between
// the word and the colon, so "openapi:" is not found and the result is empty. Adding a string that
// contains "openapi: yes" makes the same search succeed. When both version members are present,
// openapi wins over swagger.
TEST(DescriptorIntake, FormatDetection) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"openapi": "3.1.0", "swagger": "2.0"})", "openapi3"},
      {R"({"OpenAPI": "3.1.0"})", "openapi3"},
      {R"({"swagger": "2.0"})", "swagger2"},
      {R"({"item": null})", "postman"},
      {R"({"info": {"schema": "https://schema.getpostman.com/json/collection/v2.0.0/"}})", "postman"},
      {R"({"openapi": 3})", ""},                       // not readable so: the text search finds nothing
      {R"({"openapi": 3, "x": "openapi: yes"})", "openapi3"},
      {"swagger: '2.0'\ninfo:\n  description: see openapi: 3\n", "openapi3"},  // "openapi:" is searched first
      {"swagger: '2.0'\n", "swagger2"},
      {R"(["https://SCHEMA.GETPOSTMAN.COM/x"])", "postman"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(detectFormat(text), want) << text;
}

// ---- the guard ---------------------------------------------------------------------------------

TEST(DescriptorGuard, BlockedAddresses) {
  for (const char* blocked : {"127.0.0.1", "127.255.0.9", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                              "169.254.169.254", "224.0.0.1", "239.1.2.3", "0.0.0.0", "0.1.2.3", "::1", "::",
                              "fc00::1", "fdff::1", "fe80::1", "febf::1", "ff02::1", "ff01::1", "ff0e::1",
                              "::ffff:127.0.0.1", "::ffff:10.0.0.1", "64:ff9b::a9fe:a9fe", "not an address", ""}) {
    EXPECT_TRUE(isBlockedIP(blocked)) << blocked;
  }
  for (const char* allowed : {"8.8.8.8", "172.15.255.255", "172.32.0.1", "192.169.0.1", "100.64.0.1", "2001:db8::1",
                              "2606:4700::1111", "fec0::1", "::ffff:8.8.8.8", "64:ff9b::808:808"}) {
    EXPECT_FALSE(isBlockedIP(allowed)) << allowed;
  }
}

// Every destination is refused from its scheme, its syntax or its address. Names are answered by
// an injected resolver, so no row depends on DNS.
TEST(DescriptorGuard, RefusesInternalDestinationsBeforeConnecting) {
  SetTimings(Timings::ForTests());
  struct Case {
    const char* url;
    // Left empty for literal addresses and for URLs refused before any lookup. The literal rows
    // still report a blocked address and not "host não resolvido", so a literal is judged directly
    // and not through the resolver.
    std::vector<std::string> addresses;  // what the injected resolver answers
    const char* want;
  };
  // In the mixed row the first address is public and the second internal: one blocked answer
  // refuses the whole name, and the error shows that address. A mapped address is reported in the
  // form it was given.
  const Case cases[] = {
      {"http://intranet.test/api.json", {"10.0.0.7"},
       "erro ao buscar URL: Get \"http://intranet.test/api.json\": destino bloqueado (IP reservado/interno): 10.0.0.7"},
      {"http://mixed.test/a", {"93.184.216.34", "10.1.1.1"}, "destino bloqueado (IP reservado/interno): 10.1.1.1"},
      {"https://v6.test/a", {"2606:4700::1", "fe80::1"}, "destino bloqueado (IP reservado/interno): fe80::1"},
      {"http://mapped.test/a", {"::ffff:192.168.0.1"}, "destino bloqueado (IP reservado/interno): ::ffff:192.168.0.1"},
      {"http://[::ffff:127.0.0.1]:8080/a", {}, "destino bloqueado (IP reservado/interno): ::ffff:127.0.0.1"},
      {"http://127.0.0.1/a", {}, "destino bloqueado (IP reservado/interno): 127.0.0.1"},
      {"http://0.0.0.0:9/a", {}, "destino bloqueado (IP reservado/interno): 0.0.0.0"},
      {"http://[ff02::1]/a", {}, "destino bloqueado (IP reservado/interno): ff02::1"},
      {"http://empty.test/a", {}, "erro ao buscar URL: Get \"http://empty.test/a\": host não resolvido"},
      {"http://odd.test/a", {"300.1.2.3"}, "IP inválido resolvido"},
      {"ftp://files.test/a", {}, "apenas URLs http/https são permitidas"},
      {"file:///etc/passwd", {}, "apenas URLs http/https são permitidas"},
      {"http://a b/", {}, "URL inválida: parse \"http://a b/\": invalid character \" \" in host name"},
      {"://x", {}, "URL inválida: parse \"://x\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    DownloadGuard guard;
    // Captures the row by reference, which holds because the guard does not outlive the loop
    // iteration.
    guard.resolve = [&](const std::string&) -> Result<std::vector<std::string>> { return c.addresses; };
    auto got = fetchDescriptorFromURL(c.url, guard);
    ASSERT_FALSE(got.ok());
    // Some rows give the full message and others only its end, hence a substring match.
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
  }
  // A resolver that fails, as opposed to one that answers with no addresses, has its own error
  // text carried inside the download error.
  DownloadGuard failing;
  failing.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
    return Error::Make(Errc::kUnavailable, "lookup " + host + ": no such host");
  };
  auto got = fetchDescriptorFromURL("http://nowhere.test/", failing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "erro ao buscar URL: Get \"http://nowhere.test/\": erro ao resolver host: lookup nowhere.test: no such host");
}

// A loopback server standing for the internet: its address passes the guard, every other
// internal one stays blocked, and names resolve through a table.
class GuardedDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
    guard_.blocked = [](std::string_view ip) { return ip != "127.0.0.1" && isBlockedIP(ip); };
    guard_.resolve = [this](const std::string& host) -> Result<std::vector<std::string>> {
      // Counted before the answer is chosen, so the first lookup sees 1. The count covers all
      // names together, which means rebind.test gives its loopback answer only if it is the first
      // name looked up in the test.
      ++lookups_;
      if (host == "rebind.test") return std::vector<std::string>{lookups_ == 1 ? "127.0.0.1" : "10.0.0.1"};
      if (host == "docs.test" || host == "www.docs.test") return std::vector<std::string>{"127.0.0.1"};
      return Error::Make(Errc::kUnavailable, "lookup " + host + ": no such host");
    };
  }
  // The server's port has to be in each URL, because the resolver replaces only the host name.
  std::string Url(const std::string& host, const std::string& path) const {
    return fmt::format("http://{}:{}{}", host, server_.Port(), path);
  }

  FakeBackend server_;
  DownloadGuard guard_;
  std::atomic<int> lookups_{0};
};

// The limit is inclusive: kMaxDescriptorBytes passes and one byte more is refused. It applies to
// the text after decompression.
TEST_F(GuardedDownload, SizeLimitCountsDecodedBytes) {
  const std::string exact(kMaxDescriptorBytes, 'a');
  server_.Reply("GET", "/exact", {200, exact, {{"Content-Type", "text/plain"}}});
  server_.Reply("GET", "/over", {200, exact + "a", {{"Content-Type", "text/plain"}}});
  // 64 MiB of zeros in about 64 KiB on the wire.
  server_.Reply("GET", "/bomb", {200, Gzip(std::string(64u << 20, '0')), {{"Content-Encoding", "gzip"}}});
  // A small compressed document shows that gzip itself is accepted and that the caller gets the
  // decoded text.
  server_.Reply("GET", "/zipped", {200, Gzip(kOpenAPI), {{"Content-Encoding", "gzip"}}});
  server_.Reply("GET", "/missing", {404, "no"});

  auto ok = fetchDescriptorFromURL(Url("docs.test", "/exact"), guard_);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->size(), kMaxDescriptorBytes);
  // The compressed reply is far below the limit on the wire, so getting the same error as the
  // plain one shows that the decoded bytes are what is counted.
  for (const char* path : {"/over", "/bomb"}) {
    auto refused = fetchDescriptorFromURL(Url("docs.test", path), guard_);
    ASSERT_FALSE(refused.ok()) << path;
    EXPECT_EQ(refused.error().Text(), "descritor maior que o limite de 5 MB") << path;
  }
  auto zipped = fetchDescriptorFromURL(Url("docs.test", "/zipped"), guard_);
  ASSERT_TRUE(zipped.ok()) << zipped.error().Text();
  EXPECT_EQ(*zipped, kOpenAPI);
  auto missing = fetchDescriptorFromURL(Url("docs.test", "/missing"), guard_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "URL retornou HTTP 404");

  // The request carries no headers of the agent's own, and goes out with the scheme in lower case.
  server_.ClearRequests();
  // Blanks around the URL are dropped, and an upper-case scheme is accepted.
  ASSERT_TRUE(fetchDescriptorFromURL(fmt::format("  HTTP://docs.test:{}/zipped  ", server_.Port()), guard_).ok());
  auto reqs = server_.Requests("GET", "/zipped");
  ASSERT_EQ(reqs.size(), 1u);
  // A header that was not sent reads as an empty string here.
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
}

// At most four redirects are followed, and each target goes through the scheme check, the lookup
// and the address check before it is requested.
TEST_F(GuardedDownload, RedirectsAreCountedAndCheckedHopByHop) {
  // /chain/N redirects N more times before the document.
  server_.Handle("GET", "/chain", [this](const testing::RecordedRequest& r) {
    // The query is "n=4", so skipping two characters leaves the number.
    const int left = std::stoi(r.query.substr(2));
    if (left == 0) return FakeReply{200, kOpenAPI};
    // Alternate between two names of the server, so each hop is resolved and checked.
    const std::string host = left % 2 == 0 ? "docs.test" : "www.docs.test";
    return FakeReply{302, "", {{"Location", Url(host, "/chain?n=" + std::to_string(left - 1))}}};
  });
  server_.Reply("GET", "/to-ftp", {301, "", {{"Location", "ftp://docs.test/x"}}});
  server_.Reply("GET", "/to-internal", {307, "", {{"Location", "http://10.0.0.5/x"}}});
  server_.Reply("GET", "/to-unknown", {302, "", {{"Location", "http://elsewhere.test/x"}}});

  // Four redirects are the most allowed: the requests are n=4, 3, 2, 1 and 0, five in all.
  auto four = fetchDescriptorFromURL(Url("docs.test", "/chain?n=4"), guard_);
  ASSERT_TRUE(four.ok()) << four.error().Text();
  EXPECT_EQ(*four, kOpenAPI);
  EXPECT_EQ(lookups_.load(), 5);  // one per request

  struct Case {
    const char* path;
    std::string want;
  };
  const Case cases[] = {
      {"/chain?n=5", "erro ao buscar URL: Get \"" + Url("www.docs.test", "/chain?n=0") + "\": muitos redirects"},
      {"/to-ftp", "erro ao buscar URL: Get \"ftp://docs.test/x\": redirect para esquema não permitido: ftp"},
      {"/to-internal", "erro ao buscar URL: Get \"http://10.0.0.5/x\": destino bloqueado (IP reservado/interno): 10.0.0.5"},
      {"/to-unknown", "erro ao buscar URL: Get \"http://elsewhere.test/x\": erro ao resolver host: lookup elsewhere.test: no such host"},
  };
  for (const auto& c : cases) {
    auto got = fetchDescriptorFromURL(Url("docs.test", c.path), guard_);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // The refused targets all have the path /x, so an empty list shows that none of them was
  // requested from this server.
  EXPECT_TRUE(server_.Requests("GET", "/x").empty());
}

TEST_F(GuardedDownload, ANameIsResolvedOnceAndTheCheckedAddressIsUsed) {
  server_.Reply("GET", "/doc", {200, kOpenAPI});
  // The first answer passes the guard; any later lookup of the name gives an internal address.
  auto got = fetchDescriptorFromURL(Url("rebind.test", "/doc"), guard_);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Exactly one lookup, so the connection reused the checked answer.
  EXPECT_EQ(lookups_.load(), 1);
  ASSERT_EQ(server_.Requests("GET", "/doc").size(), 1u);
  // Although the connection goes to an address, the Host header keeps the name and port from the
  // URL.
  EXPECT_EQ(server_.Requests("GET", "/doc")[0].Header("Host"), fmt::format("rebind.test:{}", server_.Port()));
  // The next download asks again and is refused.
  auto again = fetchDescriptorFromURL(Url("rebind.test", "/doc"), guard_);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().Text(), HasSubstr("destino bloqueado (IP reservado/interno): 10.0.0.1"));
  // Still the one request from the first download: the refusal came before anything was sent.
  EXPECT_EQ(server_.Requests("GET", "/doc").size(), 1u);
}

// Follows a URL request through the whole handler, from guarded download to detection, mapping and
// JSON reply, and then through two ways it can fail.
TEST_F(GuardedDownload, TheHandlerMapsWhatItDownloaded) {
  server_.Reply("GET", "/spec", {200, kOpenAPI});
  const DescriptorReply r = parseDescriptorHandler(UrlRequest(Url("docs.test", "/spec")), guard_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bj::parse(r.body).at("connectors").as_array().size(), 1u);
  // An unknown format is refused only after the download.
  server_.ClearRequests();
  const DescriptorReply unknown = parseDescriptorHandler(UrlRequest(Url("docs.test", "/spec"), "yaml"), guard_);
  EXPECT_EQ(unknown.status, 400);
  // One recorded request shows that the document was fetched even though the format could not be
  // used.
  EXPECT_EQ(server_.Requests("GET", "/spec").size(), 1u);
  // A slow server: the time limit ends the download.
  Timings t = Timings::ForTests();
  // The server waits 1500ms, five times this limit, so the limit is sure to expire first. The
  // other timings keep their test values, and the fixture's SetUp restores this one for the next
  // test.
  t.descriptor_download_timeout = std::chrono::milliseconds(300);
  SetTimings(t);
  server_.Reply("GET", "/slow", {200, kOpenAPI, {}, std::chrono::milliseconds(1500)});
  const DescriptorReply slow = parseDescriptorHandler(UrlRequest(Url("docs.test", "/slow")), guard_);
  // A timeout is reported with the same status as a bad request, so only the text tells them
  // apart.
  EXPECT_EQ(slow.status, 400);
  EXPECT_THAT(slow.body, HasSubstr("context deadline exceeded"));
}

}  // namespace
}  // namespace connector::apiconnectors
