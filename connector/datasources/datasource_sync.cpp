/*
 * Mirrors local data source changes to the backend over HTTP, one call for a created or edited
 * source and one for a deleted one. Both take the same path: check the token, fill a BackendCall
 * with the shared sync time-out, pass it to core::callBackend and turn the outcome into a Result.
 * A reply other than 200 becomes an error that carries its status, and an exception becomes an
 * internal error. No state is kept here between calls.
 */
#include "connector/datasources/datasource_sync.hpp"

#include <exception>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "connector/core/backend_client.hpp"
#include "connector/core/config.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"
#include "connector/support/timings.hpp"

namespace connector::datasources {

namespace bj = boost::json;

namespace {

const char* kNotAuthenticated = "connector não está autenticado";

// A call that could not be made: a request whose address does not parse could not be built;
// anything else (refused header, unsupported scheme, connection, time-out, reply) failed sending.
Error sendFailure(const Error& e, const char* transport_text) {
  // The error code alone is not enough to tell the two cases apart, so the text is tested as well.
  // A kInvalidInput error reading "parse x" is reported as a request that could not be built,
  // while the same code with another text counts as a sending failure.
  const std::string& t = e.Text();
  if (e.Is(Errc::kInvalidInput) && (t.starts_with("parse ") || t.ends_with(": invalid URL")))
    return Wrapf(e, "erro ao criar requisição: {}", t);
  // transport_text needs one "{}" for the cause. It is checked at run time because it arrives as a
  // parameter; a malformed one throws and is caught by the calling function.
  return Error::Wrap(e, fmt::format(fmt::runtime(transport_text), t));
}

}  // namespace

Result<void> syncDataSourceToBackend(core::DataSource ds) {
  try {
    // Checked before the body is built, so without a token nothing is serialized or sent.
    if (core::getEffectiveToken().empty()) return Error::Make(Errc::kAuth, kNotAuthenticated);
    bj::object info;
    info["host"] = ds.Host;
    info["port"] = ds.Port;
    info["database"] = ds.Database;
    info["username"] = ds.Username;
    info["password"] = ds.Password;
    info["ssl"] = ds.SSL;
    info["active"] = ds.Active;
    info["read_only"] = ds.ReadOnly;
    // With no extra settings the "extra" key is left out, not sent as an empty object.
    if (!ds.Extra.empty()) {
      bj::object extra;
      for (const auto& [k, v] : ds.Extra) extra[k] = v;
      info["extra"] = std::move(extra);
    }
    bj::object item;
    item["id"] = ds.ID;
    item["name"] = ds.Name;
    item["type"] = ds.Type;
    item["connection_info"] = std::move(info);
    // The body is an array even though it holds one item.
    auto body = json::Write(bj::array{std::move(item)});
    if (!body.ok()) return Wrapf(body.error(), "erro ao serializar datasource: {}", body.error().Text());

    core::BackendCall call;
    call.method = "POST";
    call.path = "/api/connector/datasources";
    call.json_body = std::move(*body);
    call.timeout = timings().datasource_sync_timeout;
    auto reply = core::callBackend(call);
    if (!reply.ok()) return sendFailure(reply.error(), "erro ao enviar datasource: {}");
    // The status is attached to the error as well as written in its text, so a caller can branch
    // on it without parsing the message.
    if (reply->status != 200)
      return Error::Make(fmt::format("backend retornou status {}", reply->status)).WithStatus(static_cast<int>(reply->status));
    LOGF("✅ Datasource '{}' synced with backend", ds.Name);
    return Ok();
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao enviar datasource: {}", e.what()));
  }
}

Result<void> notifyDataSourceDeleted(const std::string& id) {
  try {
    if (core::getEffectiveToken().empty()) return Error::Make(Errc::kAuth, kNotAuthenticated);
    core::BackendCall call;
    call.method = "DELETE";
    // The ID stays one path segment whatever it holds ("/", "?", "#", ".."): the call can name no
    // other item or endpoint of the backend. An ordinary ID is sent unchanged.
    call.path = "/api/connector/datasources/" + PathSegmentEscape(id);
    call.timeout = timings().datasource_sync_timeout;
    auto reply = core::callBackend(call);
    if (!reply.ok()) return sendFailure(reply.error(), "erro ao notificar deleção: {}");
    if (reply->status != 200)
      return Error::Make(fmt::format("backend retornou status {}", reply->status)).WithStatus(static_cast<int>(reply->status));
    LOGF("🗑️  Backend notified about deletion of datasource {}", id);
    return Ok();
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao notificar deleção: {}", e.what()));
  }
}

}  // namespace connector::datasources
