#pragma once
// Dictionaries between the agent and the backend, besides the automatic publication of an
// analysis (analysis.hpp):
//  - fetchDictionaryFromBackendByDataSource: the backend's copy of a data source's dictionary,
//    read from the group's full configuration, for the console's view (never stored);
//  - publishDictionaryToBackend: a stored dictionary published by hand, with a chosen name,
//    description and visibility; the backend's ID and version are kept;
//  - listBackendDictionaries: the dictionaries the backend offers to the group;
//  - importDictionaryFromBackend: one of them stored as the dictionary of a data source that has
//    none yet;
//  - checkAndSyncDictionaries: reload of the whole configuration and registration, unless an AI
//    analysis runs.
// Each call goes to backendURL() with the bearer token of the moment; none takes a lock across a
// request. Records read or changed here follow the store's rules (data_dictionary.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "connector/core/data_dictionary.hpp"
#include "connector/support/error.hpp"

namespace connector::dictionary {

/// The backend's dictionary of the data source (the first of the full configuration's list with
/// that data-source ID), or none when it has none. Errors: "token de autenticação não
/// disponível", "erro ao criar requisição: ...", "erro ao buscar config do backend: ...",
/// "backend retornou status <n>", "erro ao decodificar resposta: ...".
Result<std::optional<core::DataDictionary>> fetchDictionaryFromBackendByDataSource(const std::string& datasource_id);

/// Publishes the stored dictionary `dictionary_id`; an empty name or description asks for the
/// default (the data source's name, "Dicionário de dados para <name>"). The chosen visibility is
/// stored before anything is sent; the backend's "id" and "version" are stored on success.
Result<void> publishDictionaryToBackend(const std::string& dictionary_id, const std::string& name,
                                        const std::string& description, bool is_public);

/// The backend's list of dictionaries as decoded: an array of objects (every number a double, as
/// it went through a generic decoding), or null when the backend answered null.
Result<boost::json::value> listBackendDictionaries();

/// Stores the backend's dictionary `backend_dictionary_id` as the dictionary of
/// `target_datasource_id`, under a new ID, status "completed". Refused with "já existe um
/// dicionário para o datasource <id>" when that data source already has a dictionary reference.
Result<void> importDictionaryFromBackend(const std::string& backend_dictionary_id,
                                         const std::string& target_datasource_id);

/// A backend time member: RFC 3339 text (fraction allowed); text that does not parse gives the
/// zero time; anything else (absent, null, a number) gives the current time.
core::Timestamp parseTime(const boost::json::value* v);

/// The manual synchronisation: skipped (logged) while an AI analysis runs; else the whole
/// configuration is loaded again and every function registered. The outcome is logged.
void checkAndSyncDictionaries();

/// The publication body: a JSON object with sorted keys ("datasource_id", "datasource_name",
/// "datasource_type", "description", "dictionary_data" {"functions", "soft_delete", "tables"},
/// "is_public", "name"); the records inside keep their field order. The caller holds
/// `inMemoryConfig.mu` (the record's fields are guarded by it).
std::string publicationBodyLocked(const core::DataDictionary& dict, std::string_view datasource_type,
                                  std::string_view name, std::string_view description, bool is_public);

}  // namespace connector::dictionary
