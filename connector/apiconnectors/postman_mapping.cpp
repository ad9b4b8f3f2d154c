/*
 * Turns the JSON text of a Postman collection into proposed connectors, and offers the URL
 * splitter ParseURL that this mapping also uses. StrictReader first reads the whole tree into
 * plain records, so a type error anywhere in it ends the import before a connector is made. Walk
 * then goes through folders depth first and hands each request to mapPostmanRequest, which
 * resolves URL, headers, body and auth. One NameSet and one set of base URLs are shared by the
 * entire walk, so names stay unique across folders. The records point into the parsed JSON value,
 * which must outlive them.
 */
#include "connector/apiconnectors/postman_mapping.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/apiconnectors/descriptor_document.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/json.hpp"
#include "connector/support/strings.hpp"

namespace connector::apiconnectors {

namespace bj = boost::json;

namespace {

// Joined to the connector name by plain concatenation. Used as an fmt format string, the doubled
// braces would collapse to single ones.
constexpr const char* kWarnPostmanVariables =
    "URL com variáveis Postman ({{...}}) — revisar Base URL/Path manualmente.";

// ---- the collection's records

struct KV {
  // Both stay empty for a null list entry; entries with an empty key are left out when parameters
  // and headers are built.
  std::string key, value;
  bool disabled = false;
};

struct PostmanURL {
  std::string raw, protocol;
  // The host comes as separate labels, such as "api", "example", "com", and the path as segments
  // without slashes.
  std::vector<std::string> host, path;
  std::vector<KV> query;
};

struct PostmanBody {
  // `language` comes from options.raw.language and ends up as the connector's body format; it
  // matters only when mode is "raw".
  std::string mode, raw, language;
  std::vector<KV> urlencoded, formdata;
};

struct PostmanAuth {
  std::string type;
  // Only this list is kept, because the name and place of an API key shape the connector. Bearer
  // and basic entries are checked and dropped.
  std::vector<KV> apikey;
};

struct PostmanRequest {
  std::string method, description;
  std::vector<KV> header;
  const bj::value* url = nullptr;  // read leniently, later
  std::optional<PostmanBody> body;
  std::optional<PostmanAuth> auth;
};

struct PostmanItem {
  std::string name;
  // A vector of the type still being defined is allowed since C++17; it makes the folder tree own
  // its children by value.
  std::vector<PostmanItem> items;
  std::optional<PostmanRequest> request;
};

// Reads the JSON tree into the records strictly: a member of another JSON type fails, as Go's
// decoder does; null leaves a member empty.
class StrictReader {
 public:
  // On null or an absent member `out` is not touched, so callers pass a fresh string. `field`
  // serves only the error text.
  Result<void> String(const bj::value* v, std::string& out, const std::string& field) {
    if (v == nullptr || v->is_null()) return Ok();
    if (!v->is_string()) return Mismatch(*v, field, "string");
    out = std::string(v->get_string());
    return Ok();
  }
  Result<void> Bool(const bj::value* v, bool& out, const std::string& field) {
    if (v == nullptr || v->is_null()) return Ok();
    if (!v->is_bool()) return Mismatch(*v, field, "bool");
    out = v->get_bool();
    return Ok();
  }
  // Null or absent: false, nothing to read.
  Result<bool> Object(const bj::value* v, const std::string& field, const char* type) {
    // Three outcomes: an error for a wrong type, false for nothing there, true for an object.
    // Callers must test the Result first and its value second.
    if (v == nullptr || v->is_null()) return false;
    if (!v->is_object()) return Mismatch(*v, field, type);
    return true;
  }
  Result<const bj::array*> Array(const bj::value* v, const std::string& field, const char* type) {
    // A null pointer inside a successful Result means "no list", which callers treat as an empty
    // one. The pointer refers into the parsed tree and owns nothing.
    if (v == nullptr || v->is_null()) return static_cast<const bj::array*>(nullptr);
    if (!v->is_array()) return Mismatch(*v, field, type);
    return &v->get_array();
  }

