#pragma once
// Outgoing HTTP(S) on libcurl: backend calls, API connectors, downloads.
//  - Proxies come from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy, read
//    here (curl would ignore upper-case HTTP_PROXY); loopback hosts are never proxied.
//  - TLS 1.2 at least; the extra certificate authorities of AddExtraCaPem are trusted on top of
//    the system's roots.
//  - Redirects are followed here (see max_redirects): 301/302/303 become a GET without body (a HEAD
//    stays a HEAD), 307/308 repeat method and body; the first request's headers go along, but
//    credentials (Authorization, Cookie, Proxy-Authorization and the caller's credential_headers)
//    only to the first request's host or a subdomain of it on the same port, and never from https
//    to http. A redirect without Location is returned as the reply.
//  - Header names that are not tokens and values with control characters (CR, LF, NUL...) are
//    refused before anything is sent. Unless the caller sets them, requests carry
//    "User-Agent: Go-http-client/1.1" and curl's Accept-Encoding (replies are decoded).
// Thread-safe: any thread may call Do. Each thread keeps its own connections open between calls
// (keep-alive); name lookups and TLS sessions are shared by all threads, so a new thread resumes
// a TLS session instead of paying a full handshake.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/support/error.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace connector::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  /// Limit for the whole exchange, redirects included; zero means none.
  std::chrono::milliseconds timeout{0};
  /// Longest chain of requests that redirects may build, the first request included: with 10,
  /// nine redirects are followed and the tenth fails with "stopped after 10 redirects".
  /// Negative: redirects are not followed and the redirect reply itself is returned.
  int max_redirects = 10;
  /// Largest reply body accepted; a longer one fails the call.
  std::size_t max_body_bytes = 256u << 20;
  /// False: the environment's proxy settings are not used (every connection is direct).
  bool use_env_proxy = true;
  /// Further header names (any case) that carry credentials and follow the redirect rule of
  /// Authorization, e.g. an API key header.
  std::vector<std::string> credential_headers;
  /// Asked before each redirect is followed, with the resolved new address and the number of
  /// requests made so far (the first included). An error ends the call with the text
  /// `Get "<Location>": <error text>`. The max_redirects limit applies as well.
  std::function<Result<void>(const std::string& next_url, int requests_so_far)> check_redirect;
  /// Asked for every address a new connection is about to be opened to, after name resolution
  /// ("203.0.113.5", "2001:db8::1"). An error refuses that address; when no address is left the
  /// call ends with `Get "URL": <error text>`. Setting it also turns off connection reuse, so
  /// every connection of the call is checked.
  std::function<Result<void>(const std::string& ip)> check_address;
  /// When set, settles the address of every host the call connects to (each redirect's too):
  /// the connection goes to the returned address only and the name is not resolved again, while
  /// TLS still checks the host name. An error ends the call with `Get "URL": <error text>`. Each
  /// call then has connections of its own, shared with no other call.
  std::function<Result<std::string>(const std::string& host)> pin_address;
  /// Limit for opening a connection (TCP and TLS); zero means only `timeout` applies.
  std::chrono::milliseconds connect_timeout{0};
  /// False: only the system's trusted roots, not the extra authorities of AddExtraCaPem.
  bool extra_cas = true;
  /// When set, the body of a final 2xx reply is handed to it piece by piece as it arrives instead
  /// of being kept in Response::body (max_body_bytes does not apply to it): first once with an
  /// empty piece when the reply's headers are complete, then with each piece of the body. An
  /// error ends the call with `<Method> "URL": <error text>`, the sink's error as its cause.
  /// Other replies (redirects, errors) are kept in Response::body as usual.
  std::function<Result<void>(std::string_view piece)> body_sink;
  /// With body_sink: the final reply of any status goes to the sink (a redirect that is followed
  /// is not final), so a relay passes error replies on as they arrive too.
  bool sink_any_status = false;
  /// With body_sink: called once with the status and headers of the reply whose body goes to the
  /// sink, before its first piece. An error ends the call as one of the sink does.
  std::function<Result<void>(long status, const Headers& headers)> reply_head;
  /// Asked while the call runs (with each piece that moves and at least about once a second while
  /// nothing does): true abandons the call at once, which then fails with Errc::kCancelled and
  /// `<Method> "URL": context canceled`. For a caller whose own client has gone away.
  std::function<bool()> cancelled;
};

struct Response {
  long status = 0;
  /// The status as Go's client reports it: the status line after the protocol ("404 Not Found",
  /// the reason phrase as the server sent it), or code and standard phrase for HTTP/2.
  std::string status_text;
  Headers headers;  // of the final reply, names as the server sent them
  std::string body;
  std::string url;  // final address after redirects

  /// First header of that name (case-insensitive), empty when absent.
  std::string Header(std::string_view name) const;
};

/// The cause carried by the error of a reply body over Request::max_body_bytes (test with
/// Error::Is).
const Error& ErrBodyTooLarge();
/// The cause carried by every error met after the reply's status and headers arrived, while its
/// body was read (test with Error::Is).
const Error& ErrReadingBody();

/// Sends the request. Errors: Errc::kInvalidInput (bad URL or header, reply body over the limit),
/// Errc::kTimeout (time limit), Errc::kUnavailable (transport failures, too many redirects). The
/// text names the method and URL the way Go's HTTP client does: `Post "https://host/path":
/// <reason>` (a password in the URL shows as "***"); a time limit reached while the body was
/// being read gives "context deadline exceeded (Client.Timeout or context cancellation while
/// reading body)" alone. Any HTTP status is a success of Do.
Result<Response> Do(const Request& req);

/// The checks made before a request exists (Go's http.NewRequest): the method is a token (empty
/// means GET), the URL has no control characters and parses. Do makes them as well; a caller that
/// reports "cannot make the request" apart from "failed in transit" asks first.
Result<void> CheckRequestLine(std::string_view method, std::string_view url);

/// `url` with the password of its user information replaced by "***" (also when the text does not
/// parse as a URL); unchanged when it holds none.
std::string MaskUrlPassword(std::string_view url);

/// One certificate block ("-----BEGIN CERTIFICATE-----" to "-----END CERTIFICATE-----") of a PEM
/// text, parsed on its own.
struct PemCertificate {
  std::string pem;    // the block's text, markers included
  std::string error;  // why it did not parse; empty when it did
};
/// Splits `pem_text` into its certificate blocks, in order, and parses each one on its own, so a
/// block that does not parse costs only itself. A begin marker without an end marker is a block
/// that does not parse. Text outside the blocks is ignored.
std::vector<PemCertificate> ParsePemCertificates(std::string_view pem_text);

/// Adds the certificates of `pem_text` (one or more PEM blocks, each parsed on its own; blocks
/// that do not parse are skipped) to the trust of every later TLS connection of this process,
/// HTTP and WebSocket alike. Returns how many were added.
int AddExtraCaPem(std::string_view pem_text);
/// True when extra certificate authorities have been added.
bool HasExtraCas();
/// Applies the process's TLS trust to an OpenSSL context: the system's roots plus the extras,
/// TLS 1.2 at least. Used by the WebSocket client.
void ApplyTlsTrust(SSL_CTX* ctx);

/// The proxy URL to use for `url` from the environment, or empty for a direct connection.
std::string ProxyForUrl(std::string_view url);

}  // namespace connector::http
