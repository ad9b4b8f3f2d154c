/*
 * Takes the variables out of a call's arguments and writes their values into copies of connector
 * texts. extractGroupVars yields the map; resolveConnectorVars copies a connector and passes each
 * text that may hold references, parameter defaults by way of applyVarsToParams, to
 * applyGroupVars, which does the scanning. No state is kept between calls, and the inputs stay
 * unchanged except the arguments object, which loses its "__vars" member.
 */
#include "connector/apiconnectors/group_vars.hpp"

#include <boost/json.hpp>

#include "connector/support/gofmt.hpp"
#include "connector/support/log.hpp"

namespace connector::apiconnectors {

namespace bj = boost::json;

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::optional<GroupVars> extractGroupVars(bj::object& args) {
  auto it = args.find("__vars");
  if (it == args.end()) return std::nullopt;
  // Moved out before the erase, which destroys the member that `it` points to.
  bj::value raw = std::move(it->value());
  args.erase(it);
  const bj::object* obj = raw.if_object();
  if (obj == nullptr) return std::nullopt;
  GroupVars vars;
  for (const auto& kv : *obj) {
    const bj::value& v = kv.value();
    vars.emplace(std::string(kv.key()), v.is_string() ? std::string(v.get_string()) : gofmt::V(v));
  }
  return vars;
}

std::string applyGroupVars(std::string_view text, const GroupVars& vars, bool warn) {
  if (text.find("${") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = text.find("${", i);
    if (start == std::string_view::npos) break;
    std::size_t end = start + 2;
    while (end < text.size() && IsNameChar(text[end])) ++end;
    // The name scan may run to the end of the text, so the size test has to come before text[end]
    // is read.
    if (end == start + 2 || end >= text.size() || text[end] != '}') {
      // Not a reference here ("${}", "${a-b}"): look again one character on.
      out.append(text.substr(i, start + 1 - i));
      // Moves past the "$" only, so a reference nested inside is still found: with X = 1,
      // "${${X}}" becomes "${1}".
      i = start + 1;
      continue;
    }
    out.append(text.substr(i, start - i));
    const std::string_view name = text.substr(start + 2, end - start - 2);
    if (auto v = vars.find(name); v != vars.end()) {
      out += v->second;
    } else {
      if (warn) LOGF("⚠️ ${{{}}}: variável de grupo não definida — mantendo literal", name);
      out.append(text.substr(start, end + 1 - start));
    }
    // Scanning goes on in `text` while results go to `out`; that separation is what keeps an
    // inserted value from being searched, even one that holds its own name.
    i = end + 1;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::vector<core::APIParameter> applyVarsToParams(const std::vector<core::APIParameter>& params, const GroupVars& vars,
                                                  bool warn) {
  std::vector<core::APIParameter> out = params;
  for (auto& p : out) p.DefaultValue = applyGroupVars(p.DefaultValue, vars, warn);
  return out;
}

core::APIConnector resolveConnectorVars(const core::APIConnector& connector, const GroupVars& vars, bool warn) {
  core::APIConnector c = connector;
  c.BaseURL = applyGroupVars(c.BaseURL, vars, warn);
  c.Path = applyGroupVars(c.Path, vars, warn);
  c.BodyTemplate = applyGroupVars(c.BodyTemplate, vars, warn);
  for (auto& [name, value] : c.Headers) value = applyGroupVars(value, vars, warn);
  for (auto& [key, value] : c.AuthConfig) value = applyGroupVars(value, vars, warn);
  c.QueryParams = applyVarsToParams(c.QueryParams, vars, warn);
  c.PathParams = applyVarsToParams(c.PathParams, vars, warn);
  c.BodyParams = applyVarsToParams(c.BodyParams, vars, warn);
  return c;
}

}  // namespace connector::apiconnectors
