/*
 * Sends the backend a DELETE for an item removed locally, trying up to three times and blocking
 * the calling thread during requests and pauses. An empty ID or a missing token fails at once,
 * without a request.
 */
#include "connector/core/notify_backend.hpp"

#include <thread>

#include "connector/core/backend_client.hpp"
#include "connector/core/config.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"
#include "connector/support/timings.hpp"

namespace connector::core {

Result<void> notifyConnectorItemDeleted(const std::string& id) {
  if (id.empty()) return Error::Make(Errc::kInvalidInput, "connectorFunctionID vazio");
  if (getEffectiveToken().empty()) return Error::Make(Errc::kAuth, "connector nao esta autenticado");

  constexpr int kAttempts = 3;
  const auto& pauses = timings().delete_notice_pauses;
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      std::size_t i = static_cast<std::size_t>(attempt - 2);
      // Attempt 2 waits pauses[0] and attempt 3 waits pauses[1]. The index is capped at the last
      // entry, so a list of one serves both, and an empty list means no wait.
      if (!pauses.empty()) std::this_thread::sleep_for(pauses[std::min(i, pauses.size() - 1)]);
    }
    auto reply = callBackend({.method = "DELETE",
                              .path = "/api/connector/functions/" + PathSegmentEscape(id),
                              .timeout = timings().delete_notice_timeout});
    if (!reply.ok()) {
      if (requestNotBuilt(reply.error())) {
        last = Wrapf(reply.error(), "erro ao criar requisicao: {}", reply.error());
        continue;
      }
      last = Wrapf(reply.error(), "tentativa {}: erro de rede: {}", attempt, reply.error());
      log::Logf("⚠️  notify backend (tentativa {}): {}", attempt, reply.error());
      continue;
    }
    long status = reply->status;
    // 404 means the item is already gone, as when an earlier attempt succeeded but its reply was
    // lost.
    if (status == 204 || status == 404) {
      log::Logf("🗑️  Backend notificado sobre delecao do item {} (status {})", id, status);
      return Ok();
    }
    last = Errorf("tentativa {}: backend retornou status {}", attempt, status).WithStatus(static_cast<int>(status));
    log::Logf("⚠️  notify backend (tentativa {}): status {}", attempt, status);
  }
  // Set by now, since each pass that does not return stores an error; the caller gets the one from
  // the final attempt.
  return *last;
}

}  // namespace connector::core
