/*
 * Turns an OpenAPI 3 or Swagger 2.0 document into proposed connectors, one per operation, plus
 * base URLs and warnings. mapOpenAPIContent and mapSwagger2Content keep one order: read the text,
 * check the top-level shape, check the references, then map; Swagger text is converted to an
 * OpenAPI 3 tree before mapping, and the references of that tree are checked again. mapOpenAPIDoc
 * walks the sorted paths and mapOperation fills one connector at a time. One NameSet per document
 * keeps the names apart, CopyBudget bounds the conversion and ProposalBudget the result. Lookups
 * return pointers into the document tree, which must outlive the mapping.
 */
#include "connector/apiconnectors/openapi_mapping.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/apiconnectors/descriptor_document.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/json.hpp"
#include "connector/support/limits.hpp"
#include "connector/support/strings.hpp"

namespace connector::apiconnectors {

namespace bj = boost::json;

const char* const kWarnAPIKeyInQuery = "API key em query — mapeada como query param (preencher por grupo).";

namespace {

// In bytes, and applied to the sanitised base name before UniqueName adds any suffix.
constexpr std::size_t kMaxNameLength = 60;
constexpr const char* kWarnNoServers = "Nenhum servidor (servers) declarado — informe a Base URL manualmente.";
constexpr const char* kWarnNonJsonBody = "body não-JSON não mapeado automaticamente (preencha manualmente).";
constexpr const char* kWarnNoProperties = "body com schema sem propriedades de 1º nível — preencha o template manualmente.";
constexpr const char* kWarnNested = "body com campos aninhados (object/array) — revisar o template gerado.";

// What one document may propose, counted as the JSON the console receives (base URLs, connectors,
// warnings). References let a small document use one large schema or path item for many
// operations, and server variables may name each other: without a bound a document of a few
// kilobytes could map to gigabytes.
constexpr std::size_t kMaxProposalBytes = kMaxResultJsonBytes;

// Running total for one mapOpenAPIDoc call. resolveServerURLs spends the base URLs first, then
// each connector is spent together with its warnings as soon as it is built, so the result
// outgrows the limit by no more than the last item added.
class ProposalBudget {
 public:
  // The comparison comes first because the total may already be past the limit, and the unsigned
  // subtraction would then wrap to a huge allowance.
  std::size_t Left() const { return used_ < kMaxProposalBytes ? kMaxProposalBytes - used_ : 0; }
  /// False once the proposal has grown past the limit.
  bool Spend(std::size_t bytes) {
    // The total is raised even when the limit is passed, so Left() then stays at 0.
    used_ += bytes;
    return used_ <= kMaxProposalBytes;
  }
  static Error Exceeded() {
    return Error::Make(Errc::kInvalidInput,
                       fmt::format("proposta de conectores grande demais: mais de {} MB (o documento repete partes "
                                   "grandes por referência ou variável de servidor)",
                                   kMaxProposalBytes >> 20));
  }

