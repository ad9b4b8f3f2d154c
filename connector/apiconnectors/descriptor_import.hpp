#pragma once
// Descriptor intake: POST /api/config/parse-descriptor turns a pasted or downloaded OpenAPI 3,
// Swagger 2.0 or Postman document into proposed API connectors (nothing is stored).
//
// Request {"source", "content", "url", "format"}: "source" "url" downloads "url", anything else
// takes "content" (at most 5 MiB); "format" names the mapper ("openapi", "openapi3", "swagger3",
// "swagger", "swagger2", "openapi2", "postman") or, empty or "auto", asks for detection.
// Answer 200 {"detected_format", "base_urls", "connectors", "warnings"}, or 400 with a plain
// text naming the fault.
//
// The download is guarded against reaching the agent's own network: every address a host name
// resolves to is checked (loopback, private, link-local, multicast and unspecified ranges,
// IPv4-mapped IPv6 judged as IPv4) and the connection goes to the checked address only, so a
// name that resolves differently a moment later cannot steer it; each redirect (at most 4, http
// and https only) is checked the same way. No proxy, no kept connections, only the system's
// trusted roots, 15 s in all, 10 s per connection, at most 5 MiB after decompression.
//
// Runs on the caller's thread; shares nothing between calls.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/support/error.hpp"

namespace connector::apiconnectors {

/// True for an address a download must not reach. IPv4 and IPv6 text forms; text that is no
/// address counts as blocked.
bool isBlockedIP(std::string_view address);

/// How a download finds and judges addresses. Tests swap the resolver (and may let one loopback
/// address stand for the public network); the agent uses the defaults.
struct DownloadGuard {
  /// All addresses of a host, both families, in the resolver's order (an address literal gives
  /// itself). Default: the system's resolver.
  std::function<Result<std::vector<std::string>>(const std::string& host)> resolve;
  /// Default: isBlockedIP.
  std::function<bool(std::string_view address)> blocked;
};

/// The guarded download. Errors are the intake's messages ("URL inválida: ...", "apenas URLs
/// http/https são permitidas", "erro ao buscar URL: ...", "URL retornou HTTP 404", "erro ao ler
/// resposta: ...", "descritor maior que o limite de 5 MB").
Result<std::string> fetchDescriptorFromURL(std::string_view url, const DownloadGuard& guard = {});

/// "openapi3", "swagger2", "postman", or empty when nothing matches.
std::string detectFormat(std::string_view text);

/// The handler's answer.
struct DescriptorReply {
  int status = 200;
  std::string content_type;
  std::string body;
};

/// POST /api/config/parse-descriptor: `request_body` is the request's JSON body.
DescriptorReply parseDescriptorHandler(std::string_view request_body, const DownloadGuard& guard = {});

}  // namespace connector::apiconnectors
