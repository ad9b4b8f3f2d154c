#pragma once
// Function templates: packages of query functions, scripts and API connectors that the backend
// keeps for the group. A pass (POST /api/templates/sync) fetches the group's templates and, for
// each one the backend marks as changed, creates or updates one item per configuration (matched by
// the configuration's ID, so an item keeps its ID), removes the template's items whose
// configuration it no longer lists, records the applied version and confirms it to the backend.
// One pass runs at a time; nothing schedules one by itself and nothing of it is written to disk.
//
// Which items belong to which template: every pass remembers, for each configuration ID the
// backend lists, the template that lists it (and keeps that knowledge for configurations that
// later leave their template). A clean-up removes only items tied so to the template being
// synchronised, or whose template reference is that template's own ID (items of a full load);
// items of other templates and items made in the console are never touched.
//
// Registry names: a registry entry is keyed by name alone, so an entry is never simply dropped
// while another active item still carries that name; that item is registered again instead.
#include <cstdint>
#include <string>
#include <vector>

#include "connector/core/record_json.hpp"
#include "connector/support/error.hpp"

namespace connector::core {

/// One configuration of a template.
struct TemplateSyncConfig {
  std::string ID;                     // "id": items made from it carry it as TemplateConfigID
  std::string ConfigType;             // "config_type": query_function, go_script, api_connector
  recjson::JsonObjectRef ConfigData;  // "config_data": the item's fields under its record's keys
};

/// One template of the backend's list.
struct TemplateSync {
  std::string ID;                          // "id"
  std::string Name;                        // "name"
  std::int64_t Version = 0;                // "version"
  std::int64_t LocalVersion = 0;           // "local_version": logged only
  bool NeedsUpdate = false;                // "needs_update"
  std::vector<TemplateSyncConfig> Configs;  // "configs"
};

/// Reply of POST /api/templates/sync: 200, JSON, answered before the pass runs.
struct TemplateSyncReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

/// Starts a pass in a task of its own and answers at once
/// {"success":true,"message":"Sincronização de templates iniciada"}.
TemplateSyncReply manualTemplateSyncHandler();

/// One pass; when another pass runs it only logs that it skips. Returns when the pass has ended.
void checkAndSyncTemplates();

/// GET /api/connector/function-templates/sync with the effective token.
Result<std::vector<TemplateSync>> fetchTemplateSyncInfo();

/// Applies one template: its configurations, the clean-up, the reference, the confirmation.
Result<void> syncTemplate(const TemplateSync& t);

/// Create or update the item of one configuration (matched by TemplateConfigID); a configuration
/// without an ID is an error.
Result<void> applyQueryFunctionFromTemplate(const std::string& config_id, const boost::json::value& config_data);
Result<void> applyGoScriptFromTemplate(const std::string& config_id, const boost::json::value& config_data);
Result<void> applyAPIConnectorFromTemplate(const std::string& config_id, const boost::json::value& config_data);

/// Removes the template's items whose configuration `configs` no longer lists.
Result<void> cleanupRemovedTemplateConfigs(const std::string& template_id,
                                           const std::vector<TemplateSyncConfig>& configs);

/// Records the applied version (the name of an existing reference is kept).
void updateTemplateReference(const std::string& template_id, const std::string& name, std::int64_t version);

/// POST /api/connector/function-templates/<id>/confirm-sync {"version": n}, the ID as one path
/// segment.
Result<void> confirmTemplateSync(const std::string& template_id, std::int64_t version);

/// Forgets which configuration belongs to which template (tests).
void resetTemplateSyncForTests();

}  // namespace connector::core
