/*
 * Renders console pages and checks the complete response: headers, script nonces, the embedded
 * translation table and the escaping of texts. The first tests use the real templates and locale
 * files; the HostileTexts fixture swaps in a small table and one-page template sets to probe
 * single places in the markup. The last test calls the page handlers against a fake backend to see
 * which of them start a configuration refresh. The translation table and the core's identity are
 * global, so each test sets what it needs and the ones that change them reset them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "connector/console/embedded_files.hpp"
#include "connector/console/i18n.hpp"
#include "connector/console/web_ui.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_refresh.hpp"
#include "connector/core/runtime.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector::console {
namespace {

using namespace std::chrono_literals;

// The path is the same for whichever page is rendered, since the template name is passed
// separately. An empty locale means no Cookie header at all, not an empty cookie.
HttpRequest pageRequest(const std::string& locale) {
  HttpRequest r;
  r.method = "GET";
  r.path = "/config";
  if (!locale.empty()) r.headers.emplace_back("Cookie", "locale=" + locale);
  return r;
}

// Returns the text between the first open and the next close after it: for "'nonce-" and "'" that
// is the bare nonce. A missing marker also gives an empty string, so callers check the result.
std::string between(const std::string& s, const std::string& open, const std::string& close) {
  auto a = s.find(open);
  if (a == std::string::npos) return {};
  a += open.size();
  auto b = s.find(close, a);
  return b == std::string::npos ? std::string() : s.substr(a, b - a);
}

const std::vector<std::string> kPages = {"config_home.html", "datasources.html", "functions.html", "scripts.html",
                                         "api_connectors.html", "data_dictionary.html", "import_export.html"};

// Goes through each pair of locale and page, so a template that fails in just one language is
// named by the trace.
TEST(PageRendering, EveryPageInEveryLocaleRunsOnlyItsOwnScripts) {
  ASSERT_TRUE(loadLocales().ok());
  for (auto locale : kLocaleCodes) {
    for (const auto& name : kPages) {
      SCOPED_TRACE(std::string(locale) + " " + name);
      HttpResponse res;
      auto r = renderTemplateWithLocale(res, pageRequest(std::string(locale)), name);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(res.Get("Cache-Control"), "no-store");
      // Every script element of the page carries this response's nonce, and the policy allows no
      // other inline script.
      const std::string csp = res.Get("Content-Security-Policy");
      const std::string nonce = between(csp, "'nonce-", "'");
      // Also catches a policy without a nonce, for which between returns an empty string; the
      // script checks below would mean nothing then.
      ASSERT_GE(nonce.size(), 20u);
      // The exact comparison leaves no room for a further source, such as 'unsafe-inline', in
      // script-src.
      EXPECT_EQ(between(csp, "script-src ", ";"), "'self' 'nonce-" + nonce + "'");
      std::size_t scripts = 0;
      for (auto at = res.body.find("<script"); at != std::string::npos; at = res.body.find("<script", at + 1)) {
        ++scripts;
        // The length is 15 characters for the tag up to and including the opening quote, the
        // nonce, and 1 for the closing quote. A script tag with another attribute before the nonce
        // fails.
        EXPECT_EQ(res.body.compare(at, 16 + nonce.size(), "<script nonce=\"" + nonce + "\""), 0);
      }
      EXPECT_GE(scripts, 3u);  // the selector's two and the sidebar's
      // The page scripts' table is this locale's, as the JSON writer wrote it.
      EXPECT_NE(res.body.find("window.I18N = " + I18NJsonForLocale(locale) + ";"), std::string::npos);
      // Neither template comments nor unexecuted template actions may reach the browser.
      EXPECT_EQ(res.body.find("<!--"), std::string::npos);
      EXPECT_EQ(res.body.find("{{"), std::string::npos);
    }
  }
  // Two renders never share a nonce.
  HttpResponse a, b;
  ASSERT_TRUE(renderTemplateWithLocale(a, pageRequest(""), "config_home.html").ok());
  ASSERT_TRUE(renderTemplateWithLocale(b, pageRequest(""), "config_home.html").ok());
  EXPECT_NE(a.Get("Content-Security-Policy"), b.Get("Content-Security-Policy"));
}

TEST(PageRendering, LocaleComesFromTheCookie) {
  ASSERT_TRUE(loadLocales().ok());
  struct Case {
    std::string cookie, want_heading_locale;
  };
  // The missing cookie leads to pt-BR, but the unknown code xx-YY leads to English, both in the
  // heading and in the scripts' table.
  for (const auto& c : std::vector<Case>{{"", "pt-BR"}, {"de-DE", "de-DE"}, {"xx-YY", "en-US"}}) {
    HttpResponse res;
    ASSERT_TRUE(renderTemplateWithLocale(res, pageRequest(c.cookie), "scripts.html").ok());
    const std::string want = Translate(c.want_heading_locale, "scripts.title");
    // Compares with the unescaped translation, so it holds as long as scripts.title has no
    // character that HTML escaping changes.
    EXPECT_NE(res.body.find("<h1>" + want + "</h1>"), std::string::npos) << c.cookie;
    EXPECT_NE(res.body.find("window.I18N = " + I18NJsonForLocale(c.want_heading_locale) + ";"), std::string::npos);
  }
}

// Installs an English table with one text full of characters special to HTML, URLs and scripts,
// and one that is a javascript: address. Render then places them in a page of the test's choosing.
class HostileTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string hostile = "\\\"'<>&</script>\xE2\x80\xA8";
    // Escaped twice, for C++ and for JSON: after both decodings it is a backslash, both quotes,
    // <>&, a closing script tag and U+2028, which is E2 80 A8 in UTF-8. The last line of SetUp
    // confirms that it equals the string above.
    std::string en = "{\"k\": \"\\\\\\\"'<>&</script>\\u2028\", \"url\": \"javascript:alert(1)\"}";
    ASSERT_TRUE(loadLocales(FileSet::FromMemory({{"locales/en-US.json", en}})).ok());
    ASSERT_EQ(Translate("en-US", "k"), hostile);
  }
  void TearDown() override { ASSERT_TRUE(loadLocales().ok()); }

  // Builds a set of the given page and a partial that defines "ico", and renders it for en-US.
  // Each call replaces files_, so a test can render several pages in turn.
  Result<void> Render(const std::string& page, HttpResponse& res) {
    files_ = FileSet::FromMemory({{"templates/page.html", page},
                                  {"templates/_parts.html", "{{define \"ico\"}}<svg width=\"{{.}}\"></svg>{{end}}"}});
    return renderTemplateFromSet(res, pageRequest("en-US"), "page.html", files_);
  }

  FileSet files_;
};

// The same text must come out differently in element content, a quoted attribute, a URL query and
// a script string. The address with the javascript: scheme is replaced whole by #ZgotmplZ, the
// HTML comment disappears along with its action, and the unset lang gives an empty attribute.
TEST_F(HostileTexts, AreEscapedForThePlaceTheyStandIn) {
  HttpResponse res;
  auto r = Render(
      "<!doctype html><html lang=\"{{.lang}}\"><title>{{T \"k\"}}</title>\n"
      "<p>{{T \"k\"}}</p>\n"
      "<a title=\"{{T \"k\"}}\" href=\"{{T \"url\"}}\">x</a><a href='/find?q={{T \"k\"}}'>q</a>\n"
      "<!-- {{T \"k\"}} -->"
      "<script>var s = \"{{T \"k\"}}\"; var t = '{{T \"k\"}}'; window.I18N = {{I18NJson}};</script>\n"
      "{{template \"ico\" 18}}{{template \"ico\"}}",
      res);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::string nonce = between(res.Get("Content-Security-Policy"), "'nonce-", "'");
  // In HTML the backslash and U+2028 have no special meaning and stay as they are; quotes, <, >
  // and & become entities.
  const std::string html = "\\&#34;&#39;&lt;&gt;&amp;&lt;/script&gt;\xE2\x80\xA8";
  const std::string js = "\\\\\\u0022\\u0027\\u003c\\u003e\\u0026\\u003c\\/script\\u003e\\u2028";
  // In the query part each special byte is percent-encoded, U+2028 as three: %E2%80%A8. The
  // partial called without an argument renders an empty width.
  EXPECT_EQ(res.body,
            "<!doctype html><html lang=\"\"><title>" + html + "</title>\n"
            "<p>" + html + "</p>\n"
            "<a title=\"" + html + "\" href=\"#ZgotmplZ\">x</a><a href='/find?q=%5C%22%27%3C%3E%26%3C%2Fscript%3E%E2%80%A8'>q</a>\n"
            "<script nonce=\"" + nonce + "\">var s = \"" + js + "\"; var t = '" + js + "'; window.I18N = " +
            "{\"k\":\"\\\\\\\"'\\u003c\\u003e\\u0026\\u003c/script\\u003e\\u2028\",\"url\":\"javascript:alert(1)\"};</script>\n"
            "<svg width=\"18\"></svg><svg width=\"\"></svg>");
}

TEST_F(HostileTexts, RefusedWhereNoEscapingIsSafe) {
  struct Case {
    std::string page, want_error;
  };
  // Each page puts an action in a place that the renderer refuses outright, except the last, which
  // has no action but ends inside an open attribute value.
  const std::vector<Case> cases = {
      {"<a onclick=\"say('{{T \"k\"}}')\">x</a>", "event handler"},
      {"<p style=\"color: {{T \"k\"}}\">x</p>", "style attribute"},
      {"<p title={{T \"k\"}}>x</p>", "unquoted"},
      {"<style>p::after { content: \"{{T \"k\"}}\" }</style>", "style sheet"},
      {"<script>var n = {{T \"k\"}};</script>", "script expression"},
      {"<script>var s = `{{T \"k\"}}`;</script>", "template literal"},
      {"<p {{T \"k\"}}>x</p>", "inside a tag"},
      {"<{{T \"k\"}}>", "right after \"<\""},
      {"<a href=\"x", "ends in a URL attribute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    HttpResponse res;
    auto r = Render(c.page, res);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(c.want_error), std::string::npos) << r.error().Text();
    // Rendering has to finish before the response is filled, so an error never leaves half a page
    // behind.
    EXPECT_EQ(res.body, "");  // nothing of a refused page is sent
  }
}

TEST_F(HostileTexts, TemplateFaultsAreReported) {
  struct Case {
    std::string page, want_error_start, want_error_part;
  };
  // The first two faults are found while parsing and carry that prefix; the other two appear
  // during execution and name a column as well. Columns count from 0: in {{template "nope"}} the
  // name starts at 11, in {{T}} the T is at 2.
  const std::vector<Case> cases = {
      {"{{if}}", "erro ao parsear templates: template: page.html:1: ", "missing value for if"},
      {"{{Shout \"x\"}}", "erro ao parsear templates: template: page.html:1: ", "function \"Shout\" not defined"},
      {"{{template \"nope\"}}", "template: page.html:1:11: executing \"page.html\"", "template \"nope\" not defined"},
      {"{{T}}", "template: page.html:1:2: executing \"page.html\"", "wrong number of args for T: want 1 got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    HttpResponse res;
    auto r = Render(c.page, res);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().substr(0, c.want_error_start.size()), c.want_error_start) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.want_error_part), std::string::npos) << r.error().Text();
  }
}

// Calls each handler directly and tells from the running counter and the backend's request log
// whether a refresh began. The late answer of 1500 ms keeps a started refresh visible after the
// handler has returned.
TEST(PageHandlers, OnlyFourPagesAskForARefreshAndNoneWaitsForIt) {
  ASSERT_TRUE(loadLocales().ok());
  connector::testing::FakeBackend backend;
  // The version check answers late, so a refresh that started is still running when the page is back.
  backend.Reply("GET", "/api/connector/config-version", {200, R"({"version": 1})", {}, 1500ms});
  core::setBackendURL(backend.BaseUrl());
  core::ConnectorConfig id;
  id.ConnectorToken = "bc_token";
  id.GroupID = "g1";
  // Gives the core a token and a group for the test; the call without arguments at the end resets
  // them.
  core::resetIdentityForTests(id);

  struct Case {
    std::string name;
    HttpResponse (*handler)(const HttpRequest&);
    bool refreshes;
  };
  const std::vector<Case> cases = {
      {"home", configHomeHandler, false},           {"datasources", datasourcesPageHandler, false},
      {"dictionary", dataDictionaryPageHandler, false}, {"functions", functionsPageHandler, true},
      {"scripts", scriptsPageHandler, true},        {"api", apiConnectorsPageHandler, true},
      {"importexport", importExportPageHandler, true},
  };
  auto versionChecks = [&] { return backend.Requests("GET", "/api/connector/config-version").size(); };
  auto idle = [] { return core::configRefreshRunning.load() == 0; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Waits for the refresh of the previous case to finish, which would otherwise be counted for
    // this one.
    ASSERT_TRUE(connector::testing::WaitFor(idle, 10s));
    const std::size_t before = versionChecks();
    auto started = std::chrono::steady_clock::now();
    HttpResponse res = c.handler(pageRequest("en-US"));
    EXPECT_EQ(res.status, 200);
    // The bound equals the backend's delay: a handler that waited for the version check could not
    // return sooner.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);  // rendered without waiting
    EXPECT_EQ(core::configRefreshRunning.load() == 1, c.refreshes);
    // A second page while that refresh runs starts no second one.
    if (c.refreshes) EXPECT_EQ(importExportPageHandler(pageRequest("")).status, 200);
    ASSERT_TRUE(connector::testing::WaitFor(idle, 10s));
    // Counted after the refresh has ended, so a second one started by the extra page would show up
    // as before + 2.
    EXPECT_EQ(versionChecks(), before + (c.refreshes ? 1 : 0));
  }
  core::resetIdentityForTests();
}

}  // namespace
}  // namespace connector::console
