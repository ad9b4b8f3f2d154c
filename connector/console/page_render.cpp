#include "connector/console/web_ui.hpp"

namespace connector::console {

Result<void> renderTemplateFromSet(HttpResponse&, const HttpRequest&, std::string_view, const FileSet&) {
  return Error::Make(Errc::kInternal, "erro ao parsear templates: the template engine is not part of this build");
}

Result<void> renderTemplateWithLocale(HttpResponse& res, const HttpRequest& req, std::string_view name) {
  return renderTemplateFromSet(res, req, name, templateFiles());
}

std::string pageSecurityPolicy(std::string_view nonce) { return std::string(nonce); }

}  // namespace connector::console
