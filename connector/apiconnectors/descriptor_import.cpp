/*
 * Answers a request to import an API description: it obtains the text, settles its format, has it
 * mapped to connectors and writes the JSON reply. parseDescriptorHandler drives the steps; the
 * text is either pasted in the request or downloaded by fetchDescriptorFromURL. A download is tied
 * to address checks: each address a host resolves to is judged before one is chosen, and the
 * address dialled is judged again. A DownloadGuard may replace the resolver and the block rule.
 * Failures travel as Result errors and end as plain-text replies, and nothing is kept between
 * requests.
 */
#include "connector/apiconnectors/descriptor_import.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/apiconnectors/descriptor_document.hpp"
#include "connector/apiconnectors/openapi_mapping.hpp"
#include "connector/apiconnectors/postman_mapping.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/support/http_client.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"
#include "connector/support/timings.hpp"

namespace connector::apiconnectors {

namespace bj = boost::json;

namespace {

constexpr int kMaxDownloadRequests = 5;  // the first request and four redirects
constexpr const char* kUnknownFormat =
    "Formato de descritor não reconhecido. Use OpenAPI 3.x, Swagger 2.0 ou Postman Collection v2.1.";
// Must stay in lower case, since detectFormat looks for it in lowered text.
constexpr const char* kPostmanSchemaHost = "schema.getpostman.com";

// The shift turns bytes into whole units of 1,048,576: 5,242,880 gives 5.
std::string TooLargeMessage() { return fmt::format("descritor maior que o limite de {} MB", kMaxDescriptorBytes >> 20); }

// ---- addresses

using Ip16 = std::array<unsigned char, 16>;

std::optional<Ip16> ParseIp(std::string_view text) {
  const std::string s(text);
  Ip16 ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xFF;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

// `prefix` must hold a byte for each started group of eight bits, as the loop does not check its
// length. For 10 bits the second mask is 0xC0, so {0xFE, 0x80} covers second bytes 0x80 to 0xBF.
bool HasPrefix(const Ip16& ip, std::initializer_list<unsigned char> prefix, int bits) {
  auto it = prefix.begin();
  for (int i = 0; bits > 0; ++i, bits -= 8, ++it) {
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((ip[static_cast<std::size_t>(i)] & mask) != (*it & mask)) return false;
  }
  return true;
}

// Expects four bytes in network order.
bool BlockedV4(const unsigned char* a) {
  if (a[0] == 0) return true;                                    // this network, 0.0.0.0 included
  if (a[0] == 127 || a[0] == 10) return true;                    // loopback, private
  // The mask keeps the upper four bits, so second bytes 16 to 31 match: 20 & 0xF0 is 16, while 32
  // & 0xF0 is 32.
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;           // private 172.16/12
  if (a[0] == 192 && a[1] == 168) return true;                   // private
  if (a[0] == 169 && a[1] == 254) return true;                   // link-local
  // Covers first bytes 224 to 239.
  if ((a[0] & 0xF0) == 224) return true;                         // multicast, 224.0.0/24 included
  return false;
}

// ---- the download

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type given, an address is not listed again for each of the others.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // A failed lookup leaves no list to free, so returning here leaks nothing.
    return Error::Make(Errc::kUnavailable, "lookup " + host + ": " + (rc == EAI_NONAME ? "no such host" : gai_strerror(rc)));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = ai->ai_family == AF_INET    ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                      : ai->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                                                  : nullptr;
    // Entries of other address families are skipped, so the result can be empty even after a
    // successful lookup; GuardedAddress tests for that.
    if (raw != nullptr && inet_ntop(ai->ai_family, raw, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

// Resolves and checks every address of `host`; the first one is where the connection goes.
Result<std::string> GuardedAddress(const std::string& host, const DownloadGuard& guard) {
  std::vector<std::string> addresses;
  // A literal address needs no lookup but goes through the same checks below. A short form such as
  // "127.1" is not accepted by ParseIp, so it takes the resolver's path and the answer is judged.
  if (ParseIp(host)) {
    addresses.push_back(host);
  } else {
    auto resolved = guard.resolve ? guard.resolve(host) : SystemResolve(host);
    if (!resolved) return Wrapf(resolved.error(), "erro ao resolver host: {}", resolved.error().Text());
    addresses = std::move(*resolved);
  }
  if (addresses.empty()) return Error::Make(Errc::kUnavailable, "host não resolvido");
  for (const std::string& a : addresses) {
    if (!ParseIp(a)) return Error::Make(Errc::kInvalidInput, "IP inválido resolvido");
    // One blocked address refuses the whole host, even when others would pass; otherwise a name
    // with mixed answers could still lead to an internal one.
    if (guard.blocked ? guard.blocked(a) : isBlockedIP(a)) {
      return Error::Make(Errc::kInvalidInput, "destino bloqueado (IP reservado/interno): " + a);
    }
  }
  // The address itself is returned, not the name, so that the connection uses an answer that was
  // checked and not that of a second lookup.
  return addresses.front();
}

// ---- the request body

struct DescriptorRequest {
  // Absent and null members stay empty.
  std::string source, content, url, format;
};

Result<DescriptorRequest> DecodeRequest(std::string_view body) {
  // The messages follow Go's JSON decoder, which reports an empty body as "EOF".
  if (TrimSpace(body).empty()) return Error::Make(Errc::kInvalidInput, "EOF");
  auto parsed = json::Parse(body);
  if (!parsed) return parsed.error();
  DescriptorRequest r;
  // A body of null counts as a request with all fields empty; getDescriptorContent then refuses it
  // for its missing content.
  if (parsed->is_null()) return r;
  if (!parsed->is_object()) {
    return Error::Make(Errc::kInvalidInput, fmt::format("json: cannot unmarshal {} into Go value of type "
                                                        "main.parseDescriptorRequest",
                                                        json::GoKindName(*parsed)));
  }
  // A field of the wrong type fails the request, and the first one in this order is named.
  for (auto [key, field] : {std::pair{"source", &r.source}, std::pair{"content", &r.content}, std::pair{"url", &r.url},
                            std::pair{"format", &r.format}}) {
    const bj::value* v = Member(&*parsed, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) {
      return Error::Make(Errc::kInvalidInput, fmt::format("json: cannot unmarshal {} into Go struct field "
                                                          "parseDescriptorRequest.{} of type string",
                                                          json::GoKindName(*v), key));
    }
    *field = std::string(v->get_string());
  }
  return r;
}

// Only the exact source "url" leads to a download; any other value, an empty one included, means
// pasted content. The white-space test does not alter the text that is returned.
Result<std::string> getDescriptorContent(const DescriptorRequest& r, const DownloadGuard& guard) {
  if (r.source == "url") {
    if (TrimSpace(r.url).empty()) return Error::Make(Errc::kInvalidInput, "URL não informada");
    return fetchDescriptorFromURL(r.url, guard);
  }
  if (TrimSpace(r.content).empty()) return Error::Make(Errc::kInvalidInput, "conteúdo do descritor vazio");
  // A pasted document is held to the download's limit.
  if (r.content.size() > kMaxDescriptorBytes) return Error::Make(Errc::kInvalidInput, TooLargeMessage());
  return r.content;
}

// The added newline matches what Go's http.Error writes.
DescriptorReply TextReply(int status, const std::string& message) {
  return {status, "text/plain; charset=utf-8", message + "\n"};
}

// An empty list gives "[]", so readers get an array in either case.
void AppendStrings(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::AppendString(out, list[i]);
  }
  out.push_back(']');
}

}  // namespace

bool isBlockedIP(std::string_view address) {
  const auto ip = ParseIp(address);
  // Text that is no address counts as blocked, so a parsing failure never opens the way.
  if (!ip) return true;
  const Ip16& a = *ip;
  // Comes before the IPv6 rules because ParseIp delivers plain IPv4 in this form. The prefix fills
  // bytes 0 to 11, and bytes 12 to 15 are the IPv4 address.
  if (HasPrefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96)) return BlockedV4(a.data() + 12);  // IPv4, mapped too
  // NAT64 (64:ff9b::/96) reaches the IPv4 address it embeds: judged as that address.
  if (HasPrefix(a, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return BlockedV4(a.data() + 12);
  static constexpr Ip16 kUnspecified{};
  static constexpr Ip16 kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a == kUnspecified || a == kLoopback) return true;
  // Seven bits cover both 0xFC and 0xFD as the first byte.
  if (HasPrefix(a, {0xFC}, 7)) return true;          // unique local (private)
  if (HasPrefix(a, {0xFE, 0x80}, 10)) return true;   // link-local unicast
  if (HasPrefix(a, {0xFF}, 8)) return true;          // multicast, ff01::/16 and ff02::/16 included
  return false;
}

Result<std::string> fetchDescriptorFromURL(std::string_view raw_url, const DownloadGuard& guard) {
  try {
    const std::string url(TrimSpace(raw_url));
    auto parsed = ParseURL(url);
    if (!parsed) return Wrapf(parsed.error(), "URL inválida: {}", parsed.error().Text());
    if (parsed->scheme != "http" && parsed->scheme != "https") {
      return Error::Make(Errc::kInvalidInput, "apenas URLs http/https são permitidas");
    }
    // The copy always has a block rule, because check_address calls it without testing for one.
    // The callbacks hold `g` by reference, which works since it lives until http::Do has returned.
    const DownloadGuard g{guard.resolve, guard.blocked ? guard.blocked : [](std::string_view a) { return isBlockedIP(a); }};

    http::Request req;
    req.method = "GET";
    req.url = parsed->scheme + url.substr(parsed->scheme.size());  // the scheme in lower case
    req.timeout = timings().descriptor_download_timeout;
    req.connect_timeout = timings().descriptor_connect_timeout;
    // Through a proxy the connection would go to the proxy's address, and the checks below would
    // judge that instead of the target.
    req.use_env_proxy = false;
    req.extra_cas = false;
    req.max_body_bytes = kMaxDescriptorBytes;
    req.max_redirects = kMaxDownloadRequests + 1;  // the rule below refuses first
    req.check_redirect = [](const std::string& next, int requests_so_far) -> Result<void> {
      // After four redirects five requests have been made, so a fifth redirect is refused here.
      if (requests_so_far >= kMaxDownloadRequests) return Error::Make(Errc::kInvalidInput, "muitos redirects");
      auto target = ParseURL(next);
      // A target that does not parse leaves the scheme empty and is refused by the same test.
      const std::string scheme = target ? target->scheme : std::string();
      if (scheme != "http" && scheme != "https") {
        return Error::Make(Errc::kInvalidInput, "redirect para esquema não permitido: " + scheme);
      }
      return Ok();
    };
    req.pin_address = [&g](const std::string& host) { return GuardedAddress(host, g); };
    // The address actually dialled is checked once more.
    req.check_address = [&g](const std::string& ip) -> Result<void> {
      if (g.blocked(ip)) return Error::Make(Errc::kInvalidInput, "destino bloqueado (IP reservado/interno): " + ip);
      return Ok();
    };

    auto resp = http::Do(req);
    if (!resp) {
      // The two specific causes are tested before the general message, which would otherwise hide
      // them.
      if (resp.error().Is(http::ErrBodyTooLarge())) return Error::Make(Errc::kInvalidInput, TooLargeMessage());
      if (resp.error().Is(http::ErrReadingBody())) {
        return Wrapf(resp.error(), "erro ao ler resposta: {}", resp.error().Text());
      }
      return Wrapf(resp.error(), "erro ao buscar URL: {}", resp.error().Text());
    }
    // Any status outside 200 to 299 fails, so an error page is not mistaken for a description.
    if (resp->status < 200 || resp->status > 299) {
      return Error::Make(Errc::kInvalidInput, fmt::format("URL retornou HTTP {}", resp->status));
    }
    return std::move(resp->body);
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, std::string("erro ao buscar URL: ") + e.what());
  }
}

// Looks at the members of a JSON object first and searches the raw text only when they settle
// nothing, as with YAML. An empty result means unknown.
std::string detectFormat(std::string_view text) {
  try {
    if (auto parsed = json::Parse(text); parsed && parsed->is_object()) {
      const bj::value* doc = &*parsed;
      const bj::value* openapi = Member(doc, "openapi");
      const bj::value* swagger = Member(doc, "swagger");
      const bj::value* item = Member(doc, "item");
      const bj::value* info = Member(doc, "info");
      const bj::value* schema = Member(info, "schema");
      auto text_or_null = [](const bj::value* v) { return v == nullptr || v->is_null() || v->is_string(); };
      // Mirrors decoding into a typed Go record, where one member of the wrong type spoils the
      // whole. With {"openapi": 3, "item": []} the number makes this false, and "item" is not
      // considered.
      const bool reads = text_or_null(openapi) && text_or_null(swagger) &&
                         (info == nullptr || info->is_null() || info->is_object()) && text_or_null(schema);
      if (reads) {
        if (!StringMember(doc, "openapi").empty()) return "openapi3";
        if (!StringMember(doc, "swagger").empty()) return "swagger2";
        // The mere presence of "item" is enough, whatever its value.
        if (item != nullptr || StringMember(info, "schema").find("postman") != std::string::npos) return "postman";
      }
    }
    const std::string lower = ToLowerAscii(text);
    // Matches anywhere in the text, so the order decides when several words occur. A quoted JSON
    // key does not match, because its closing quote stands before the colon.
    if (lower.find("openapi:") != std::string::npos) return "openapi3";
    if (lower.find("swagger:") != std::string::npos) return "swagger2";
    if (lower.find(kPostmanSchemaHost) != std::string::npos) return "postman";
    return {};
  } catch (const std::exception&) {
    return {};
  }
}

// Errors from decoding, fetching and mapping give 400 whatever their code; only an exception that
// reaches this function gives 500.
DescriptorReply parseDescriptorHandler(std::string_view request_body, const DownloadGuard& guard) {
  try {
    auto request = DecodeRequest(request_body);
    if (!request) return TextReply(400, request.error().Text());
    auto text = getDescriptorContent(*request, guard);
    if (!text) return TextReply(400, text.error().Text());

    std::string format = ToLowerAscii(TrimSpace(request->format));
    // A format named by the caller skips detection, and the text goes straight to that mapper.
    if (format.empty() || format == "auto") format = detectFormat(*text);
    Result<DescriptorMapping> mapped = Error::Make(Errc::kInvalidInput, kUnknownFormat);
    std::string detected;
    if (format == "openapi" || format == "openapi3" || format == "swagger3") {
      // The reply carries one name per format, whichever alias was asked for: "openapi" and
      // "swagger3" both report "openapi3".
      detected = "openapi3";
      mapped = mapOpenAPIContent(*text);
    } else if (format == "swagger" || format == "swagger2" || format == "openapi2") {
      detected = "swagger2";
      mapped = mapSwagger2Content(*text);
    } else if (format == "postman") {
      detected = "postman";
      mapped = mapPostmanContent(*text);
    } else {
      return TextReply(400, kUnknownFormat);
    }
    if (!mapped) return TextReply(400, "Erro ao analisar descritor: " + mapped.error().Text());

    LOGF("📥 parse-descriptor ({}): {} operações, {} base URLs, {} avisos", detected, mapped->connectors.size(),
         mapped->base_urls.size(), mapped->warnings.size());
    // Written by hand, which fixes the order of the members; the variable texts go through
    // json::AppendString to be quoted.
    std::string out = "{\"detected_format\":";
    json::AppendString(out, detected);
    out += ",\"base_urls\":";
    AppendStrings(out, mapped->base_urls);
    out += ",\"connectors\":[";
    for (std::size_t i = 0; i < mapped->connectors.size(); ++i) {
      if (i > 0) out.push_back(',');
      core::AppendJson(out, mapped->connectors[i]);
    }
    out += "],\"warnings\":";
    AppendStrings(out, mapped->warnings);
    out += "}\n";
    return {200, "application/json", std::move(out)};
  } catch (const std::exception& e) {
    return TextReply(500, std::string("erro interno: ") + e.what());
  }
}

}  // namespace connector::apiconnectors