 private:
  std::size_t used_ = 0;
};

// Returns a view into the caller's text, so the result is valid only as long as that text is.
std::string_view TrimUnderscores(std::string_view s) {
  while (!s.empty() && s.front() == '_') s.remove_prefix(1);
  while (!s.empty() && s.back() == '_') s.remove_suffix(1);
  return s;
}

// These accept null and give null for a value of another kind, so a malformed member reads like an
// absent one and lookups can be nested without a test at each step.
const bj::object* AsObject(const bj::value* v) { return v != nullptr ? v->if_object() : nullptr; }
const bj::array* AsArray(const bj::value* v) { return v != nullptr ? v->if_array() : nullptr; }

// ---- schemas

// The first entry of the schema's type list ("type": "x" or "type": ["x", ...]).
std::string schemaTypeStr(const bj::value* schema) {
  const bj::value* type = Member(schema, "type");
  if (type == nullptr) return {};
  if (type->is_string()) return std::string(type->get_string());
  // Only the first entry counts: ["integer", "null"] gives "integer", while ["null", "integer"]
  // gives "null", which openapiTypeToParam then turns into "string".
  if (const auto* list = type->if_array(); list != nullptr && !list->empty() && list->front().is_string()) {
    return std::string(list->front().get_string());
  }
  return {};
}

// Folds the schema types into the three that parameters use here. Objects, arrays, "null" and a
// missing type all become "string".
std::string openapiTypeToParam(const std::string& type) {
  if (type == "integer" || type == "number") return "number";
  if (type == "boolean") return "boolean";
  return "string";
}

// The empty text stands both for "no default" and for a default that is the empty string. Strings
// are taken without quotes; other kinds go through gofmt::V.
std::string schemaDefault(const bj::value* schema) {
  const bj::value* def = Member(schema, "default");
  if (def == nullptr || def->is_null()) return {};
  if (def->is_string()) return std::string(def->get_string());
  return gofmt::V(*def);
}

core::APIParameter ParamFromSchema(const bj::value& doc, std::string name, const bj::value* schema,
                                   std::string description, bool required) {
  // Resolved first because both the type and the default are read from the schema's target. Name,
  // description and the required flag come from the caller, since they sit on the parameter and
  // not in its schema.
  schema = Deref(doc, schema);
  core::APIParameter p;
  p.Name = std::move(name);
  p.Type = openapiTypeToParam(schemaTypeStr(schema));
  p.Description = std::move(description);
  p.Required = required;
  p.DefaultValue = schemaDefault(schema);
  return p;
}

struct BodyFromSchema {
  std::vector<core::APIParameter> params;
  std::string body_template;
  std::string warning;
};

// Derives one parameter per first-level property and a JSON template with a placeholder for each.
// An integer "age" and a string "name" give the members "age": {{.age}} and "name": "{{.name}}",
// each on its own line. Without any property the result holds only a warning, and the template
// stays empty.
BodyFromSchema buildBodyFromSchema(const bj::value& doc, const bj::value* schema) {
  BodyFromSchema out;
  schema = Deref(doc, schema);
  // An empty "properties" object counts as none, so that the search can go on into "allOf".
  auto properties_of = [&](const bj::value* s) -> const bj::object* {
    const bj::object* props = AsObject(Deref(doc, Member(s, "properties")));
    return props != nullptr && !props->empty() ? props : nullptr;
  };
  const bj::value* chosen = schema;
  const bj::object* props = properties_of(schema);
  // "allOf" is consulted only when the schema has no properties of its own, and the first member
  // that has some is used alone; the members are not merged.
  if (props == nullptr) {
    if (const bj::array* all = AsArray(Member(schema, "allOf"))) {
      for (const bj::value& entry : *all) {
        const bj::value* member = Deref(doc, &entry);
        if (const bj::object* p = properties_of(member)) {
          // Kept beside `props` because the "required" list must be read from the same schema that
          // supplied the properties.
          chosen = member;
          props = p;
          break;
        }
      }
    }
  }
  if (props == nullptr) {
    out.warning = kWarnNoProperties;
    return out;
  }
  std::set<std::string> required;
  if (const bj::array* req = AsArray(Member(chosen, "required"))) {
    for (const bj::value& r : *req)
      if (r.is_string()) required.insert(std::string(r.get_string()));
  }
  std::vector<std::string> names;
  names.reserve(props->size());
  for (const auto& kv : *props) names.emplace_back(kv.key());
  // Sorting makes parameters and template independent of the order in which the document lists its
  // properties.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  bool nested = false;
  std::string tmpl = "{\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const bj::value* prop = Deref(doc, props->if_contains(name));
    const std::string type = schemaTypeStr(prop);
    // Objects and arrays get a quoted text placeholder like any string, which is why the result
    // then carries the warning to look the template over.
    if (type == "object" || type == "array") nested = true;
    core::APIParameter p;
    p.Name = name;
    p.Type = openapiTypeToParam(type);
    p.Description = StringMember(prop, "description");
    p.Required = required.count(name) > 0;
    p.DefaultValue = schemaDefault(prop);
    out.params.push_back(std::move(p));

    tmpl += "  ";
    json::AppendString(tmpl, name, /*escape_html=*/false);
    tmpl += ": ";
    const std::string placeholder = "{{." + name + "}}";
    // Numbers and booleans go in without quotes, so that the filled template holds a JSON number
    // or boolean and not a string. An unknown or missing type is quoted.
    if (type == "number" || type == "integer" || type == "boolean") {
      tmpl += placeholder;
    } else {
      tmpl += "\"" + placeholder + "\"";
    }
    // JSON allows no comma after the last member.
    if (i + 1 < names.size()) tmpl += ",";
    tmpl += "\n";
  }
  tmpl += "}";
  out.body_template = std::move(tmpl);
  if (nested) out.warning = kWarnNested;
  return out;
}

// ---- request bodies

bool MediaListContains(std::string_view key, std::string_view want) {
  // Splits at commas and compares each trimmed, lower-cased item as a whole; `want` must therefore
  // be in lower case. "text/plain, Application/JSON" contains "application/json", but
  // "application/json; charset=utf-8" does not, as parameters are not cut off. After the last item
  // `start` becomes size + 1, which ends the loop.
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t comma = key.find(',', start);
    if (comma == std::string_view::npos) comma = key.size();
    const std::string item = ToLowerAscii(TrimSpace(key.substr(start, comma - start)));
    if (item == want) return true;
    start = comma + 1;
  }
  return false;
}

// The content entry for JSON: application/json, then application/*, then */*; each first as
// an exact key, then inside a comma-separated list of media ranges.
const bj::value* JsonContent(const bj::object& content) {
  // Sorted so that the same key wins when several lists contain the wanted type, whatever their
  // order in the document.
  std::vector<std::string_view> keys;
  for (const auto& kv : content) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  for (std::string_view want : {"application/json", "application/*", "*/*"}) {
    if (const bj::value* v = content.if_contains(want)) return v;
    for (std::string_view key : keys) {
      if (MediaListContains(key, want)) return content.if_contains(key);
    }
  }
  return nullptr;
}

// ---- authentication

struct OperationAuth {
  std::string type = "none";
  core::StringMap config;
  std::string api_key_query_name;
  std::string warning;
};

// Chooses one authentication for an operation. Of the alternatives listed, the first requirement
// that names a scheme is taken, and of that only its first scheme. Secrets are left as empty texts
// to be filled in. Anything that cannot be resolved to a scheme object leaves the type at "none".
OperationAuth resolveOperationAuth(const bj::value& doc, const bj::value* op) {
  OperationAuth out;
  const bj::value* security = Member(op, "security");
  // Only a missing or null member falls back to the document's list. An explicit empty list on the
  // operation is kept and ends in "none", which is how an operation opts out of the global
  // requirement.
  if (security == nullptr || security->is_null()) security = Member(&doc, "security");
  const bj::array* reqs = AsArray(security);
  const bj::value* components = Member(&doc, "components");
  if (reqs == nullptr || reqs->empty() || AsObject(components) == nullptr) return out;
  std::string scheme_name;
  for (const bj::value& req : *reqs) {
    const bj::object* names = req.if_object();
    // An empty requirement ({}) means that access without credentials is allowed; it is passed
    // over in favour of a later one that names a scheme.
    if (names != nullptr && !names->empty()) {
      scheme_name = std::string(names->begin()->key());  // the first scheme the requirement names
      break;
    }
  }
  if (scheme_name.empty()) return out;
  const bj::object* schemes = AsObject(Member(components, "securitySchemes"));
  const bj::value* scheme = schemes != nullptr ? Deref(doc, schemes->if_contains(scheme_name)) : nullptr;
  if (AsObject(scheme) == nullptr) return out;

  const std::string type = StringMember(scheme, "type");
  const std::string name = StringMember(scheme, "name");
  if (type == "apiKey") {
    const std::string in = StringMember(scheme, "in");
    // A key in the query has no authentication type of its own here: the type stays "none", and
    // mapOperation turns the returned name into a query parameter.
    if (in == "query") {
      out.api_key_query_name = name;
      out.warning = kWarnAPIKeyInQuery;
      return out;
    }
    out.type = "api_key";
    out.config = {{"api_key", ""}, {"header_name", name}};
    if (in == "header" && EqualFold(name, "Authorization")) {
      out.warning = "API key em header Authorization — o valor costuma ser \"Bearer <token>\".";
    }
    return out;
  }
  if (type == "http") {
    // The comparison ignores case. Every other http scheme is proposed as a bearer token.
    if (EqualFold(StringMember(scheme, "scheme"), "basic")) {
      out.type = "basic";
      out.config = {{"username", ""}, {"password", ""}};
    } else {
      out.type = "bearer";
      out.config = {{"token", ""}};
    }
    return out;
  }
  // Neither flow is carried out here; the connector is proposed with a plain bearer token, and the
  // warning says where the token has to come from.
  if (type == "oauth2" || type == "openIdConnect") {
    out.type = "bearer";
    out.config = {{"token", ""}};
    out.warning = "Auth " + type + " — preencher o token manualmente (ou via variável de grupo).";
  }
  return out;
}

