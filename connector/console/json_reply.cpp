// JSON replies, apart from the other HTTP types so that code which never writes JSON does not pull
// in the JSON writer.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "connector/console/http_types.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"

namespace connector::console {

HttpResponse JsonReply(int status, const boost::json::value& v, bool sort_keys) {
  HttpResponse r;
  r.status = status;
  json::WriteOptions opts;
  opts.sort_keys = sort_keys;
  auto ok = json::Append(r.body, v, opts);
  if (!ok) {
    log::Logf("❌ error writing JSON reply: {}", ok.error().Text());
    return HttpResponse::Text(500, ok.error().Text());
  }
  r.body += '\n';
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

HttpResponse JsonError(int status, std::string_view text) {
  boost::json::object o;
  o["success"] = false;
  o["error"] = text;
  return JsonReply(status, o);
}

}  // namespace connector::console