  Result<std::vector<KV>> KVs(const bj::value* v, const std::string& field) {
    std::vector<KV> out;
    // The type names in these messages are Go type names, part of the error text only; no C++ type
    // matches them.
    auto list = Array(v, field, "[]main.postmanKV");
    if (!list) return list.error();
    if (*list == nullptr) return out;
    for (const bj::value& e : **list) {
      KV kv;
      auto present = Object(&e, field, "main.postmanKV");
      if (!present) return present.error();
      if (*present) {
        std::string ignored;
        if (auto r = String(Member(&e, "key"), kv.key, field + ".key"); !r) return r.error();
        if (auto r = String(Member(&e, "value"), kv.value, field + ".value"); !r) return r.error();
        // The value is thrown away, but a "type" that is not a string still has to fail as in the
        // strict decoding.
        if (auto r = String(Member(&e, "type"), ignored, field + ".type"); !r) return r.error();
        if (auto r = Bool(Member(&e, "disabled"), kv.disabled, field + ".disabled"); !r) return r.error();
      }
      // A null entry is pushed as an empty KV rather than skipped, so the list keeps its length.
      out.push_back(std::move(kv));
    }
    return out;
  }

  Result<std::vector<PostmanItem>> Items(const bj::value* v, const std::string& field, int depth) {
    std::vector<PostmanItem> out;
    // Checked before anything is read, which bounds the recursion here and later in Walk. The top
    // list has depth 0 and every object asks for its children at depth + 1, so objects at depth 0
    // to kMaxDescriptorDepth - 1 pass, exactly kMaxDescriptorDepth levels. One level deeper fails
    // even without an "item" member.
    if (depth > kMaxDescriptorDepth) {
      return Error::Make(Errc::kInvalidInput, fmt::format("pastas aninhadas demais (mais de {} níveis)", kMaxDescriptorDepth));
    }
    auto list = Array(v, field, "[]main.postmanItem");
    if (!list) return list.error();
    if (*list == nullptr) return out;
    for (const bj::value& e : **list) {
      PostmanItem item;
      auto present = Object(&e, field, "main.postmanItem");
      if (!present) return present.error();
      if (*present) {
        if (auto r = String(Member(&e, "name"), item.name, field + ".name"); !r) return r.error();
        auto children = Items(Member(&e, "item"), field + ".item", depth + 1);
        if (!children) return children.error();
        item.items = std::move(*children);
        auto request = Request(Member(&e, "request"), field + ".request");
        if (!request) return request.error();
        item.request = std::move(*request);
      }
      out.push_back(std::move(item));
    }
    return out;
  }

 private:
  Result<std::optional<PostmanRequest>> Request(const bj::value* v, const std::string& field) {
    // A request written as a bare string instead of an object is a mismatch here and fails the
    // whole collection.
    auto present = Object(v, field, "main.postmanRequest");
    if (!present) return present.error();
    if (!*present) return std::optional<PostmanRequest>();
    PostmanRequest r;
    if (auto e = String(Member(v, "method"), r.method, field + ".method"); !e) return e.error();
    if (auto e = String(Member(v, "description"), r.description, field + ".description"); !e) return e.error();
    auto headers = KVs(Member(v, "header"), field + ".header");
    if (!headers) return headers.error();
    r.header = std::move(*headers);
    // Stored without a type check, since the URL may be a string or an object. It is a pointer
    // into the parsed document, so that value must stay alive and unchanged until parsePostmanURL
    // has run.
    r.url = Member(v, "url");

    const bj::value* body = Member(v, "body");
    auto has_body = Object(body, field + ".body", "main.postmanBody");
    if (!has_body) return has_body.error();
    if (*has_body) {
      PostmanBody b;
      const std::string f = field + ".body";
      if (auto e = String(Member(body, "mode"), b.mode, f + ".mode"); !e) return e.error();
      if (auto e = String(Member(body, "raw"), b.raw, f + ".raw"); !e) return e.error();
      auto enc = KVs(Member(body, "urlencoded"), f + ".urlencoded");
      if (!enc) return enc.error();
      b.urlencoded = std::move(*enc);
      auto form = KVs(Member(body, "formdata"), f + ".formdata");
      if (!form) return form.error();
      b.formdata = std::move(*form);
      const bj::value* options = Member(body, "options");
      auto has_options = Object(options, f + ".options", "struct { Raw struct { Language string } }");
      if (!has_options) return has_options.error();
      if (*has_options) {
        const bj::value* raw = Member(options, "raw");
        auto has_raw = Object(raw, f + ".options.raw", "struct { Language string }");
        if (!has_raw) return has_raw.error();
        if (*has_raw) {
          if (auto e = String(Member(raw, "language"), b.language, f + ".options.raw.language"); !e) return e.error();
        }
      }
      // Set even for an empty object, so a present body with no mode is possible;
      // mapPostmanRequest then leaves the body defaults alone.
      r.body = std::move(b);
    }

    const bj::value* auth = Member(v, "auth");
    auto has_auth = Object(auth, field + ".auth", "main.postmanAuth");
    if (!has_auth) return has_auth.error();
    if (*has_auth) {
      PostmanAuth a;
      const std::string f = field + ".auth";
      if (auto e = String(Member(auth, "type"), a.type, f + ".type"); !e) return e.error();
      // Read only so that a wrongly typed entry is reported; the credentials in these lists go no
      // further.
      for (const char* unused : {"bearer", "basic"}) {
        if (auto kvs = KVs(Member(auth, unused), f + "." + unused); !kvs) return kvs.error();
      }
      auto apikey = KVs(Member(auth, "apikey"), f + ".apikey");
      if (!apikey) return apikey.error();
      a.apikey = std::move(*apikey);
      r.auth = std::move(a);
    }
    return std::optional<PostmanRequest>(std::move(r));
  }

