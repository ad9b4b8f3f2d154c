#pragma once
// Group variables: name-to-text pairs that the backend sends with each call (under "__vars" in the
// call's arguments) and that an API connector's configuration references as ${NAME}. They are
// substituted into a copy of the connector for one call; the stored connector never changes.
//
// A reference is "${", one or more ASCII letters, digits or underscores, "}". References are
// resolved leftmost first without overlap; an undefined name stays as written and logs one
// warning per reference; a value is inserted as it is (never searched again). Pure functions,
// safe on any thread.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "connector/core/config_manager.hpp"

namespace connector::apiconnectors {

using GroupVars = std::map<std::string, std::string, std::less<>>;

/// Takes "__vars" out of the arguments (whenever present). An object gives its members, each
/// value in its default text form (texts as they are); any other form gives no variables.
std::optional<GroupVars> extractGroupVars(boost::json::object& args);

/// A copy of the connector with the variables resolved in the base URL, path, body template,
/// header values, authentication values and parameter defaults. Nothing else changes. `warn`
/// false: undefined names are not logged.
core::APIConnector resolveConnectorVars(const core::APIConnector& connector, const GroupVars& vars, bool warn = true);

/// The parameters with their default values resolved.
std::vector<core::APIParameter> applyVarsToParams(const std::vector<core::APIParameter>& params, const GroupVars& vars,
                                                  bool warn = true);

/// The text with every reference resolved.
std::string applyGroupVars(std::string_view text, const GroupVars& vars, bool warn = true);

}  // namespace connector::apiconnectors
