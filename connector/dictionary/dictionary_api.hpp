#pragma once
// What the console's data-dictionary routes answer, built here so that this folder knows nothing
// of the local server: each operation takes the request's path variables and body and returns the
// reply's status, content type and body. The console binds them (GET/POST/PUT/DELETE under
// /api/data-dictionary) behind its guards.
//
// Successful replies are JSON followed by a line feed; failures are plain text followed by a line
// feed. Records are encoded under `inMemoryConfig.mu` held for reading, and no lock is held while
// the backend is called.
#include <string>
#include <string_view>

namespace connector::dictionary {

struct ApiReply {
  int status = 200;
  std::string content_type;  // "application/json", "text/plain; charset=utf-8", or empty (no body)
  std::string body;

  /// `json` followed by a line feed, "application/json".
  static ApiReply Json(int status, std::string json);
  /// `text` followed by a line feed, "text/plain; charset=utf-8".
  static ApiReply Text(int status, std::string_view text);
  /// No body.
  static ApiReply Empty(int status);
  bool IsText() const { return content_type.starts_with("text/plain"); }
};

/// GET /api/data-dictionary/tables/{datasource_id}: the data source's tables, marked with what its
/// dictionary knows of them. 404 "DataSource não encontrado"; 500 with the reader's error.
ApiReply listTablesReply(const std::string& datasource_id);

/// POST /api/data-dictionary/analyze/{datasource_id}, body {"max_tables" (default 50, at most
/// 200), "sample_rows" (default 5, at most 50), "selected_tables"}; a missing or undecodable body
/// means the defaults. 200 with the dictionary as the analysis started; 400 with the error.
ApiReply startAnalysisReply(const std::string& datasource_id, std::string_view body);

/// GET /api/data-dictionary/{id}: the stored dictionary; 404 "Dicionário não encontrado".
ApiReply getDictionaryReply(const std::string& id);

/// GET /api/data-dictionary/datasource/{datasource_id}: the backend's copy (never the local
/// store); 404 "Dicionário não encontrado para este datasource"; 500 "Erro ao buscar dicionário: ...".
ApiReply getDictionaryByDataSourceReply(const std::string& datasource_id);

/// PUT /api/data-dictionary/{id}: replaces the dictionary by the edited copy in the body (marked
/// as edited by the user, the stored creation time kept) and publishes it. 400 "Dados inválidos:
/// ..." (the body is read before the ID is looked up); 404 "Dicionário não encontrado".
ApiReply updateDictionaryReply(const std::string& id, std::string_view body);

/// DELETE /api/data-dictionary/{id}: 204 once removed with its reference (the backend is not
/// told); 404 "Dicionário não encontrado" when the configuration has no reference with that ID.
ApiReply deleteDictionaryReply(const std::string& id);

/// GET /api/data-dictionary: the configuration's dictionary references ([] when none).
ApiReply listDictionariesReply();

/// DELETE /api/data-dictionary/{dict_id}/table/{table_name}: removes the first table of that
/// exact name. 404 "Dicionário não encontrado" / "Tabela não encontrada no dicionário".
ApiReply deleteTableReply(const std::string& dictionary_id, const std::string& table_name);

/// DELETE /api/data-dictionary/{dict_id}/table/{table_name}/column/{column_name}: removes the
/// column and marks its table as edited. 404 "Dicionário não encontrado" / "Tabela não
/// encontrada" / "Coluna não encontrada".
ApiReply deleteColumnReply(const std::string& dictionary_id, const std::string& table_name,
                           const std::string& column_name);

// The exchange with the backend. Each answers 401 "Connector not authenticated with backend"
// when the agent holds no backend token (after reading its body, where it has one: a body that
// does not decode is 400 with the decoder's text), and 500 with the operation's error.

/// POST /api/data-dictionary/{id}/publish, body {"name", "description", "is_public"}.
ApiReply publishDictionaryReply(const std::string& id, std::string_view body);
/// GET /api/data-dictionary/backend/list: the backend's list as it came.
ApiReply listBackendDictionariesReply();
/// POST /api/data-dictionary/backend/import, body {"backend_dict_id", "target_datasource_id"}.
ApiReply importBackendDictionaryReply(std::string_view body);
/// POST /api/data-dictionary/sync: starts the manual synchronisation in a task of its own and
/// answers at once.
ApiReply manualSyncReply();

}  // namespace connector::dictionary