// ---- operations

std::vector<std::string> Tags(const bj::value* op) {
  std::vector<std::string> tags;
  if (const bj::array* list = AsArray(Member(op, "tags"))) {
    // An entry that is no string keeps its place as an empty text, so the first element still
    // stands for the first tag; deriveCategory treats a blank first tag as none.
    for (const bj::value& t : *list) tags.push_back(t.is_string() ? std::string(t.get_string()) : std::string());
  }
  return tags;
}

// Prefers the operationId and otherwise builds a name from method and path: GET on /users/{id}
// gives "get_/users/{id}", which is sanitised to "get_users_id". The name is reserved in `names`,
// so the order in which operations are mapped decides which of two equal names gets the suffix.
std::string operationName(const bj::value* op, const std::string& method, const std::string& path,
                          NameSet& names) {
  const std::string id = StringMember(op, "operationId");
  const std::string base = !id.empty() ? sanitizeFunctionName(id) : sanitizeFunctionName(ToLowerAscii(method) + "_" + path);
  return UniqueName(base, names);
}

// Appends exactly one connector to `out`, and before it up to two warnings, one for the body and
// one for the authentication. mapOpenAPIDoc relies on this when it measures out.connectors.back()
// after each call.
void mapOperation(const bj::value& doc, const std::string& path, const std::string& method, const bj::value* op,
                  const std::string& base_url, NameSet& names, DescriptorMapping& out) {
  core::APIConnector c = ProposedConnector();
  c.Name = operationName(op, method, path, names);
  c.Description = StringMember(op, "summary");
  if (c.Description.empty()) c.Description = StringMember(op, "description");
  c.Category = deriveCategory(Tags(op), path);
  c.BaseURL = base_url;
  c.Method = method;
  c.Path = path;

  if (const bj::array* params = AsArray(Member(op, "parameters"))) {
    for (const bj::value& entry : *params) {
      const bj::value* p = Deref(doc, &entry);
      // A list entry that does not lead to an object is skipped without a warning.
      if (AsObject(p) == nullptr) continue;
      const std::string in = StringMember(p, "in");
      const std::string name = StringMember(p, "name");
      const bj::value* required = Member(p, "required");
      core::APIParameter param = ParamFromSchema(doc, name, Member(p, "schema"), StringMember(p, "description"),
                                                 required != nullptr && required->is_bool() && required->get_bool());
      if (in == "query") {
        c.QueryParams.push_back(std::move(param));
      } else if (in == "path") {
        // Forced whatever the document says, because the path cannot be completed without the
        // value.
        param.Required = true;
        c.PathParams.push_back(std::move(param));
      } else if (in == "header") {
        // Of a header parameter only the name is kept, as a header whose value is a placeholder;
        // type, default and description are dropped. Other locations, such as "cookie", match no
        // branch and are left out.
        c.Headers[name] = "{{." + name + "}}";
      }
    }
  }

  std::string body_warning;
  const bj::value* body = Deref(doc, Member(op, "requestBody"));
  if (const bj::object* content = AsObject(Deref(doc, Member(body, "content"))); content != nullptr && !content->empty()) {
    const bj::value* media = Deref(doc, JsonContent(*content));
    const bj::value* schema = Member(media, "schema");
    // Without a usable schema the BodyType stays "none" as set by ProposedConnector, and only the
    // warning tells that the operation has a body.
    if (schema != nullptr && !schema->is_null()) {
      c.BodyType = "raw";
      c.BodyFormat = "json";
      // Raw JSON is already chosen at this point, so a schema without properties still gives a raw
      // body, with an empty template and the warning that asks for it to be filled in.
      BodyFromSchema b = buildBodyFromSchema(doc, schema);
      c.BodyParams = std::move(b.params);
      c.BodyTemplate = std::move(b.body_template);
      body_warning = std::move(b.warning);
    } else {
      body_warning = kWarnNonJsonBody;
    }
  }

  OperationAuth auth = resolveOperationAuth(doc, op);
  c.AuthType = auth.type;
  c.AuthConfig = std::move(auth.config);
  // Added behind the declared query parameters, with a group variable reference as its default.
  if (!auth.api_key_query_name.empty()) c.QueryParams.push_back(APIKeyQueryParam(auth.api_key_query_name));

  // Each warning starts with the connector's unique name so that it can be matched to its
  // proposal. This has to happen before `c` is moved away below.
  if (!body_warning.empty()) out.warnings.push_back(c.Name + ": " + body_warning);
  if (!auth.warning.empty()) out.warnings.push_back(c.Name + ": " + auth.warning);
  out.connectors.push_back(std::move(c));
}

