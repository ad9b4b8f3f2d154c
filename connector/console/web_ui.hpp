#pragma once
// The console's pages: start-up (initWebUI), the two page scripts served as they are stored, and
// the seven page handlers that render a template of templates/ in the request's language.
//
// Rendering: the whole set templates/*.html is parsed once (the files are compiled in and never
// change) and executed per request with the functions "T" (a text of the request's locale) and
// "I18NJson" (the locale's whole table for the page scripts) bound to that request. Output is
// escaped by context (html_escaper.hpp) and carries a Content-Security-Policy whose script nonce
// is fresh per page, so only the template's own scripts run.
#include <string>
#include <string_view>

#include "connector/console/embedded_files.hpp"
#include "connector/console/http_types.hpp"
#include "connector/support/error.hpp"

namespace connector::console {

/// The console's start-up step: logs the files of templates/ and loads the translations. Never
/// fails: a failure to load them is logged and the table stays empty.
void initWebUI();

/// GET /templates/param_editor.js and /templates/api_reference.js: the stored bytes as
/// "application/javascript"; 404 "Arquivo não encontrado" (and a log line) when missing.
HttpResponse paramEditorJSHandler(const HttpRequest& req);
HttpResponse apiReferenceJSHandler(const HttpRequest& req);

/// Renders the page template `name` for `req` into `res`: the locale from the request, the body,
/// Content-Type "text/html; charset=utf-8" and the security headers. Fails with
/// "erro ao parsear templates: ..." when the set does not parse, or with the execution's error.
Result<void> renderTemplateWithLocale(HttpResponse& res, const HttpRequest& req, std::string_view name);

/// Renders with another template set (tests). `files` must outlive every render that uses it.
Result<void> renderTemplateFromSet(HttpResponse& res, const HttpRequest& req, std::string_view name,
                                   const FileSet& files);

/// The page handlers (GET, behind the session guard). The functions, scripts, API connectors and
/// import/export pages first ask the core for a background refresh of the configuration.
HttpResponse configHomeHandler(const HttpRequest& req);
HttpResponse datasourcesPageHandler(const HttpRequest& req);
HttpResponse functionsPageHandler(const HttpRequest& req);
HttpResponse scriptsPageHandler(const HttpRequest& req);
HttpResponse apiConnectorsPageHandler(const HttpRequest& req);
HttpResponse dataDictionaryPageHandler(const HttpRequest& req);
HttpResponse importExportPageHandler(const HttpRequest& req);

/// The Content-Security-Policy of a page whose scripts carry `nonce`.
std::string pageSecurityPolicy(std::string_view nonce);

}  // namespace connector::console
