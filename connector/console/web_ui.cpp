/*
 * Serves the console's HTML pages and two scripts from files under templates/. Each page handler
 * describes its page in a PageRow and passes it to renderPage, which renders it anew for the
 * request or turns a failure into a logged 500. Scripts go through pageScript instead and are sent
 * as stored, with no rendering. Some page handlers also call agendarRefreshDeConfig before they
 * render.
 */
#include "connector/console/web_ui.hpp"

#include <utility>

#include "connector/console/i18n.hpp"
#include "connector/core/config_refresh.hpp"
#include "connector/support/log.hpp"

namespace connector::console {
namespace {

// Takes a bare file name, so "param_editor.js" is read as "templates/param_editor.js". Any read
// error, not just a missing file, is logged and answered 404.
HttpResponse pageScript(std::string_view file) {
  const std::string path = "templates/" + std::string(file);
  auto data = templateFiles().ReadFile(path);
  if (!data.ok()) {
    log::Logf("❌ Erro ao ler {}: {}", file, data.error().Text());
    return HttpResponse::Text(404, "Arquivo não encontrado");
  }
  HttpResponse r;
  r.Set("Content-Type", "application/javascript");
  r.Set("Cache-Control", "no-cache");
  // With nosniff the browser trusts the declared type, so the script runs only while Content-Type
  // above stays a JavaScript one.
  r.Set("X-Content-Type-Options", "nosniff");
  r.static_body = *data;  // compiled in: sent without a copy
  return r;
}

struct PageRow {
  std::string_view name;
  // Needs one {} for the error text. It is parsed at run time, so the compiler does not catch a
  // malformed format; fmt throws instead.
  const char* failure_log;  // the log line's format on failure
  bool wrap_failure;        // the reply's body reads "Erro ao carregar template: <error>"
};

// On failure res is dropped and a new reply is built, so nothing the renderer already put in it
// reaches the client.
HttpResponse renderPage(const HttpRequest& req, const PageRow& page) {
  HttpResponse res;
  auto rendered = renderTemplateWithLocale(res, req, page.name);
  if (rendered.ok()) return res;
  log::Line(fmt::format(fmt::runtime(page.failure_log), rendered.error().Text()));
  std::string body = page.wrap_failure ? "Erro ao carregar template: " + rendered.error().Text()
                                       : rendered.error().Text();
  return HttpResponse::Text(500, body);
}

constexpr const char* kRenderFailed = "❌ Erro ao renderizar template: {}";
constexpr const char* kExecuteFailed = "❌ Erro ao executar template: {}";

}  // namespace

// A failed directory listing is skipped and a locale failure only logged, so neither stops
// startup.
void initWebUI() {
  log::Line("📁 Files embedded in templates/:");
  if (auto entries = templateFiles().ReadDir("templates"); entries.ok()) {
    for (const DirEntry& e : *entries) log::Logf("   - {}", e.name);
  }
  if (auto loaded = loadLocales(); !loaded.ok()) {
    log::Logf("i18n: failed to load locales: {}", loaded.error().Text());
  }
  log::Line("✅ Translation system initialized");
  log::Line("📝 Templates will be parsed per request with locale-specific FuncMap");
}

HttpResponse paramEditorJSHandler(const HttpRequest&) { return pageScript("param_editor.js"); }
HttpResponse apiReferenceJSHandler(const HttpRequest&) { return pageScript("api_reference.js"); }

HttpResponse configHomeHandler(const HttpRequest& req) {
  return renderPage(req, {"config_home.html", kRenderFailed, false});
}

HttpResponse datasourcesPageHandler(const HttpRequest& req) {
  return renderPage(req, {"datasources.html", kRenderFailed, false});
}

HttpResponse functionsPageHandler(const HttpRequest& req) {
  core::agendarRefreshDeConfig();
  return renderPage(req, {"functions.html", kRenderFailed, false});
}

HttpResponse scriptsPageHandler(const HttpRequest& req) {
  log::Line("📥 Request received for /config/scripts");
  core::agendarRefreshDeConfig();
  HttpResponse res = renderPage(req, {"scripts.html", kRenderFailed, false});
  // A failed render comes back as 500, which keeps this line out of the log.
  if (res.status == 200) log::Line("✅ Template renderizado com sucesso");
  return res;
}

HttpResponse apiConnectorsPageHandler(const HttpRequest& req) {
  log::Line("📄 Loading page api_connectors.html");
  core::agendarRefreshDeConfig();
  HttpResponse res = renderPage(req, {"api_connectors.html", kExecuteFailed, true});
  if (res.status == 200) log::Line("✅ Page api_connectors.html loaded successfully");
  return res;
}

HttpResponse dataDictionaryPageHandler(const HttpRequest& req) {
  log::Line("📄 Loading page data_dictionary.html");
  HttpResponse res = renderPage(req, {"data_dictionary.html", kExecuteFailed, true});
  if (res.status == 200) log::Line("✅ Page data_dictionary.html loaded successfully");
  return res;
}

HttpResponse importExportPageHandler(const HttpRequest& req) {
  core::agendarRefreshDeConfig();
  // This format names the page itself, as the shared ones carry only the error text.
  return renderPage(req, {"import_export.html", "❌ Erro ao renderizar import_export.html: {}", false});
}

}  // namespace connector::console
