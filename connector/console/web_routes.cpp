#include "connector/console/web_routes.hpp"

#include "connector/console/sessions.hpp"
#include "connector/core/config_summary.hpp"

namespace connector::console {

void setupWebRoutes(Router& router) {
  router.Handle("GET", "/api/config/summary", requireSession([](const HttpRequest&) {
                  core::ConfigSummaryReply s = core::configSummaryHandler();
                  HttpResponse r;
                  r.status = s.status;
                  r.headers.emplace_back("Content-Type", s.content_type);
                  r.body = std::move(s.body);
                  return r;
                }));
}

}  // namespace connector::console