  static Error Mismatch(const bj::value& v, const std::string& field, const std::string& type) {
    // The field path names members without list positions: a bad key in the header of a request
    // inside a folder reads "postmanCollection.item.item.request.header.key".
    return Error::Make(Errc::kInvalidInput, fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}",
                                                        json::GoKindName(v), field, type));
  }
};

// ---- the URL

// Lenient: members of another type are skipped, the rest is used.
PostmanURL parsePostmanURL(const bj::value* v) {
  PostmanURL u;
  if (v == nullptr || v->is_null()) return u;
  // The short form, where the URL is one string. Host stays empty, which sends postmanResolveURL
  // to its raw branch.
  if (v->is_string()) {
    u.raw = std::string(v->get_string());
    return u;
  }
  auto text = [&](const char* key) {
    const bj::value* m = Member(v, key);
    return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string();
  };
  auto texts = [&](const char* key) {
    std::vector<std::string> out;
    const bj::value* m = Member(v, key);
    if (m != nullptr && m->is_array()) {
      // An element of another type becomes an empty string instead of vanishing, so the remaining
      // segments keep their positions.
      for (const bj::value& e : m->get_array()) out.push_back(e.is_string() ? std::string(e.get_string()) : std::string());
    }
    return out;
  };
  u.raw = text("raw");
  u.protocol = text("protocol");
  u.host = texts("host");
  u.path = texts("path");
  StrictReader lenient;
  // The strict reader is reused, but its error is swallowed: one mistyped entry leaves the whole
  // query list empty while the rest of the URL is still used.
  if (auto q = lenient.KVs(Member(v, "query"), "query"); q.ok()) u.query = std::move(*q);
  return u;
}

std::vector<core::APIParameter> postmanKVToParams(const std::vector<KV>& entries) {
  std::vector<core::APIParameter> out;
  for (const KV& kv : entries) {
    // Disabled entries are switched off in Postman and must not become parameters. Repeated keys
    // are kept as separate parameters.
    if (kv.disabled || kv.key.empty()) continue;
    core::APIParameter p;
    p.Name = kv.key;
    p.Type = "string";
    p.DefaultValue = kv.value;
    out.push_back(std::move(p));
  }
  return out;
}