// Collects the server URLs with their variables replaced by the declared defaults and trailing
// slashes removed, since path templates bring their own leading slash. "/{stage}/v1/" with the
// default "beta" for stage gives "/beta/v1". Entries without a URL are skipped; the only failure
// is a spent budget.
Result<std::vector<std::string>> resolveServerURLs(const bj::value& doc, ProposalBudget& budget) {
  std::vector<std::string> urls;
  const bj::array* servers = AsArray(Member(&doc, "servers"));
  if (servers == nullptr) return urls;
  for (const bj::value& entry : *servers) {
    const bj::value* server = Deref(doc, &entry);
    std::string url = StringMember(server, "url");
    if (url.empty()) continue;
    if (const bj::object* vars = AsObject(Member(server, "variables"))) {
      std::vector<std::pair<std::string, std::string>> defaults;
      for (const auto& kv : *vars) {
        std::string def = StringMember(&kv.value(), "default");
        // A variable without a default is not replaced, so its placeholder stays visible in the
        // proposed URL.
        if (!def.empty()) defaults.emplace_back(std::string(kv.key()), std::move(def));
      }
      // Variables are applied once each in name order, so the result does not depend on the
      // document's order. A default may name a later variable: with a = "{b}" and b = "x", "/{a}"
      // becomes "/{b}" and then "/x". A default that names an earlier variable keeps that
      // placeholder.
      std::sort(defaults.begin(), defaults.end());
      for (const auto& [name, def] : defaults) {
        const std::string placeholder = "{" + name + "}";
        std::size_t pos = url.find(placeholder);
        if (pos == std::string::npos) continue;
        // Built in one pass, and bounded as it grows: a default may name further variables.
        std::string expanded;
        std::size_t from = 0;
        // The search runs over the old text only, never over inserted defaults, so a variable
        // whose default contains its own placeholder still ends after one pass.
        for (; pos != std::string::npos; pos = url.find(placeholder, from)) {
          expanded.append(url, from, pos - from);
          expanded += def;
          // Checked after each insertion, because chained variables multiply: if each default
          // names the next variable ten times, every step makes the text about ten times longer.
          if (expanded.size() > budget.Left()) return ProposalBudget::Exceeded();
          from = pos + placeholder.size();
        }
        expanded.append(url, from, std::string::npos);
        url = std::move(expanded);
      }
    }
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!budget.Spend(url.size())) return ProposalBudget::Exceeded();
    urls.push_back(std::move(url));
  }
  return urls;
}

// The path item's operations by method in upper case, sorted.
std::vector<std::pair<std::string, const bj::value*>> Operations(const bj::value& doc, const bj::value* item) {
  // The returned pointers lead into `doc`; nothing is copied.
  std::vector<std::pair<std::string, const bj::value*>> ops;
  static constexpr const char* kMethods[] = {"connect", "delete", "get",  "head",  "options",
                                             "patch",   "post",   "put",  "query", "trace"};
  for (const char* m : kMethods) {
    const bj::value* op = Deref(doc, Member(item, m));
    if (AsObject(op) != nullptr) ops.emplace_back(ToLowerAscii(m), op);
  }
  // Here the member names are themselves the methods, so they can be in any case and can repeat
  // one of the fixed methods above.
  if (const bj::object* extra = AsObject(Member(item, "additionalOperations"))) {
    for (const auto& kv : *extra) {
      const bj::value* op = Deref(doc, &kv.value());
      if (AsObject(op) != nullptr) ops.emplace_back(std::string(kv.key()), op);
    }
  }
  // Done after both sources are gathered, so that "get" and "GET" compare equal in the sort.
  for (auto& [method, op] : ops) {
    for (char& ch : method) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
  }
  // Stable, so if a method appears twice the operation from the fixed member stays ahead of the
  // one from additionalOperations. The order matters because it decides the suffixes of equal
  // names.
  std::stable_sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return ops;
}

// ---- loading

// The members that the mapping reads as objects or lists must be such (or absent/null).
Result<void> CheckShape(const bj::value& doc, std::initializer_list<std::pair<const char*, bj::kind>> members) {
  // Only the listed top-level members are checked. Deeper members of the wrong kind cause no
  // error: the mapping reads them through AsObject and AsArray, which treat them as absent.
  if (!doc.is_object()) {
    return Error::Make(Errc::kInvalidInput, fmt::format("o documento deveria ser um objeto, não {}", json::GoKindName(doc)));
  }
  for (const auto& [key, kind] : members) {
    const bj::value* v = Member(&doc, key);
    if (v == nullptr || v->is_null() || v->kind() == kind) continue;
    // The wording knows just two kinds, so callers should list only object and array members.
    return Error::Make(Errc::kInvalidInput, fmt::format("o membro \"{}\" deveria ser {}, não {}", key,
                                                        kind == bj::kind::object ? "object" : "array",
                                                        json::GoKindName(*v)));
  }
  return Ok();
}

// ---- Swagger 2.0 conversion

// The copies a conversion may make, measured roughly as the memory they take. The conversion
// copies a part of the document once per use: a path item or parameter named by reference from
// many places, a body schema for each media type an operation consumes. Without a bound a
// document of a few megabytes could convert to gigabytes.
constexpr std::size_t kMaxConvertedBytes = std::size_t{64} << 20;
constexpr std::size_t kValueBytes = 32;  // one value of the tree, before its texts

// The memory a copy of `v` takes, counted up to a little past `limit`.
std::size_t CopyWeight(const bj::value& v, std::size_t limit) {
  // Walks the tree with its own stack instead of recursion and stops soon after the limit is
  // passed, so refusing a huge value does not cost a full walk. The value {"type": "string"}
  // weighs 32 for the object, 4 for the key, 32 for the member's value and 6 for its text: 74.
  std::size_t total = 0;
  std::vector<const bj::value*> stack{&v};
  while (!stack.empty() && total <= limit) {
    const bj::value* at = stack.back();
    stack.pop_back();
    total += kValueBytes;
    if (const auto* text = at->if_string()) {
      total += text->size();
    } else if (const auto* o = at->if_object()) {
      for (auto it = o->begin(); it != o->end() && total <= limit; ++it) {
        total += it->key().size();
        stack.push_back(&it->value());
      }
    } else if (const auto* a = at->if_array()) {
      for (auto it = a->begin(); it != a->end() && total <= limit; ++it) stack.push_back(&*it);
    }
  }
  return total;
}

