#pragma once
// Loading the group's whole configuration from the backend (GET /api/connector/full-config) into
// the in-memory configuration. The request and the decoding run without any lock; the store is
// replaced in one span under `mu` held for writing, so readers see the whole previous or the whole
// new configuration. Any failure before that span leaves the store, the dictionary store and
// `configVersion` exactly as they were. The function registry is not touched (registration is the
// caller's next step, config_refresh.hpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "connector/core/config_manager.hpp"
#include "connector/support/error.hpp"

namespace connector::core {

/// Fetches and applies the configuration. Errors:
///  - transport failure or time-out: "erro ao buscar config: <cause>" (the cause attached);
///  - a status other than 200: "backend retornou status <n>: <body>", with the status attached
///    (Error::HttpStatus), so callers tell a rejection (401/403) by the status;
///  - an undecodable reply: "erro ao decodificar config: <decoder's text>".
/// Nothing is logged on failure: the caller logs the error. Blocks up to
/// Timings::config_load_timeout. Never call it while holding `mu`.
Result<void> loadConfigFromBackend();
/// The same load when the backend's configuration version was asked just before (the refresh's
/// check): that version is remembered with the loaded configuration instead of asking again.
Result<void> loadConfigFromBackendAt(std::optional<std::int64_t> version_before);

/// GET /api/connector/config-version: the version the backend reports now. Fails on a transport
/// failure or time-out (Timings::config_version_timeout), a status other than 200 (status
/// attached) or an undecodable reply; logs nothing. A call that cannot be built fails with
/// Errc::kInvalidInput.
Result<std::int64_t> fetchConfigVersion();

/// The version the backend reported just before the configuration now in the store was loaded;
/// none when no load has succeeded yet or the version could not be asked. Every successful load
/// (start-up, sign-in, activation, refresh, forced reload, manual synchronisation) sets it, so the
/// refresh reloads only when the backend's version has moved since. Takes `mu` for reading.
std::optional<std::int64_t> versionOfLoadedConfig();

/// A reply decoded and converted into store values, not yet applied.
struct LoadedConfig {
  ConfigLists lists;  // DictionaryRefs is built from `dictionaries` when applied
  std::vector<std::shared_ptr<core::DataDictionary>> dictionaries;
  std::optional<std::int64_t> version_before;  // the backend's version asked before the load
};

/// Decodes the reply body and converts it by the loading rules (no lock taken). Fails with the
/// decoder's text ("json: cannot unmarshal ...", a time parse error, a syntax error).
Result<LoadedConfig> decodeFullConfig(std::string_view body);

/// Replaces the seven lists with `loaded`, adds or replaces its dictionaries in `dictionaryStore`
/// (keeping the others), sets `configVersion` to now and the version of the loaded configuration to
/// `loaded.version_before`, and logs as a load does. Takes `mu` for writing.
void applyLoadedConfig(LoadedConfig loaded);

}  // namespace connector::core