// First match wins, and the disabled flag is not looked at. A missing key and an empty value look
// the same to the caller.
std::string postmanKVGet(const std::vector<KV>& entries, std::string_view key) {
  for (const KV& kv : entries)
    if (kv.key == key) return kv.value;
  return {};
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Go's url.QueryUnescape: "+" is a blank; a bad escape fails.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both hex digits must exist: for "%41" at i = 0 the size is 3 and 2 >= 3 is false, while
      // "%4" is refused.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      out += PercentDecode(s.substr(i, 3));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

struct ResolvedURL {
  std::string base_url, path, warning;
  std::vector<core::APIParameter> query, path_params;
};

// Tries three sources in order: the split host and path, then the raw string if ParseURL finds a
// host in it, then the raw string whole with a warning. With neither host nor raw text everything
// stays empty, and Walk then records no base URL.
ResolvedURL postmanResolveURL(const PostmanURL& u) {
  ResolvedURL out;
  if (!u.host.empty()) {
    out.base_url = (u.protocol.empty() ? std::string("https") : u.protocol) + "://";
    for (std::size_t i = 0; i < u.host.size(); ++i) out.base_url += (i > 0 ? "." : "") + u.host[i];
    std::string path = "/";
    for (std::size_t i = 0; i < u.path.size(); ++i) {
      std::string segment = u.path[i];
      if (!segment.empty() && segment.front() == ':') {
        core::APIParameter p;
        p.Name = segment.substr(1);
        p.Type = "string";
        p.Required = true;
        out.path_params.push_back(p);
        segment = "{" + p.Name + "}";
      }
      path += (i > 0 ? "/" : "") + segment;
    }
    out.path = std::move(path);
    out.query = postmanKVToParams(u.query);
    return out;
  }
  if (u.raw.empty()) return out;
  if (auto parsed = ParseURL(u.raw); parsed.ok() && !parsed->host.empty()) {
    out.base_url = parsed->scheme + "://" + parsed->host;
    out.path = parsed->path;
    // The map finds repeats but sorts its keys, so the order of first appearance is kept apart.
    // "b=2&a=1&b=3" gives b = 2, then a = 1.
    std::vector<std::string> order;
    std::map<std::string, std::string> first;
    std::string_view query = parsed->raw_query;
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      // Pairs containing ";" are dropped, as Go's query parser does. Bad escapes below likewise
      // lose only their own pair, not the URL.
      if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
      const std::size_t eq = pair.find('=');
      auto key = QueryUnescape(pair.substr(0, eq));
      auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      if (!key || !value) continue;
      if (first.emplace(*key, *value).second) order.push_back(*key);
    }
    for (const std::string& key : order) {
      core::APIParameter p;
      p.Name = key;
      p.Type = "string";
      p.DefaultValue = first[key];
      out.query.push_back(std::move(p));
    }
    return out;
  }
  // The text is kept whole as the base URL, with path and query left empty, so nothing typed by
  // the user is lost before the manual correction.
  out.base_url = u.raw;
  out.warning = kWarnPostmanVariables;
  return out;
}

struct MappedAuth {
  std::string type = "none";
  core::StringMap config;
  std::string api_key_query_name, warning;
};

// Carries over the kind of authentication and where an API key goes, never the stored secret:
// credential fields are written empty. Any type besides the three handled here leaves "none".
MappedAuth mapPostmanAuth(const std::optional<PostmanAuth>& auth) {
  MappedAuth out;
  if (!auth) return out;
  const std::string type = ToLowerAscii(auth->type);
  if (type == "basic") {
    out.type = "basic";
    out.config = {{"username", ""}, {"password", ""}};
  } else if (type == "bearer") {
    out.type = "bearer";
    out.config = {{"token", ""}};
  } else if (type == "apikey") {
    std::string key = postmanKVGet(auth->apikey, "key");
    if (key.empty()) key = "X-API-Key";
    // A key in the query has no authentication kind of its own, so the type stays "none" and the
    // name travels separately for mapPostmanRequest to add as a parameter. A missing "in" counts
    // as header.
    if (EqualFold(postmanKVGet(auth->apikey, "in"), "query")) {
      out.api_key_query_name = key;
      out.warning = kWarnAPIKeyInQuery;
    } else {
      out.type = "api_key";
      out.config = {{"api_key", ""}, {"header_name", key}};
    }
  }
  return out;
}

