/*
 * Turns one stored connector and a JSON object of arguments into an HTTP request, and the answer
 * into a JSON result. executeAPIConnector sets the order: group variables leave the arguments and
 * resolve into a copy of the connector, then URL, body, headers and authentication are built from
 * that copy, and the request goes out last. Path, query and body read arguments through
 * getParamValue, so defaults apply alike in all three. The connector as stored stays at hand
 * because log and error texts rebuild the address from it with masked values. Between calls, the
 * only state declared here is a random generator per thread.
 */
#include "connector/apiconnectors/api_connector_executor.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "connector/apiconnectors/group_vars.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/gotemplate.hpp"
#include "connector/support/http_client.hpp"
#include "connector/support/http_status.hpp"
#include "connector/support/json.hpp"
#include "connector/support/limits.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"
#include "connector/support/timings.hpp"

namespace connector::apiconnectors {

namespace bj = boost::json;

namespace {

// The stored time-out counts seconds and is cut to 24 * 3600 = 86400 before the multiplication by
// 1000, so a huge value gives 86400000 ms instead of an overflowed product.
constexpr std::chrono::hours kLongestTimeout{24};  // keeps seconds-to-milliseconds in range
constexpr const char* kUserAgent = "AI-Assistant-Connector/1.0";

// The comparison is exact and upper-case. applyHeaders and executeAPIConnector both ask it, so a
// default Content-Type and a body go with the same methods; an empty method, sent as GET, gets
// neither.
bool SendsBody(const std::string& method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// ---- percent-encoding

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Plain ASCII ranges instead of isalnum, so the result does not depend on the process locale.
bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte: whatever `keep` refuses becomes "%" and two upper-case hex digits, so a
// UTF-8 "é" (bytes C3 A9) is written as %C3%A9.
template <class Keep>
void AppendEscaped(std::string& out, std::string_view s, Keep keep) {
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up is negative; without this cast the shift below
    // would index kUpperHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
}

// One path segment: unreserved characters, sub-delimiters, ":" and "@" stay.
std::string EscapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  // "/", "?", "#" and "%" are not in the kept set, so an argument stays inside its one segment:
  // "a/b" becomes "a%2Fb".
  AppendEscaped(out, s, [](unsigned char c) {
    return IsUnreserved(c) || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
           c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
  });
  return out;
}

// A query name or value: only unreserved characters stay (a blank is %20).
void AppendQueryComponent(std::string& out, std::string_view s) { AppendEscaped(out, s, IsUnreserved); }

// Bytes a URL may not carry as they are after its authority ("{", "|", a blank, non-ASCII...) are
// percent-encoded, as Go's client writes them on the wire; control characters stay, so the request
// is refused.
std::string EncodeDisallowedUrlBytes(std::string url) {
  // The search starts after "://", so the scheme's own slashes are not taken for the path and the
  // host is left as it is. An address with nothing after its host comes back unchanged; one
  // without a scheme is checked from its first byte.
  const std::size_t scheme = url.find("://");
  std::size_t from = scheme == std::string::npos ? 0 : url.find_first_of("/?#", scheme + 3);
  if (from == std::string::npos) return url;
  // "%" counts as allowed because the address already holds escapes from buildURL; encoding it
  // again would turn %20 into %2520.
  auto allowed = [](unsigned char c) {
    return c < 0x20 || c == 0x7F || IsUnreserved(c) ||
           std::string_view("!$&'()*+,;=:@/?%#").find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (std::all_of(url.begin() + static_cast<std::ptrdiff_t>(from), url.end(),
                  [&](char c) { return allowed(static_cast<unsigned char>(c)); })) {
    return url;
  }
  std::string out = url.substr(0, from);
  AppendEscaped(out, std::string_view(url).substr(from), allowed);
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again and the loop ends. An empty `from` would match at every position, hence the early
// return.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// ---- headers: canonical names, a later value replaces an earlier one

bool IsTokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// Holds one entry per canonical name in order of first use. The precedence of headers rests on
// this: whoever calls Set last for a name wins, so the order of the calls in executeAPIConnector
// matters.
class HeaderList {
 public:
  void Set(std::string_view name, std::string value) {
    // "x-api-key" and "X-API-KEY" both become "X-Api-Key" and so share one entry.
    std::string key = canonicalHeaderKey(name);
    for (auto& [k, v] : list_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    list_.emplace_back(std::move(key), std::move(value));
  }
  // Moves the list out, so it belongs after the last Set.
  http::Headers Take() { return std::move(list_); }

 private:
  http::Headers list_;
};

// Four characters for every started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
// EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator and is not
// part of the returned length.
std::string Base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// Strings pass through without quotes; other values take the text form of gofmt::V. URL, header
// placeholders and body fields share this one conversion.
std::string TextForm(const bj::value& v) { return v.is_string() ? std::string(v.get_string()) : gofmt::V(v); }

// Defaults go in first and the connector's own headers after them, so a configured Accept,
// User-Agent or Content-Type replaces the default.
void applyHeaders(HeaderList& h, const core::APIConnector& c, const bj::object& args) {
  if (SendsBody(c.Method)) {
    if (c.BodyType == "raw") {
      h.Set("Content-Type", c.BodyFormat == "json" ? "application/json"
                            : c.BodyFormat == "xml" ? "application/xml"
                                                    : "text/plain");
    } else if (c.BodyType == "x-www-form-urlencoded") {
      // For "form-data" no type is set here, because it must name the boundary, which exists only
      // once buildRequestBody has run. "none" and unknown body types fall to the JSON type below.
      h.Set("Content-Type", "application/x-www-form-urlencoded");
    } else if (c.BodyType != "form-data") {
      h.Set("Content-Type", "application/json");
    }
  }
  h.Set("Accept", "application/json");
  h.Set("User-Agent", kUserAgent);
  for (const auto& [name, stored] : c.Headers) {
    std::string value = stored;
    // Plain text replacement, not template rendering: only the exact spelling "{{.name}}" is
    // filled, and a placeholder without an argument of that name stays in the value.
    if (value.find("{{.") != std::string::npos) {
      for (const auto& kv : args) {
        std::string placeholder = "{{." + std::string(kv.key()) + "}}";
        if (value.find(placeholder) != std::string::npos) ReplaceAll(value, placeholder, TextForm(kv.value()));
      }
    }
    h.Set(name, std::move(value));
  }
}

// A missing key and an empty value look the same to the caller, so the checks in
// applyAuthentication need to test only for empty.
std::string AuthValue(const core::APIConnector& c, const char* key) {
  auto it = c.AuthConfig.find(key);
  return it == c.AuthConfig.end() ? std::string() : it->second;
}

// Sets the authentication header; `credential_headers` learns an API key header's name.
Result<void> applyAuthentication(HeaderList& h, const core::APIConnector& c, std::vector<std::string>& credential_headers) {
  const std::string& type = c.AuthType;
  if (type.empty() || type == "none") return Ok();
  if (type == "basic") {
    const std::string user = AuthValue(c, "username"), password = AuthValue(c, "password");
    if (user.empty() || password.empty()) return Error::Make(Errc::kInvalidInput, "credenciais basic auth não configuradas");
    h.Set("Authorization", "Basic " + Base64(user + ":" + password));
    return Ok();
  }
  if (type == "bearer") {
    const std::string token = AuthValue(c, "token");
    if (token.empty()) return Error::Make(Errc::kInvalidInput, "token bearer não configurado");
    h.Set("Authorization", "Bearer " + token);
    return Ok();
  }
  if (type == "api_key") {
    const std::string name = AuthValue(c, "header_name"), key = AuthValue(c, "api_key");
    if (name.empty() || key.empty()) return Error::Make(Errc::kInvalidInput, "api_key não configurada");
    h.Set(name, key);
    // Recorded in the same canonical form that Set stores, so the name matches the header actually
    // sent when the transport decides what may follow a redirect.
    credential_headers.push_back(canonicalHeaderKey(name));
    return Ok();
  }
  // An unknown type ends the call before sending, instead of letting the request go out without
  // credentials.
  return Error::Make(Errc::kInvalidInput, fmt::format("tipo de autenticação desconhecido: {}", type));
}

// Thirty random bytes as two hex digits each give a boundary of 60 characters. The generator is
// seeded once per thread and needs no lock.
std::string RandomBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  out.reserve(60);
  for (int i = 0; i < 30; ++i) {
    const auto b = static_cast<unsigned>(rng() & 0xFF);
    out.push_back("0123456789abcdef"[b >> 4]);
    out.push_back("0123456789abcdef"[b & 0xF]);
  }
  return out;
}

// Keeps a field name from closing the quoted name parameter early: a"b is written as a\"b.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The fields a form or JSON body sends: those with a value, and the required ones.
template <class F>
void ForEachBodyField(const core::APIConnector& c, const bj::object& args, F&& f) {
  // Fields come in the connector's order. An empty optional field is skipped, while an empty
  // required one is still passed on, as an empty form value or as null in a JSON body.
  for (const core::APIParameter& p : c.BodyParams) {
    std::string value = getParamValue(args, p);
    if (!value.empty() || p.Required) f(p, std::move(value));
  }
}

// Go's fmt.Sscanf("%f"): a float from the start of the text, or nothing.
std::optional<double> LeadingFloat(std::string_view s) {
  // Collects the longest run of characters that looks like a number and then has strtod convert
  // all of it. "12abc" gives 12; "1e" gives nothing, because the run includes the "e" and strtod
  // stops before it.
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  auto accept = [&](std::string_view set) {
    if (i < s.size() && set.find(s[i]) != std::string_view::npos) {
      ++i;
      return true;
    }
    return false;
  };
  const std::size_t start = i;
  std::string token;
  if (accept("nN") && accept("aA") && accept("nN")) return std::nan("");
  // A partial match such as the "n" of "no" has already moved the position, so it is put back
  // before the next form is tried; the same holds after the "inf" test.
  i = start;
  accept("+-");
  const std::size_t after_sign = i;
  if (accept("iI") && accept("nN") && accept("fF")) return s[start] == '-' ? -HUGE_VAL : HUGE_VAL;
  i = after_sign;
  std::string_view digits = "0123456789_", exp = "eE";
  // After 0x the digits include a to f, so "e" can no longer open the exponent and "p" does:
  // "0x1p4" is 16.
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    i += 2;
    digits = "0123456789aAbBcCdDeEfF_";
    exp = "pP";
  }
  while (accept(digits)) {
  }
  if (accept(".")) {
    while (accept(digits)) {
    }
  }
  if (accept(exp)) {
    accept("+-");
    while (accept("0123456789_")) {
    }
  }
  // Underscores count as digit separators while scanning, but strtod does not know them: "1_000"
  // is converted as "1000".
  for (char ch : s.substr(start, i - start))
    if (ch != '_') token.push_back(ch);
  if (token.empty()) return std::nullopt;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // mislead the check below.
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(token.c_str(), &end);
  if (end != token.c_str() + token.size()) return std::nullopt;
  // ERANGE is also possible for results close to zero, and those are kept; only an overflow such
  // as "1e999" counts as no number.
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

// The call's URL built with every group-variable value as "***".
std::string UrlWithMaskedVars(const core::APIConnector& stored, const GroupVars& vars, const bj::object& args) {
  // The same names with other values, so the same placeholders resolve. Rebuilding the address
  // masks just the places where variables stand; searching the finished one for a value like "1"
  // would also hit unrelated digits.
  GroupVars masked;
  for (const auto& [name, value] : vars) masked.emplace(name, "***");
  return buildURL(resolveConnectorVars(stored, masked, /*warn=*/false), args);
}

// The URL as the log shows it: no query, no password, group-variable values masked.
std::string UrlForLog(const core::APIConnector& stored, const std::optional<GroupVars>& vars, const bj::object& args,
                      const std::string& url) {
  std::string shown = vars && !vars->empty() ? UrlWithMaskedVars(stored, *vars, args) : url;
  // With no "?" find returns npos and substr keeps the whole text.
  shown = shown.substr(0, shown.find('?'));
  return http::MaskUrlPassword(shown);
}

// The group's values as an error may quote them inside an address: as written and as this agent
// percent-encodes them (a query value, a path segment, the rest of an address), each in its quoted
// form. Longest first, so that a value holding another is masked whole.
std::vector<std::string> QuotedValueForms(const GroupVars& vars) {
  std::vector<std::string> forms;
  for (const auto& [name, value] : vars) {
    if (value.empty()) continue;
    std::string query;
    AppendQueryComponent(query, value);
    const std::string in_address = EncodeDisallowedUrlBytes("x://x/" + value).substr(6);
    for (const std::string& form : {value, query, EscapePathSegment(value), in_address}) {
      const std::string quoted = gofmt::Quote(form);
      // Drops the surrounding quotes but keeps the escapes inside, since the value is searched for
      // in the middle of a quoted text.
      forms.push_back(quoted.substr(1, quoted.size() - 2));
    }
  }
  // The second key puts equal forms side by side, which std::unique needs because it removes only
  // neighbouring duplicates.
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

// Masks the group's values in the quoted address that opens at `open` in `text`, unless it is
// the call's own address (already shown from the masked connector): an address a redirect led
// to, which the server may have built from the call's query.
void MaskQuotedAddress(std::string& text, std::size_t open, const std::string& own,
                       const std::vector<std::string>& forms) {
  // Anything but an opening quote at `open` leaves the text alone, so callers may pass a position
  // without checking it first, even one past the end.
  if (open >= text.size() || text[open] != '"') return;
  // A backslash skips the character after it, so an escaped quote does not end the address. The
  // position may then pass the end, which the next check treats as an unclosed quote.
  std::size_t close = open + 1;
  while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
  if (close >= text.size()) return;
  if (std::string_view(text).substr(open, close + 1 - open) == own) return;
  std::string inner = text.substr(open + 1, close - open - 1);
  for (const std::string& form : forms) ReplaceAll(inner, form, "***");
  text.replace(open + 1, close - open - 1, inner);
}

// An error text as callers may log it: the address it quotes shows the group's values masked, as
// the log line does (the query stays, its masked values percent-encoded as sent); an address a
// redirect led to (the one the error is about, a Location that does not parse) shows them as ***.
std::string ErrorTextForLog(std::string text, const core::APIConnector& stored, const std::optional<GroupVars>& vars,
                            const bj::object& args, const std::string& url) {
  if (!vars || vars->empty()) return text;
  const std::string shown = EncodeDisallowedUrlBytes(UrlWithMaskedVars(stored, *vars, args));
  const std::string own = gofmt::Quote(http::MaskUrlPassword(shown));
  // The call's own address is swapped first and as a whole. MaskQuotedAddress then recognises it
  // by `own` and leaves it, and works only on other addresses.
  ReplaceAll(text, gofmt::Quote(http::MaskUrlPassword(url)), own);
  // "Op \"address\": ..." and "... failed to parse Location header \"address\"".
  const std::vector<std::string> forms = QuotedValueForms(*vars);
  const std::size_t op_end = text.find(' ');
  if (op_end != std::string::npos && op_end > 0 &&
      std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(op_end),
                  [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); })) {
    MaskQuotedAddress(text, op_end + 1, own, forms);
  }
  constexpr std::string_view kLocation = "failed to parse Location header ";
  if (const std::size_t at = text.find(kLocation); at != std::string::npos) {
    MaskQuotedAddress(text, at + kLocation.size(), own, forms);
  }
  return text;
}

// Compares the whole header value without regard to case.
bool DecodedByTransport(std::string_view coding) {
  const std::string c = ToLowerAscii(coding);
  return c == "gzip" || c == "x-gzip" || c == "deflate" || c == "br" || c == "zstd";
}

bj::object processResponse(http::Response& resp) {
  bj::object result;
  const int status = static_cast<int>(resp.status);
  std::string status_text = resp.status_text;
  // Gives a status line in the usual form, such as "404 Not Found", when the response brought no
  // text of its own.
  if (status_text.empty()) status_text = fmt::format("{} {}", status, http::StatusText(status));
  // The transport decodes a compressed body: its encoding and length no longer describe it.
  const bool decoded = DecodedByTransport(resp.Header("Content-Encoding"));
  bj::object headers;
  for (const auto& [name, value] : resp.headers) {
    std::string key = canonicalHeaderKey(name);
    if (decoded && (key == "Content-Encoding" || key == "Content-Length")) continue;
    // Of several headers with the same canonical name, the first one is kept.
    if (!headers.contains(key)) headers.emplace(key, value);
  }
  result.emplace("status_code", status);
  result.emplace("status", status_text);
  result.emplace("headers", std::move(headers));
  // The body decides, not its Content-Type: whatever parses as JSON becomes a JSON value, and
  // other text is returned as a string.
  if (auto parsed = json::Parse(resp.body); parsed.ok()) {
    json::NumbersToDouble(*parsed);
    result.emplace("body", std::move(*parsed));
  } else {
    result.emplace("body", bj::string(resp.body));
  }
  const bool success = status >= 200 && status < 300;
  result.emplace("success", success);
  if (!success) result.emplace("error", fmt::format("HTTP {}: {}", status, status_text));
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string canonicalHeaderKey(std::string_view name) {
  for (char c : name)
    if (!IsTokenByte(static_cast<unsigned char>(c))) return std::string(name);
  std::string out(name);
  bool upper = true;
  // `upper` holds for the first character and after each "-", and all other letters are lowered:
  // "content-TYPE" becomes "Content-Type".
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string getParamValue(const bj::object& args, const core::APIParameter& param) {
  // An argument that is an empty string counts as present, so it suppresses the default; null and
  // a missing name do not.
  if (const bj::value* v = args.if_contains(param.Name); v != nullptr && !v->is_null()) return TextForm(*v);
  return param.DefaultValue;
}

std::string buildURL(const core::APIConnector& c, const bj::object& args) {
  std::string url = c.BaseURL + c.Path;
  for (const core::APIParameter& p : c.PathParams) {
    // Placeholders are filled in the base URL as well as in the path. The value is escaped before
    // it goes in, so braces in it become %7B and %7D and cannot form a placeholder for a later
    // parameter.
    ReplaceAll(url, "{" + p.Name + "}", EscapePathSegment(getParamValue(args, p)));
  }
  std::string query;
  for (const core::APIParameter& p : c.QueryParams) {
    const std::string value = getParamValue(args, p);
    // An empty value drops the pair, even when the parameter is marked as required.
    if (value.empty()) continue;
    if (!query.empty()) query.push_back('&');
    AppendQueryComponent(query, p.Name);
    query.push_back('=');
    AppendQueryComponent(query, value);
  }
  if (!query.empty()) {
    // A configured address may already have a query: "/p?x=1" with a=2 becomes "/p?x=1&a=2".
    url.push_back(url.find('?') != std::string::npos ? '&' : '?');
    url += query;
  }
  return url;
}

bj::value convertParamValue(const std::string& text, const std::string& type) {
  // Comes before the type checks, so an empty number is null and not 0.
  if (text.empty()) return nullptr;
  if (type == "number") return LeadingFloat(text).value_or(0.0);
  if (type == "boolean") return text == "true" || text == "1";
  return bj::string(text);
}

Result<std::string> processBodyTemplate(const std::string& body_template, bj::object& args) {
  auto parsed = tmpl::ParseCached("body", body_template);
  if (!parsed.ok()) return Wrapf(parsed.error(), "erro ao parsear template: {}", parsed.error().Text());
  // The arguments are the template's data: lent to a JSON value for the render and given back.
  struct Lend {
    explicit Lend(bj::object& a) : args(a), data(std::move(a)) {}
    // Runs on the error returns too, so the caller gets its arguments back in every case. Until
    // then `args` is moved-from and must not be read.
    ~Lend() { args = std::move(data.get_object()); }
    bj::object& args;
    bj::value data;
  } lend(args);
  std::string out;
  if (auto r = (*parsed)->Execute(out, tmpl::Value::Ref(lend.data)); !r.ok()) {
    return Wrapf(r.error(), "erro ao executar template: {}", r.error().Text());
  }
  return out;
}

Result<RequestBody> buildRequestBody(const core::APIConnector& c, bj::object& args) {
  RequestBody out;
  const std::string& type = c.BodyType;
  if (type == "raw") {
    // No template means no body at all, which differs from a template that renders to empty text.
    if (c.BodyTemplate.empty()) return out;
    auto rendered = processBodyTemplate(c.BodyTemplate, args);
    if (!rendered.ok()) return rendered.error();
    out.body = std::move(*rendered);
    return out;
  }
  if (type == "none") return out;
  if (type == "form-data") {
    const std::string boundary = RandomBoundary();
    std::string body;
    // The line break before a delimiter belongs to the delimiter, so only the first goes without
    // it. With no fields the body is just the closing delimiter.
    bool first = true;
    ForEachBodyField(c, args, [&](const core::APIParameter& p, std::string value) {
      body += first ? "--" : "\r\n--";
      first = false;
      body += boundary;
      body += "\r\nContent-Disposition: form-data; name=\"" + EscapeQuotes(p.Name) + "\"\r\n\r\n";
      body += value;
    });
    body += first ? "--" : "\r\n--";
    body += boundary + "--\r\n";
    out.body = std::move(body);
    out.content_type = "multipart/form-data; boundary=" + boundary;
    return out;
  }
  if (type == "x-www-form-urlencoded") {
    // Values of a repeated name stay together in list order: b=2, a=1, b=3 is sent as a=1&b=2&b=3.
    std::map<std::string, std::vector<std::string>> values;  // names in ascending order
    ForEachBodyField(c, args, [&](const core::APIParameter& p, std::string value) {
      values[p.Name].push_back(std::move(value));
    });
    std::string body;
    for (const auto& [name, list] : values) {
      for (const auto& v : list) {
        if (!body.empty()) body.push_back('&');
        body += tmpl::QueryEscape(name) + "=" + tmpl::QueryEscape(v);
      }
    }
    out.body = std::move(body);
    out.content_type = "application/x-www-form-urlencoded";
    return out;
  }
  // Without configured parameters there is no body; with parameters that are all optional and
  // empty, the body is "{}".
  if (c.BodyParams.empty()) return out;
  bj::object fields;
  ForEachBodyField(c, args, [&](const core::APIParameter& p, std::string value) {
    // Assignment by name, so a repeated name keeps its last value.
    fields[p.Name] = convertParamValue(value, p.Type);
  });
  auto text = json::Write(fields);
  if (!text.ok()) return Wrapf(text.error(), "erro ao serializar body: {}", text.error().Text());
  out.body = std::move(*text);
  return out;
}

Result<bj::object> executeAPIConnector(const core::APIConnector& stored, bj::object& args) {
  try {
    // 1. Group variables resolve into a copy of the connector for this call only.
    const std::optional<GroupVars> vars = extractGroupVars(args);
    // Runs before the URL, headers and body are built, so a number has the same text form in all
    // of them.
    for (auto& kv : args) json::NumbersToDouble(kv.value());
    // Declared at this level because `c` may point to it until the end of the call.
    core::APIConnector resolved;
    const core::APIConnector* c = &stored;
    if (vars && !vars->empty()) {
      resolved = resolveConnectorVars(stored, *vars);
      c = &resolved;
    }

    // 2. The deadline of the whole call.
    const std::chrono::milliseconds timeout =
        c->Timeout <= 0 ? timings().api_connector_default_timeout
                        : std::chrono::milliseconds(std::min<std::int64_t>(c->Timeout, kLongestTimeout.count() * 3600) * 1000);

    // 3.-5. URL, body, request line.
    const std::string method = c->Method.empty() ? "GET" : c->Method;
    std::string url = EncodeDisallowedUrlBytes(buildURL(*c, args));
    RequestBody body;
    // Tests the resolved connector's method, not the "GET" fallback. A body that cannot be built
    // is reported before a bad request line is.
    if (SendsBody(c->Method)) {
      auto built = buildRequestBody(*c, args);
      if (!built.ok()) return Wrapf(built.error(), "erro ao construir body: {}", built.error().Text());
      body = std::move(*built);
    }
    if (auto line = http::CheckRequestLine(method, url); !line.ok()) {
      return Wrapf(line.error(), "erro ao criar requisição: {}",
                   ErrorTextForLog(line.error().Text(), stored, vars, args, url));
    }

    // 6.-8. Headers, lowest precedence first: defaults, the connector's, the body's own type,
    // authentication.
    HeaderList headers;
    applyHeaders(headers, *c, args);
    // Must come after the connector's headers: a Content-Type configured there would lack the
    // boundary and make a multipart body unreadable.
    if (body.content_type) headers.Set("Content-Type", *body.content_type);
    http::Request req;
    // Comes last so that a configured header of the same name cannot replace the credentials.
    if (auto auth = applyAuthentication(headers, *c, req.credential_headers); !auth.ok()) {
      return Wrapf(auth.error(), "erro ao aplicar autenticação: {}", auth.error().Text());
    }

    // 9. Send.
    LOGF("[API Connector {}] {} {}", c->Name, method, UrlForLog(stored, vars, args, url));
    req.method = method;
    // `url` is empty or unspecified after this move, so the log line stands before it and the
    // error path below reads req.url.
    req.url = std::move(url);
    req.headers = headers.Take();
    if (body.body) req.body = std::move(*body.body);
    req.timeout = timeout;
    req.max_redirects = 10;
    req.max_body_bytes = kMaxResultJsonBytes;
    auto resp = http::Do(req);
    if (!resp.ok()) {
      const std::string text = ErrorTextForLog(resp.error().Text(), stored, vars, args, req.url);
      if (text.rfind("context deadline exceeded", 0) == 0) {  // the time limit hit while the body was read
        return Wrapf(resp.error(), "erro ao ler resposta: {}", text);
      }
      return Wrapf(resp.error(), "erro na requisição HTTP: {}", text);
    }

    // 10. The result.
    return processResponse(*resp);
  } catch (const std::exception& e) {
    // Exceptions become an ordinary error here, so callers handle one kind of failure. The name
    // comes from `stored`, as the resolved copy no longer exists at this point.
    return Error::Make(Errc::kInternal, fmt::format("erro ao executar API connector {}: {}", stored.Name, e.what()));
  }
}

}  // namespace connector::apiconnectors