// Hands out copies until the allowance is used up. A refused copy gives null instead of an error,
// which lets the conversion code stay simple, but whoever uses the budget must ask Spent() before
// using the result; ConvertSwagger2 does so once at its end.
class CopyBudget {
 public:
  /// A copy of `v`; null (and every later copy too) once the budget is spent.
  bj::value Copy(const bj::value* v) {
    // A null source costs nothing and is not a refusal; only `exceeded_` tells the two kinds of
    // null apart.
    if (v == nullptr || exceeded_) return nullptr;
    const std::size_t weight = CopyWeight(*v, left_);
    if (weight > left_) {
      // Stays set for good. Otherwise a smaller value could still be copied after a larger one was
      // refused, and the result would have holes.
      exceeded_ = true;
      return nullptr;
    }
    left_ -= weight;
    return *v;
  }
  bool Spent() const { return exceeded_; }
  static Error Exceeded() {
    return Error::Make(Errc::kInvalidInput,
                       fmt::format("documento convertido grande demais: mais de {} MB (o documento repete partes "
                                   "grandes por referência ou tipo de mídia)",
                                   kMaxConvertedBytes >> 20));
  }

 private:
  std::size_t left_ = kMaxConvertedBytes;
  bool exceeded_ = false;
};

// Changes the tree in place so that references point to where the conversion puts their targets:
// "#/definitions/Pet" becomes "#/components/schemas/Pet". References with other beginnings stay as
// they are.
void RewriteRefs(bj::value& v) {
  if (auto* a = v.if_array()) {
    for (auto& e : *a) RewriteRefs(e);
    return;
  }
  auto* o = v.if_object();
  if (o == nullptr) return;
  for (auto& kv : *o) {
    // A "$ref" that is no string is no reference, for instance a property of that name, and is
    // walked like any other member.
    if (kv.key() == "$ref" && kv.value().is_string()) {
      std::string ref(kv.value().get_string());
      for (const auto& [from, to] : {std::pair{"#/definitions/", "#/components/schemas/"},
                                     std::pair{"#/parameters/", "#/components/parameters/"},
                                     std::pair{"#/responses/", "#/components/responses/"}}) {
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (ref.rfind(from, 0) == 0) {
          ref = std::string(to) + ref.substr(std::string_view(from).size());
          break;
        }
      }
      kv.value() = bj::string(ref);
    } else {
      RewriteRefs(kv.value());
    }
  }
}

// Copies first and rewrites the copy. The Swagger tree must keep its own references, because the
// conversion goes on resolving them against it. If the budget refuses the copy, the null passes
// through unchanged.
bj::value Rewritten(CopyBudget& budget, const bj::value* v) {
  if (v == nullptr) return nullptr;
  bj::value copy = budget.Copy(v);
  RewriteRefs(copy);
  return copy;
}

// The schema of a non-body Swagger parameter: its type keywords gathered into one schema.
bj::object ParameterSchema(CopyBudget& budget, const bj::value* p) {
  // Swagger 2.0 keeps these keywords on the parameter itself, while OpenAPI 3 expects them under
  // "schema". Only those present are carried over; "items" may contain references, hence the
  // rewriting copy.
  bj::object schema;
  for (const char* key : {"type", "format", "items", "default", "enum", "minimum", "maximum", "exclusiveMinimum",
                          "exclusiveMaximum", "minLength", "maxLength", "pattern", "minItems", "maxItems",
                          "uniqueItems", "multipleOf"}) {
    if (const bj::value* v = Member(p, key)) schema[key] = Rewritten(budget, v);
  }
  return schema;
}

// The operation's own "consumes" goes before the document's. An empty list, or one without any
// string, counts as absent. `op` is null for shared parameters, which belong to no operation.
bj::array MediaTypes(CopyBudget& budget, const bj::value* op, const bj::value& swagger) {
  for (const bj::value* holder : {op, &swagger}) {
    if (const bj::array* list = AsArray(Member(holder, "consumes")); list != nullptr && !list->empty()) {
      bj::array out;
      for (const bj::value& m : *list) {
        if (budget.Spent()) break;
        if (m.is_string()) out.push_back(budget.Copy(&m));
      }
      if (!out.empty()) return out;
    }
  }
  return bj::array{"*/*"};
}

// Builds the "content" object with the same schema under each media type. The schema is taken by
// value, so three media types cost two further copies from the budget and one move.
bj::object ContentFor(CopyBudget& budget, const bj::array& media_types, bj::value schema) {
  bj::object content;
  for (std::size_t i = 0; i < media_types.size(); ++i) {
    const bj::string* m = media_types[i].if_string();
    if (m == nullptr) continue;  // left out when the budget ran out
    // The last media type takes the schema itself, the others a copy each.
    content[*m] = bj::object{{"schema", i + 1 < media_types.size() ? budget.Copy(&schema) : std::move(schema)}};
  }
  return content;
}

// Converts a parameter that is neither body nor form field: {"name": "limit", "in": "query",
// "type": "integer"} becomes {"name": "limit", "in": "query", "schema": {"type": "integer"}}.
bj::value ConvertParameter(CopyBudget& budget, const bj::value* p) {
  bj::object out;
  for (const char* key : {"name", "in", "description", "required"}) {
    if (const bj::value* v = Member(p, key)) out[key] = budget.Copy(v);
  }
  out["schema"] = ParameterSchema(budget, p);
  return out;
}