core::APIConnector mapPostmanRequest(const std::string& item_name, const PostmanRequest& req, const std::string& category,
                                     NameSet& names, std::vector<std::string>& warnings) {
  core::APIConnector c = ProposedConnector();
  // Must come first, as the warnings below are prefixed with the final name. Two items called
  // "List users" become "List_users" and "List_users_2"; an unnamed item takes its method as name.
  c.Name = UniqueName(sanitizeFunctionName(item_name.empty() ? req.method : item_name), names);
  c.Description = req.description;
  c.Category = category;
  c.Method = req.method;
  // Only ASCII letters change, independent of the locale; an empty method stays empty.
  for (char& ch : c.Method) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);

  ResolvedURL url = postmanResolveURL(parsePostmanURL(req.url));
  c.BaseURL = std::move(url.base_url);
  c.Path = std::move(url.path);
  c.QueryParams = std::move(url.query);
  c.PathParams = std::move(url.path_params);
  if (!url.warning.empty()) warnings.push_back(c.Name + ": " + url.warning);

  for (const KV& h : req.header) {
    // A header listed twice keeps its last enabled value, unlike a raw URL's query, which keeps
    // the first.
    if (!h.disabled && !h.key.empty()) c.Headers[h.key] = h.value;
  }

  // Modes other than these three keep the no-body defaults from ProposedConnector.
  if (req.body) {
    if (req.body->mode == "raw") {
      c.BodyType = "raw";
      c.BodyFormat = req.body->language.empty() ? "json" : req.body->language;
      c.BodyTemplate = req.body->raw;
    } else if (req.body->mode == "formdata") {
      c.BodyType = "form-data";
      c.BodyParams = postmanKVToParams(req.body->formdata);
    } else if (req.body->mode == "urlencoded") {
      c.BodyType = "x-www-form-urlencoded";
      c.BodyParams = postmanKVToParams(req.body->urlencoded);
    }
  }

  MappedAuth auth = mapPostmanAuth(req.auth);
  c.AuthType = auth.type;
  c.AuthConfig = std::move(auth.config);
  // Has to follow the assignment of the URL's query above, which would otherwise overwrite this
  // parameter.
  if (!auth.api_key_query_name.empty()) c.QueryParams.push_back(APIKeyQueryParam(auth.api_key_query_name));
  if (!auth.warning.empty()) warnings.push_back(c.Name + ": " + auth.warning);
  return c;
}

void Walk(const std::vector<PostmanItem>& items, const std::string& category, NameSet& names,
          std::set<std::string>& base_urls, DescriptorMapping& out) {
  for (const PostmanItem& item : items) {
    // An item with children counts as a folder, and a request on the same item is ignored. The
    // category is the nearest folder's name, not the full path: a request in "Admin" inside "API"
    // gets "Admin". An item with neither children nor request yields nothing.
    if (!item.items.empty()) {
      Walk(item.items, item.name, names, base_urls, out);
    } else if (item.request) {
      core::APIConnector c = mapPostmanRequest(item.name, *item.request, category, names, out.warnings);
      if (!c.BaseURL.empty()) base_urls.insert(c.BaseURL);
      out.connectors.push_back(std::move(c));
    }
  }
}

