#include "connector/console/ai_proxy.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "connector/core/config.hpp"
#include "connector/core/runtime.hpp"
#include "connector/support/error.hpp"
#include "connector/support/http_client.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"

namespace connector::console {
namespace {

// What tells the two helpers apart.
struct AIRoute {
  const char* backend_path;
  Millis Timings::*limit;  // the whole exchange
  const char* no_token;    // the 401 text
  const char* name;        // in the log line of a failed call
};

constexpr AIRoute kImproveDescription{"/api/connector/ai/improve-description", &Timings::ai_improve_description_timeout,
                                      "Token de autenticação não disponível. Faça login no connector primeiro.",
                                      "improve-description"};
constexpr AIRoute kGenerateCode{"/api/connector/ai/generate-code", &Timings::ai_generate_code_timeout,
                                "Token de autenticação não disponível", "generate-code"};

void relay(const AIRoute& route, const HttpRequest& req, const std::shared_ptr<ResponseWriter>& writer) {
  const std::string token = core::getEffectiveToken();
  if (token.empty()) return writer->Send(HttpResponse::Text(401, route.no_token));

  http::Request call;
  call.method = "POST";
  call.url = core::backendURL() + route.backend_path;
  if (!http::CheckRequestLine(call.method, call.url).ok()) {
    return writer->Send(HttpResponse::Text(500, "Erro ao criar requisição"));
  }
  call.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  call.body = req.body;
  call.timeout = timings().*route.limit;

  // The reply's head and body go to the browser as they arrive, whatever the status.
  bool relaying = false;
  call.sink_any_status = true;
  call.reply_head = [&](long status, const http::Headers& headers) -> Result<void> {
    // An absent type stays empty, so the browser guesses none from the content.
    std::string type;
    for (const auto& [name, value] : headers) {
      if (EqualFold(name, "Content-Type")) {
        type = value;
        break;
      }
    }
    writer->WriteHeaders(static_cast<int>(status), {{"Content-Type", std::move(type)}});
    relaying = true;
    return Ok();
  };
  call.body_sink = [&](std::string_view piece) -> Result<void> {
    if (!piece.empty() && !writer->WriteChunk(piece)) return Error::Make(Errc::kCancelled, "the browser went away");
    return Ok();
  };
  call.cancelled = [&] { return writer->ClientGone(); };

  Result<http::Response> reply = http::Do(call);
  if (relaying) {
    // The status has gone out: a failure while copying only cuts the body short.
    return writer->Finish();
  }
  if (!reply.ok()) {
    LOGF("❌ {} proxy error: {}", route.name, reply.error().Text());
    return writer->Send(HttpResponse::Text(502, "Erro ao chamar backend: " + reply.error().Text()));
  }
  // A reply that was not streamed (a redirect left unfollowed) goes out whole.
  HttpResponse whole;
  whole.status = static_cast<int>(reply->status);
  whole.headers.emplace_back("Content-Type", reply->Header("Content-Type"));
  whole.body = std::move(reply->body);
  writer->Send(std::move(whole));
}

}  // namespace

void improveDescriptionProxyHandler(const HttpRequest& req, std::shared_ptr<ResponseWriter> writer) {
  relay(kImproveDescription, req, writer);
}

void generateCodeProxyHandler(const HttpRequest& req, std::shared_ptr<ResponseWriter> writer) {
  relay(kGenerateCode, req, writer);
}

}  // namespace connector::console