// Needs no budget, because each definition is converted once and references cannot multiply it.
bj::value ConvertSecurityScheme(const bj::value* s) {
  bj::object out;
  const std::string type = StringMember(s, "type");
  if (const bj::value* d = Member(s, "description")) out["description"] = *d;
  if (type == "basic") {
    out["type"] = "http";
    out["scheme"] = "basic";
  } else if (type == "apiKey") {
    out["type"] = "apiKey";
    out["name"] = StringMember(s, "name");
    out["in"] = StringMember(s, "in");
  } else if (type == "oauth2") {
    out["type"] = "oauth2";
    const std::string flow = StringMember(s, "flow");
    // Two flows have other names in OpenAPI 3; "implicit" and "password" are the same in both and
    // pass through. An absent flow leaves "flows" out.
    const std::string name = flow == "accessCode" ? "authorizationCode" : flow == "application" ? "clientCredentials" : flow;
    bj::object f;
    for (const char* key : {"authorizationUrl", "tokenUrl", "scopes"}) {
      if (const bj::value* v = Member(s, key)) f[key] = *v;
    }
    if (!name.empty()) out["flows"] = bj::object{{name, std::move(f)}};
  } else {
    out["type"] = type;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string sanitizeFunctionName(std::string_view text) {
  // Keeps ASCII letters and digits and turns each run of other bytes, underscores included, into
  // one underscore: "List  pets!" gives "List_pets". A letter outside ASCII takes several bytes
  // but still leaves just one underscore. The result is never empty and never starts with a digit.
  const std::string_view trimmed = TrimSpace(text);
  std::string out;
  out.reserve(trimmed.size());
  bool in_run = false;
  for (char ch : trimmed) {
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (keep) {
      out.push_back(ch);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  std::string name(TrimUnderscores(out));
  // Reached when nothing could be kept, as with "***". It has to come before name.front() is read
  // below.
  if (name.empty()) name = "fn";
  if (name.front() >= '0' && name.front() <= '9') name = "fn_" + name;
  // Cut after the "fn_" prefix is added, so the prefix counts towards the limit. The cut can fall
  // right behind an underscore, hence the second trim.
  if (name.size() > kMaxNameLength) name = std::string(TrimUnderscores(std::string_view(name).substr(0, kMaxNameLength)));
  return name;
}

std::string sanitizeVarName(std::string_view text) { return ToLowerAscii(sanitizeFunctionName(text)); }

// The first use of a base gets it unchanged, later ones a number from 2 on: "get", "get_2",
// "get_3". The returned name is already marked as taken.
std::string UniqueName(const std::string& base, NameSet& names) {
  if (names.taken.insert(base).second) return base;
  // A new entry starts at 0 and is raised to 2 below. Remembering the next number spares a
  // document with thousands of equal names from trying all earlier suffixes each time.
  int& next = names.next_suffix[base];
  std::string name;
  for (int n = std::max(next, 2);; ++n) {
    name = base + "_" + std::to_string(n);
    // The numbered name can itself be taken, for instance by an operation whose operationId is
    // "get_2", so the loop goes on until an insert succeeds.
    if (names.taken.insert(name).second) {
      next = n + 1;
      return name;
    }
  }
}

// The common starting point of a proposal. The containers are put explicitly into the empty state
// of their nullable types, and the body type is "none" until a mapper finds a body.
core::APIConnector ProposedConnector() {
  core::APIConnector c;
  c.Headers = core::NullableStringMap::Empty();
  c.QueryParams = core::NullableList<core::APIParameter>::Empty();
  c.PathParams = core::NullableList<core::APIParameter>::Empty();
  c.BodyType = "none";
  c.BodyParams = core::NullableList<core::APIParameter>::Empty();
  c.AuthConfig = core::NullableStringMap::Empty();
  c.Timeout = 30;
  c.Active = true;
  c.IsPublic = true;
  return c;
}

core::APIParameter APIKeyQueryParam(const std::string& name) {
  core::APIParameter p;
  p.Name = name;
  p.Type = "string";
  p.Description = "Chave de API (preencher por grupo)";
  p.Required = true;
  // A reference that resolveConnectorVars fills in per call: "X-Api-Key" gives "${x_api_key}". The
  // name must go through sanitizeVarName, since a reference allows only letters, digits and
  // underscores; with the hyphens left in it would never be resolved.
  p.DefaultValue = "${" + sanitizeVarName(name) + "}";
  return p;
}

// True for "v1", "V2.0" and "3", false for "v" alone and for "v1beta". One leading "v" is dropped,
// and what remains must be digits and dots.
bool isVersionLike(std::string_view text) {
  std::string t = ToLowerAscii(TrimSpace(text));
  if (!t.empty() && t.front() == 'v') t.erase(0, 1);
  return !t.empty() && t.find_first_not_of("0123456789.") == std::string::npos;
}

// Takes the first tag unless it is blank or just a version, and otherwise the first telling path
// segment. "/api/v1/{tenant}/orders/{id}" gives "orders": "api", the version and the placeholder
// are passed over.
std::string deriveCategory(const std::vector<std::string>& tags, std::string_view path) {
  if (!tags.empty() && !TrimSpace(tags.front()).empty() && !isVersionLike(tags.front())) return tags.front();
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    // On the last segment `slash` is npos, and substr then takes all that is left.
    const std::string_view segment = rest.substr(0, slash);
    if (!segment.empty() && segment.front() != '{' && !isVersionLike(segment) && !EqualFold(segment, "api")) {
      return std::string(segment);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Nothing better was found, so even a version-like or blank first tag is used.
  return tags.empty() ? std::string() : tags.front();
}

// Maps a document whose shape and references have been checked, as both callers in this code do
// before. The budget and the set of names live for this one call and span all paths, so names are
// unique across the whole proposal.
Result<DescriptorMapping> mapOpenAPIDoc(const bj::value& doc) {
  ProposalBudget budget;
  DescriptorMapping out;
  auto urls = resolveServerURLs(doc, budget);
  if (!urls) return urls.error();
  out.base_urls = std::move(*urls);
  if (out.base_urls.empty()) out.warnings.emplace_back(kWarnNoServers);
  // All connectors get the first URL; the others are only listed in base_urls.
  const std::string base_url = out.base_urls.empty() ? std::string() : out.base_urls.front();
  const bj::object* paths = AsObject(Member(&doc, "paths"));
  if (paths == nullptr) return out;
  std::vector<std::string_view> templates;
  for (const auto& kv : *paths) templates.push_back(kv.key());
  // Sorted paths make the mapping order, and with it the numbering of equal names, independent of
  // the member order in the document.
  std::sort(templates.begin(), templates.end());
  templates.erase(std::unique(templates.begin(), templates.end()), templates.end());
  NameSet names;
  std::string measured;
  for (std::string_view path : templates) {
    const bj::value* item = Deref(doc, paths->if_contains(path));
    for (const auto& [method, op] : Operations(doc, item)) {
      // Marks where this operation's warnings begin, so that each warning is counted once.
      const std::size_t warnings_before = out.warnings.size();
      mapOperation(doc, std::string(path), method, op, base_url, names, out);
      measured.clear();
      // Measures the connector as the JSON it will be sent as, into one buffer that is reused for
      // all operations.
      core::AppendJson(measured, out.connectors.back());
      std::size_t bytes = measured.size();
      for (std::size_t i = warnings_before; i < out.warnings.size(); ++i) bytes += out.warnings[i].size();
      // Checked after each operation and not at the end, so a document that reuses a large schema
      // is stopped before the list has grown far past the limit.
      if (!budget.Spend(bytes)) return ProposalBudget::Exceeded();
    }
  }
  return out;
}

// Each failure comes back as an Error with the same prefix, and standard exceptions thrown along
// the way are turned into one as well, so the caller has a single path to handle.
Result<DescriptorMapping> mapOpenAPIContent(std::string_view text) {
  try {
    auto doc = ReadDescriptorText(text);
    if (!doc) return Wrapf(doc.error(), "OpenAPI inválido: {}", doc.error().Text());
    if (auto shape = CheckShape(*doc, {{"paths", bj::kind::object}, {"components", bj::kind::object},
                                       {"servers", bj::kind::array}, {"security", bj::kind::array}});
        !shape) {
      return Wrapf(shape.error(), "OpenAPI inválido: {}", shape.error().Text());
    }
    // Must come before the mapping, which follows references through Deref.
    if (auto refs = CheckRefs(*doc); !refs) return Wrapf(refs.error(), "OpenAPI inválido: {}", refs.error().Text());
    auto mapped = mapOpenAPIDoc(*doc);
    if (!mapped) return Wrapf(mapped.error(), "OpenAPI inválido: {}", mapped.error().Text());
    return mapped;
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, std::string("OpenAPI inválido: ") + e.what());
  }
}

// Builds a new OpenAPI 3 tree and leaves `sw` untouched. Path items, operations and parameters
// named by reference are resolved against `sw` and written out in place, while schema references
// are kept and redirected. What can be repeated that way is charged to one CopyBudget; parts
// copied only once, such as "info" or "tags", are not.
Result<bj::value> ConvertSwagger2(const bj::value& sw) {
  CopyBudget budget;
  bj::object out;
  out["openapi"] = "3.0.3";
  if (const bj::value* info = Member(&sw, "info")) out["info"] = *info;

  const std::string host = StringMember(&sw, "host");
  const std::string base_path = StringMember(&sw, "basePath");
  // A slash would push part of the host into the path once the URL is put together, so it is
  // refused.
  if (host.find('/') != std::string::npos) {
    return Error::Make(Errc::kInvalidInput, "host inválido (não pode conter \"/\"): " + gofmt::Quote(host));
  }
  bj::array servers;
  if (!host.empty()) {
    std::vector<std::string> schemes;
    if (const bj::array* list = AsArray(Member(&sw, "schemes"))) {
      for (const bj::value& s : *list)
        if (s.is_string()) schemes.emplace_back(s.get_string());
    }
    // One server is made per scheme, with https assumed when none is named. The "/" used for a
    // missing basePath is removed again by resolveServerURLs.
    if (schemes.empty()) schemes.emplace_back("https");
    for (const std::string& scheme : schemes) {
      servers.push_back(bj::object{{"url", scheme + "://" + host + (base_path.empty() ? "/" : base_path)}});
    }
  } else if (!base_path.empty()) {
    // Without a host only a relative URL can be formed, so the proposed base URL is just the path.
    servers.push_back(bj::object{{"url", base_path}});
  }
  if (!servers.empty()) out["servers"] = std::move(servers);
  for (const char* key : {"security", "tags"}) {
    if (const bj::value* v = Member(&sw, key)) out[key] = *v;
  }

  bj::object components;
  if (const bj::value* defs = Member(&sw, "definitions"); AsObject(defs) != nullptr) {
    // The definitions move under "components/schemas", the place to which RewriteRefs redirects
    // their references.
    components["schemas"] = Rewritten(budget, defs);
  }
  if (const bj::object* defs = AsObject(Member(&sw, "securityDefinitions"))) {
    bj::object schemes;
    for (const auto& kv : *defs) schemes[kv.key()] = ConvertSecurityScheme(&kv.value());
    components["securitySchemes"] = std::move(schemes);
  }
  if (const bj::object* params = AsObject(Member(&sw, "parameters"))) {
    // OpenAPI 3 has no body parameters, so shared ones become entries of "requestBodies". Shared
    // form fields are left out, since a field makes a body only together with the others of its
    // operation. Operations lose nothing by this, because their parameters are resolved against
    // `sw` further down.
    bj::object converted, bodies;
    for (const auto& kv : *params) {
      if (budget.Spent()) break;
      const std::string in = StringMember(&kv.value(), "in");
      if (in == "body") {
        bodies[kv.key()] = bj::object{
            {"content", ContentFor(budget, MediaTypes(budget, nullptr, sw), Rewritten(budget, Member(&kv.value(), "schema")))}};
      } else if (in != "formData") {
        converted[kv.key()] = ConvertParameter(budget, &kv.value());
      }
    }
    if (!converted.empty()) components["parameters"] = std::move(converted);
    if (!bodies.empty()) components["requestBodies"] = std::move(bodies);
  }
  if (const bj::value* responses = Member(&sw, "responses"); AsObject(responses) != nullptr) {
    // Keeps the targets of "#/responses/" references, which RewriteRefs now points here.
    components["responses"] = Rewritten(budget, responses);
  }
  out["components"] = std::move(components);

  bj::object paths;
  if (const bj::object* in_paths = AsObject(Member(&sw, "paths"))) {
    for (const auto& path_kv : *in_paths) {
      if (budget.Spent()) break;
      // A path item given by reference is written out in full under each path that uses it, one of
      // the repetitions the budget is there for.
      const bj::value* item = Deref(sw, &path_kv.value());
      if (AsObject(item) == nullptr) continue;
      bj::object new_item;
      for (const char* method : {"get", "put", "post", "delete", "options", "head", "patch"}) {
        const bj::value* op = Deref(sw, Member(item, method));
        if (AsObject(op) == nullptr) continue;
        bj::object new_op;
        for (const char* key : {"operationId", "summary", "description", "tags", "deprecated", "security"}) {
          if (const bj::value* v = Member(op, key)) new_op[key] = budget.Copy(v);
        }
        if (const bj::value* responses = Member(op, "responses")) new_op["responses"] = Rewritten(budget, responses);
        bj::array params;
        bj::object form_props;
        bj::array form_required;
        // Worked out once per operation, as both a body parameter and the form fields need it.
        const bj::array media = MediaTypes(budget, op, sw);
        if (const bj::array* list = AsArray(Member(op, "parameters"))) {
          for (const bj::value& entry : *list) {
            if (budget.Spent()) break;
            const bj::value* p = Deref(sw, &entry);
            if (AsObject(p) == nullptr) continue;
            const std::string in = StringMember(p, "in");
            if (in == "body") {
              bj::object body{{"content", ContentFor(budget, media, Rewritten(budget, Member(p, "schema")))}};
              if (const bj::value* d = Member(p, "description")) body["description"] = budget.Copy(d);
              if (const bj::value* r = Member(p, "required")) body["required"] = budget.Copy(r);
              new_op["requestBody"] = std::move(body);
            } else if (in == "formData") {
              // Each form field becomes a property of one object schema, which is completed after
              // the loop when all fields are known.
              bj::object schema = ParameterSchema(budget, p);
              if (const bj::value* d = Member(p, "description")) schema["description"] = budget.Copy(d);
              const std::string name = StringMember(p, "name");
              form_props[name] = std::move(schema);
              // In a parameter "required" is a flag, in an object schema a list of names, so the
              // flag is gathered into `form_required`.
              if (const bj::value* r = Member(p, "required"); r != nullptr && r->is_bool() && r->get_bool()) {
                form_required.push_back(bj::string(name));
              }
            } else {
              params.push_back(ConvertParameter(budget, p));
            }
          }
        }
        if (!form_props.empty()) {
          bj::object schema{{"type", "object"}, {"properties", std::move(form_props)}};
          if (!form_required.empty()) schema["required"] = std::move(form_required);
          new_op["requestBody"] = bj::object{{"content", ContentFor(budget, media, std::move(schema))}};
        }
        if (!params.empty()) new_op["parameters"] = std::move(params);
        new_item[method] = std::move(new_op);
      }
      paths[path_kv.key()] = std::move(new_item);
    }
  }
  // The one place where a spent budget becomes an error. The loops above merely break off or store
  // nulls, so the partial tree must not be returned before this test.
  if (budget.Spent()) return CopyBudget::Exceeded();
  out["paths"] = std::move(paths);
  return bj::value(std::move(out));
}

// Like mapOpenAPIContent with the conversion in between. More members are checked at the start,
// because the conversion reads the Swagger names for definitions, shared parameters and security.
Result<DescriptorMapping> mapSwagger2Content(std::string_view text) {
  try {
    auto doc = ReadDescriptorText(text);
    if (!doc) return Wrapf(doc.error(), "Swagger 2.0 inválido: {}", doc.error().Text());
    if (auto shape = CheckShape(*doc, {{"paths", bj::kind::object},
                                       {"definitions", bj::kind::object},
                                       {"parameters", bj::kind::object},
                                       {"responses", bj::kind::object},
                                       {"securityDefinitions", bj::kind::object},
                                       {"schemes", bj::kind::array},
                                       {"consumes", bj::kind::array},
                                       {"security", bj::kind::array}});
        !shape) {
      return Wrapf(shape.error(), "Swagger 2.0 inválido: {}", shape.error().Text());
    }
    // References of the Swagger document itself are followed during the conversion: they must
    // stay inside it too.
    if (auto refs = CheckRefs(*doc); !refs) return Wrapf(refs.error(), "erro ao resolver refs: {}", refs.error().Text());
    auto converted = ConvertSwagger2(*doc);
    if (!converted) {
      return Wrapf(converted.error(), "erro ao converter Swagger 2.0 → OpenAPI 3: {}", converted.error().Text());
    }
    // The conversion has moved the targets and rewritten the references, so the first check says
    // nothing about this tree, and mapOpenAPIDoc resolves against this one.
    if (auto refs = CheckRefs(*converted); !refs) {
      return Wrapf(refs.error(), "erro ao resolver refs: {}", refs.error().Text());
    }
    auto mapped = mapOpenAPIDoc(*converted);
    if (!mapped) return Wrapf(mapped.error(), "Swagger 2.0 inválido: {}", mapped.error().Text());
    return mapped;
  } catch (const std::exception& e) {
    // Covers reading, conversion and mapping alike, so an exception from the JSON library or a
    // failed allocation reaches the caller as an ordinary error.
    return Error::Make(Errc::kInternal, std::string("Swagger 2.0 inválido: ") + e.what());
  }
}

}  // namespace connector::apiconnectors