// Go's net/url: host characters that must not appear unescaped.
bool HostByteAllowed(char c) {
  // Bytes from 0x80 up pass, so UTF-8 host names are accepted. "%" passes too, because ParseURL
  // checks the escape itself.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

Result<SplitURL> ParseURL(std::string_view url) {
  auto fail = [&](std::string reason) {
    return Error::Make(Errc::kInvalidInput, "parse " + gofmt::Quote(url) + ": " + reason);
  };
  // Runs over the full text, before the fragment is cut, so a control character after "#" fails as
  // well.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return fail("net/url: invalid control character in URL");
  }
  SplitURL out;
  // With no "#", find returns npos and substr keeps everything. The fragment is dropped and its
  // escapes are not checked.
  std::string_view rest = url.substr(0, url.find('#'));
  // The scheme: letters first, then letters, digits, "+", "-", "." up to ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      out.scheme = ToLowerAscii(rest.substr(0, i));
      // `rest` is shortened while the loop over it runs, which is fine only because the break
      // below leaves the loop at once.
      rest.remove_prefix(i + 1);
    }
    break;
  }
  // Cut before the authority and path are examined, so "/", "@" or ":" inside the query cannot be
  // taken for parts of them.
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    if (!out.scheme.empty()) return out;  // opaque: "mailto:x"
    // Without a slash the second find gives npos, so any colon counts. "1a:b" cannot start a
    // scheme because of the digit and is refused here, while "a/b:c" passes as a relative path.
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//" && (!out.scheme.empty() || rest.substr(0, 3) != "///")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // User info is dropped. The last "@" is the separator, so an "@" inside a password does not
    // end up in the host.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // An IPv6 literal such as "[::1]:8080" is full of colons, so the port is looked for only after
    // the bracket.
    if (!host.empty() && host.front() == '[') {
      const std::size_t close = host.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      const std::string_view port = host.substr(close + 1);
      if (!port.empty() && (port.front() != ':' || port.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
        return fail("invalid port " + gofmt::Quote(port) + " after host");
      }
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      const std::string_view port = host.substr(colon);
      // Searching from position 1 skips the colon; a bare ":" with no digits is therefore
      // accepted.
      if (port.find_first_not_of("0123456789", 1) != std::string_view::npos) {
        return fail("invalid port " + gofmt::Quote(port) + " after host");
      }
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
      if (!HostByteAllowed(host[i])) return fail("invalid character " + gofmt::Quote(host.substr(i, 1)) + " in host name");
      if (host[i] == '%' && (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2]))) {
        return fail("invalid URL escape " + gofmt::Quote(host.substr(i, std::min<std::size_t>(3, host.size() - i))));
      }
    }
    // Decoded only after every escape was checked. The port stays part of the host, so
    // "api.example.com:8443" reaches the base URL complete.
    out.host = PercentDecode(host);
  }
  // The path is validated in its escaped form, since after decoding a literal "%" could no longer
  // be told from a broken escape.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && (i + 2 >= rest.size() || !IsHex(rest[i + 1]) || !IsHex(rest[i + 2]))) {
      return fail("invalid URL escape " + gofmt::Quote(rest.substr(i, std::min<std::size_t>(3, rest.size() - i))));
    }
  }
  out.path = PercentDecode(rest);
  return out;
}

Result<DescriptorMapping> mapPostmanContent(std::string_view text) {
  try {
    auto parsed = json::Parse(text);
    if (!parsed) return Wrapf(parsed.error(), "Postman Collection inválida: {}", parsed.error().Text());
    // Null is let through with objects, in line with Go, where decoding null into a struct changes
    // nothing.
    if (!parsed->is_object() && !parsed->is_null()) {
      return Error::Make(Errc::kInvalidInput,
                         fmt::format("Postman Collection inválida: json: cannot unmarshal {} into Go value of type "
                                     "main.postmanCollection",
                                     json::GoKindName(*parsed)));
    }
    StrictReader reader;
    const bj::value* info = Member(&*parsed, "info");
    auto has_info = reader.Object(info, "postmanCollection.info", "struct { Name string; Schema string }");
    if (!has_info) return Wrapf(has_info.error(), "Postman Collection inválida: {}", has_info.error().Text());
    if (*has_info) {
      std::string ignored;
      // Name and schema do not influence the mapping; they are read only to reject wrong types.
      for (const char* key : {"name", "schema"}) {
        if (auto r = reader.String(Member(info, key), ignored, std::string("postmanCollection.info.") + key); !r) {
          return Wrapf(r.error(), "Postman Collection inválida: {}", r.error().Text());
        }
      }
    }
    auto items = reader.Items(Member(&*parsed, "item"), "postmanCollection.item", 0);
    if (!items) return Wrapf(items.error(), "Postman Collection inválida: {}", items.error().Text());

    DescriptorMapping out;
    NameSet names;
    std::set<std::string> base_urls;
    Walk(*items, "", names, base_urls, out);
    // The set removes duplicates and sorts, so base URLs come out in byte order, while connectors
    // keep the order of the collection.
    out.base_urls.assign(base_urls.begin(), base_urls.end());
    return out;
  } catch (const std::exception& e) {
    // Keeps exceptions from leaving a function that reports failures through Result. The internal
    // code tells them apart from faults in the input, which use kInvalidInput.
    return Error::Make(Errc::kInternal, std::string("Postman Collection inválida: ") + e.what());
  }
}

}  // namespace connector::apiconnectors
