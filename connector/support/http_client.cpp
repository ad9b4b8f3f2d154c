#include "connector/support/http_client.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/url.hpp>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "connector/support/gofmt.hpp"
#include "connector/support/http_status.hpp"
#include "connector/support/strings.hpp"

namespace connector::http {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Process-wide state

void EnsureCurlGlobal() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Initialised while the program starts, on its main thread: the library's first use may come from
// a short-lived worker thread, and state created there would look leaked once the thread ends.
[[maybe_unused]] const bool kCurlGlobalAtStart = (EnsureCurlGlobal(), true);

// Extra certificate authorities: append-only, shared by every connection of the process.
struct ExtraCas {
  std::mutex mu;
  std::vector<X509*> certs;  // guarded by mu; owned, never freed (they live as long as the process)
};

ExtraCas& Extras() {
  static ExtraCas* extras = new ExtraCas;  // never destroyed: TLS may run while the process ends
  return *extras;
}

void AddExtrasToStore(X509_STORE* store) {
  auto& ex = Extras();
  std::lock_guard lock(ex.mu);
  for (X509* cert : ex.certs) X509_STORE_add_cert(store, cert);
  ERR_clear_error();  // a certificate already present leaves an error behind: not ours to report
}

CURLcode SslCtxCallback(CURL*, void* ssl_ctx, void*) {
  try {
    AddExtrasToStore(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
    return CURLE_OK;
  } catch (...) {
    return CURLE_SSL_CERTPROBLEM;
  }
}

// One easy handle per thread: curl keeps that thread's connections open between calls.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Name lookups and TLS sessions, shared by the handles of all threads (each kind under its own
// lock). Connections stay per thread: curl does not support sharing them between threads.
struct Share {
  CURLSH* sh = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Share*>(user)->locks[data].lock();
}
void UnlockShare(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks[data].unlock(); }

CURLSH* SharedData() {
  static Share* share = [] {
    EnsureCurlGlobal();
    auto* s = new Share;  // never destroyed: handles of other threads may use it while the process ends
    s->sh = curl_share_init();
    if (s->sh != nullptr) {
      curl_share_setopt(s->sh, CURLSHOPT_USERDATA, static_cast<void*>(s));
      curl_share_setopt(s->sh, CURLSHOPT_LOCKFUNC, &LockShare);
      curl_share_setopt(s->sh, CURLSHOPT_UNLOCKFUNC, &UnlockShare);
      curl_share_setopt(s->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(s->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    return s;
  }();
  return share->sh;
}

CURL* ThreadHandle() {
  EnsureCurlGlobal();
  thread_local std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (handle) curl_easy_reset(handle.get());
  return handle.get();
}

// ---------------------------------------------------------------------------------------------
// Small text helpers

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "GET" -> "Get": how the method opens an error text.
std::string MethodOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(1, method[0]);
  op += ToLowerAscii(method.substr(1));
  return op;
}

// The URL as error texts show it: quoted, a password replaced by "***".
std::string QuoteUrl(std::string_view url) { return gofmt::Quote(MaskUrlPassword(url)); }

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool ValidToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Header values may hold any byte but control characters (a horizontal tab is fine).
bool ValidHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

bool IsSensitiveHeader(std::string_view name) {
  for (const char* s : {"Authorization", "Proxy-Authorization", "Cookie", "Cookie2", "Www-Authenticate"}) {
    if (EqualFold(name, s)) return true;
  }
  return false;
}

// True when `host` is `domain` or a subdomain of it ("api.example.com" of "example.com").
bool IsDomainOrSubdomain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

// ---------------------------------------------------------------------------------------------
// Addresses

struct Target {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // explicit or the scheme's default
};

std::optional<Target> TargetOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  Target t;
  t.scheme = ToLowerAscii(parsed->scheme());
  const auto encoded = parsed->encoded_host_address();
  std::string host(encoded.data(), encoded.size());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  t.host = ToLowerAscii(host);
  t.port = parsed->port();
  if (t.port.empty()) t.port = t.scheme == "https" ? "443" : t.scheme == "http" ? "80" : "";
  return t;
}

// An IP address in 16-byte form (IPv4 as IPv4-mapped IPv6), or nothing for a host name.
std::optional<std::array<unsigned char, 16>> ParseIp(const std::string& s) {
  std::array<unsigned char, 16> ip{};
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

bool IsV4(const std::array<unsigned char, 16>& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const std::array<unsigned char, 16>& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  static constexpr unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.data(), kV6Loopback, 16) == 0;
}

bool PrefixMatches(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((a[static_cast<std::size_t>(i)] & mask) != (b[static_cast<std::size_t>(i)] & mask)) return false;
  }
  return true;
}

// Splits "host:port" / "[v6]:port"; false when `s` has no port part.
bool SplitHostPort(const std::string& s, std::string& host, std::string& port) {
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return true;
  }
  const auto colon = s.find(':');
  if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

// True when one entry of NO_PROXY covers the target.
bool NoProxyMatches(std::string_view no_proxy, const Target& t) {
  const auto ip = ParseIp(t.host);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    auto comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    const std::string entry = ToLowerAscii(Trim(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    // CIDR: 10.0.0.0/8, fd00::/8
    if (const auto slash = entry.find('/'); slash != std::string::npos) {
      const auto net = ParseIp(entry.substr(0, slash));
      char* end = nullptr;
      const long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
      if (!net || end == entry.c_str() + slash + 1 || *end != '\0') continue;
      const bool v4 = IsV4(*net);
      if (bits < 0 || bits > (v4 ? 32 : 128)) continue;
      if (ip && IsV4(*ip) == v4 && PrefixMatches(*ip, *net, static_cast<int>(bits) + (v4 ? 96 : 0))) return true;
      continue;
    }

    std::string host = entry, port;
    if (!SplitHostPort(entry, host, port)) {
      host = entry;
      port.clear();
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    } else if (host.empty()) {
      continue;  // ":80" names no host
    }
    if (const auto entry_ip = ParseIp(host)) {
      if (ip && *ip == *entry_ip && (port.empty() || port == t.port)) return true;
      continue;
    }
    if (host.empty()) continue;
    // "example.com" covers itself and its subdomains; ".example.com" and "*.example.com" only
    // the subdomains.
    if (host.rfind("*.", 0) == 0) host = host.substr(1);
    bool match_host = false;
    if (host.front() != '.') {
      match_host = true;
      host = "." + host;
    }
    const bool suffix = t.host.size() >= host.size() && t.host.compare(t.host.size() - host.size(), host.size(), host) == 0;
    if (suffix || (match_host && t.host == host.substr(1))) {
      if (port.empty() || port == t.port) return true;
    }
  }
  return false;
}

std::string EnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  return {};
}

// A proxy setting without a scheme means an HTTP proxy.
std::string NormaliseProxy(const std::string& proxy) {
  const auto parsed = boost::urls::parse_uri(proxy);
  if (parsed) {
    const std::string scheme = ToLowerAscii(parsed->scheme());
    if (scheme == "http" || scheme == "https" || scheme == "socks5") return proxy;
  }
  return "http://" + proxy;
}

// ---------------------------------------------------------------------------------------------
// One exchange

struct Exchange {
  std::string body;
  Headers headers;
  long status = 0;
  std::string status_text;  // Go's Status
  bool headers_done = false;  // the final reply's header block is complete
  bool too_large = false;
  std::size_t max_body = 0;
  const std::function<Result<void>(std::string_view)>* sink = nullptr;  // Request::body_sink, or null
  const Request* req = nullptr;
  std::optional<Error> sink_error;  // what the sink refused with
  bool sinking = false;             // the final reply's body goes to the sink
  bool cancel_seen = false;         // Request::cancelled said so

  // Whether a reply of this status may go to the sink (a redirect to follow is decided later).
  bool MaySink() const {
    return sink != nullptr && (req->sink_any_status || (status >= 200 && status < 300));
  }
  // A redirect that the caller's loop will follow: its body is not the reply's.
  bool FollowedRedirect() const {
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || req->max_redirects < 0) return false;
    return std::any_of(headers.begin(), headers.end(),
                       [](const auto& h) { return EqualFold(h.first, "Location") && !h.second.empty(); });
  }
  // The header block is complete: decides where the body goes and announces it to the caller.
  bool HeadersComplete() {
    headers_done = true;
    sinking = MaySink() && !FollowedRedirect();
    if (!sinking) return true;
    if (req->reply_head) {
      if (auto r = req->reply_head(status, headers); !r.ok()) {
        sink_error = r.error();
        return false;
      }
    }
    return Feed({});
  }
  bool Feed(std::string_view piece) {
    if (auto r = (*sink)(piece); !r.ok()) {
      sink_error = r.error();
      return false;
    }
    return true;
  }
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  try {
    if (ex->sinking) return ex->Feed(std::string_view(data, len)) ? len : 0;
    if (ex->body.size() + len > ex->max_body) {
      ex->too_large = true;
      return 0;
    }
    ex->body.append(data, len);
    return len;
  } catch (...) {
    return 0;
  }
}

std::size_t ReadHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  try {
    const std::string_view line(data, len);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line: an earlier block (100 Continue, say) is not the reply's.
      ex->headers.clear();
      ex->headers_done = false;
      ex->sinking = false;
      const auto sp = line.find(' ');
      ex->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
      // "HTTP/1.1 404 Not Found": the text after the protocol, as sent. HTTP/2 and later carry no
      // reason phrase: the standard one is added.
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      if (line.rfind("HTTP/1.", 0) == 0) {
        ex->status_text = std::string(rest);
      } else {
        ex->status_text = std::to_string(ex->status) + " " + std::string(StatusText(static_cast<int>(ex->status)));
      }
      return len;
    }
    const auto trimmed = Trim(line);
    if (trimmed.empty()) {
      if (ex->status >= 200 && !ex->HeadersComplete()) return 0;
      return len;
    }
    const auto colon = trimmed.find(':');
    if (colon != std::string_view::npos) {
      const auto name = Trim(trimmed.substr(0, colon));
      const auto value = Trim(trimmed.substr(colon + 1));
      // Large replies (the whole configuration) are read into one buffer sized up front.
      if (ex->status >= 200 && !ex->MaySink() && EqualFold(name, "Content-Length")) {
        const unsigned long long announced = std::strtoull(std::string(value).c_str(), nullptr, 10);
        ex->body.reserve(static_cast<std::size_t>(std::min<unsigned long long>(announced, ex->max_body)));
      }
      ex->headers.emplace_back(std::string(name), std::string(value));
    }
    return len;
  } catch (...) {
    return 0;
  }
}

struct Hop {
  std::string method;
  std::string url;
  Headers headers;
  const std::string* body = nullptr;  // null: no body
};

template <class T>
void SetOpt(CURL* h, CURLoption opt, T value) {
  curl_easy_setopt(h, opt, value);
}

// Asks the caller whether to go on; curl calls it with each piece and about once a second.
int ProgressCheck(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  try {
    if (ex->req->cancelled()) {
      ex->cancel_seen = true;
      return 1;
    }
    return 0;
  } catch (...) {
    ex->cancel_seen = true;
    return 1;
  }
}

Error TimeoutError(const std::string& op, const std::string& url, bool headers_done) {
  if (headers_done) {
    return Error::Wrap(ErrReadingBody(),
                       "context deadline exceeded (Client.Timeout or context cancellation while reading body)",
                       Errc::kTimeout);
  }
  return Error::Make(Errc::kTimeout,
                     op + " " + QuoteUrl(url) + ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

// Asks the caller's address check before each connection is opened.
struct SocketGuard {
  const std::function<Result<void>(const std::string&)>* check = nullptr;
  std::optional<Error> refused;  // the last refusal
};

curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* guard = static_cast<SocketGuard*>(user);
  try {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = nullptr;
    if (address->family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
    } else if (address->family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
    }
    if (raw == nullptr || inet_ntop(address->family, raw, text, sizeof text) == nullptr) {
      guard->refused = Error::Make(Errc::kInvalidInput, "unsupported address family");
      return CURL_SOCKET_BAD;
    }
    if (auto ok = (*guard->check)(text); !ok) {
      guard->refused = ok.error();
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
  } catch (const std::exception& e) {
    guard->refused = Error::Make(Errc::kInternal, e.what());
    return CURL_SOCKET_BAD;
  }
}

Result<Exchange> Perform(const Hop& hop, const Request& req, const std::string& op,
                         std::optional<Clock::time_point> deadline) {
  const std::size_t max_body = req.max_body_bytes;
  // A pinned call gets a handle of its own: its pinned address must not stay in a cache that
  // later calls use, and its connections are nobody else's.
  std::unique_ptr<CURL, EasyDeleter> own;
  if (req.pin_address) {
    EnsureCurlGlobal();
    own.reset(curl_easy_init());
  }
  CURL* h = req.pin_address ? own.get() : ThreadHandle();
  if (h == nullptr) return Error::Make(Errc::kInternal, op + " " + QuoteUrl(hop.url) + ": curl_easy_init failed");

  Exchange ex;
  ex.max_body = max_body;
  ex.req = &req;
  if (req.body_sink) ex.sink = &req.body_sink;
  char errbuf[CURL_ERROR_SIZE] = {0};

  SetOpt(h, CURLOPT_URL, hop.url.c_str());
  SetOpt(h, CURLOPT_NOSIGNAL, 1L);
  SetOpt(h, CURLOPT_FOLLOWLOCATION, 0L);
  SetOpt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  SetOpt(h, CURLOPT_ERRORBUFFER, errbuf);
  SetOpt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  SetOpt(h, CURLOPT_WRITEDATA, static_cast<void*>(&ex));
  SetOpt(h, CURLOPT_HEADERFUNCTION, &ReadHeader);
  SetOpt(h, CURLOPT_HEADERDATA, static_cast<void*>(&ex));
  SetOpt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  SetOpt(h, CURLOPT_ACCEPT_ENCODING, "");  // ask for compression, hand back the decoded body
  SetOpt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  SetOpt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // Set on every call: the cached handle must not keep an earlier call's callback.
  if (req.cancelled) {
    SetOpt(h, CURLOPT_XFERINFOFUNCTION, &ProgressCheck);
    SetOpt(h, CURLOPT_XFERINFODATA, static_cast<void*>(&ex));
    SetOpt(h, CURLOPT_NOPROGRESS, 0L);
  } else {
    SetOpt(h, CURLOPT_NOPROGRESS, 1L);
    SetOpt(h, CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(nullptr));
    SetOpt(h, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
  }
  SlistPtr pinned;
  if (req.pin_address) {
    const auto target = TargetOf(hop.url);
    if (!target) return Error::Make(Errc::kInvalidInput, op + " " + QuoteUrl(hop.url) + ": invalid URL");
    auto address = req.pin_address(target->host);
    if (!address) return Error::Wrap(address.error(), op + " " + QuoteUrl(hop.url) + ": " + address.error().Text());
    const std::string entry = (target->host.find(':') != std::string::npos ? "[" + target->host + "]" : target->host) +
                              ":" + target->port + ":" +
                              (address->find(':') != std::string::npos ? "[" + *address + "]" : *address);
    pinned.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!pinned) return Error::Make(Errc::kInternal, op + " " + QuoteUrl(hop.url) + ": out of memory");
    SetOpt(h, CURLOPT_RESOLVE, pinned.get());
  } else if (CURLSH* share = SharedData()) {
    SetOpt(h, CURLOPT_SHARE, share);
  }
  if (req.connect_timeout.count() > 0) SetOpt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));

  // The environment's proxy settings are applied here, never by curl itself.
  const std::string proxy = req.use_env_proxy ? ProxyForUrl(hop.url) : std::string();
  SetOpt(h, CURLOPT_PROXY, proxy.c_str());
  SetOpt(h, CURLOPT_NOPROXY, "");

  SocketGuard guard;
  if (req.check_address) {
    guard.check = &req.check_address;
    SetOpt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    SetOpt(h, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&guard));
    SetOpt(h, CURLOPT_FRESH_CONNECT, 1L);  // a kept connection was not checked for this call
    SetOpt(h, CURLOPT_FORBID_REUSE, 1L);
  }

  if (req.extra_cas && HasExtraCas()) {
    SetOpt(h, CURLOPT_SSL_CTX_FUNCTION, &SslCtxCallback);
    SetOpt(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(nullptr));
  }

  if (deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return TimeoutError(op, hop.url, false);
    SetOpt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }

  // Method and body.
  if (hop.method == "HEAD") {
    SetOpt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.body != nullptr) {
    SetOpt(h, CURLOPT_POSTFIELDS, hop.body->data());
    SetOpt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    if (hop.method != "POST") SetOpt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    SetOpt(h, CURLOPT_HTTPGET, 1L);
  } else {
    SetOpt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  // Headers: the caller's, and none of curl's own defaults that the caller did not ask for.
  SlistPtr list;
  auto add = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());  // the same head once there is one
    if (head == nullptr) return false;
    if (!list) list.reset(head);
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : hop.headers) {
    ok = ok && add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!HasHeader(hop.headers, "User-Agent")) ok = ok && add("User-Agent: Go-http-client/1.1");
  if (!HasHeader(hop.headers, "Accept")) ok = ok && add("Accept:");
  if (!HasHeader(hop.headers, "Content-Type")) ok = ok && add("Content-Type:");
  if (!HasHeader(hop.headers, "Expect")) ok = ok && add("Expect:");
  if (!ok) return Error::Make(Errc::kInternal, op + " " + QuoteUrl(hop.url) + ": out of memory");
  SetOpt(h, CURLOPT_HTTPHEADER, list.get());

  const CURLcode rc = curl_easy_perform(h);
  // Nothing of this call may stay attached to the cached handle.
  SetOpt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  SetOpt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  if (pinned) SetOpt(h, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));

  if (rc != CURLE_OK) {
    if (ex.cancel_seen) return Error::Make(Errc::kCancelled, op + " " + QuoteUrl(hop.url) + ": context canceled");
    if (ex.sink_error) return Error::Wrap(*ex.sink_error, op + " " + QuoteUrl(hop.url) + ": " + ex.sink_error->Text());
    if (ex.too_large) {
      return Error::Wrap(ErrBodyTooLarge(), op + " " + QuoteUrl(hop.url) + ": reply body larger than " +
                                                std::to_string(max_body) + " bytes", Errc::kInvalidInput);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) return TimeoutError(op, hop.url, ex.headers_done);
    if (guard.refused && !ex.headers_done) {
      return Error::Wrap(*guard.refused, op + " " + QuoteUrl(hop.url) + ": " + guard.refused->Text());
    }
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    const Errc kind = rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL ? Errc::kInvalidInput
                                                                                    : Errc::kUnavailable;
    if (ex.headers_done) return Error::Wrap(ErrReadingBody(), op + " " + QuoteUrl(hop.url) + ": " + reason, kind);
    return Error::Make(kind, op + " " + QuoteUrl(hop.url) + ": " + reason);
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code != 0) ex.status = code;
  return ex;
}

std::string FirstHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// The Referer of a redirected request: the previous address without credentials or fragment,
// and none when going from https to http.
std::string RefererFor(const std::string& previous, const Target& prev, const Target& next) {
  if (prev.scheme == "https" && next.scheme == "http") return {};
  auto parsed = boost::urls::parse_uri(previous);
  if (!parsed) return {};
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  u.remove_fragment();
  return std::string(u.buffer());
}

}  // namespace

std::string MaskUrlPassword(std::string_view url) {
  if (auto parsed = boost::urls::parse_uri_reference(url); parsed) {
    if (!parsed->has_password()) return std::string(url);
    boost::urls::url u(*parsed);
    u.set_password("***");
    return std::string(u.buffer());
  }
  // Not a URL as it stands (a blank or a placeholder left in it, say): the password is found in
  // the text of the authority, between the first ":" and the last "@".
  std::string shown(url);
  const std::size_t scheme = shown.find("://");
  if (scheme == std::string::npos) return shown;
  const std::size_t host_from = scheme + 3;
  const std::size_t authority_end = std::min(shown.find_first_of("/?#", host_from), shown.size());
  const std::size_t at = authority_end == 0 ? std::string::npos : shown.rfind('@', authority_end - 1);
  if (at == std::string::npos || at < host_from) return shown;
  const std::size_t colon = shown.find(':', host_from);
  if (colon < at) shown.replace(colon + 1, at - colon - 1, "***");
  return shown;
}

namespace {

Result<void> CheckMethodAndUrl(std::string_view method, std::string_view url) {
  if (!ValidToken(method)) {
    return Error::Make(Errc::kInvalidInput, "net/http: invalid method " + gofmt::Quote(method));
  }
  if (std::any_of(url.begin(), url.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
      })) {
    return Error::Make(Errc::kInvalidInput, "parse " + QuoteUrl(url) + ": net/url: invalid control character in URL");
  }
  return Ok();
}

Result<Response> DoImpl(const Request& req) {
  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string op = MethodOp(method);

  if (auto line = CheckMethodAndUrl(method, req.url); !line.ok()) return line.error();
  const auto first = TargetOf(req.url);
  if (!first) {
    // An address without a scheme ("example.com/x", "") is a relative reference.
    if (boost::urls::parse_uri_reference(req.url)) {
      return Error::Make(Errc::kInvalidInput, op + " " + QuoteUrl(req.url) + ": unsupported protocol scheme \"\"");
    }
    return Error::Make(Errc::kInvalidInput, op + " " + QuoteUrl(req.url) + ": invalid URL");
  }
  if (first->scheme != "http" && first->scheme != "https") {
    return Error::Make(Errc::kInvalidInput,
                       op + " " + QuoteUrl(req.url) + ": unsupported protocol scheme " + gofmt::Quote(first->scheme));
  }
  if (first->host.empty()) {
    return Error::Make(Errc::kInvalidInput, op + " " + QuoteUrl(req.url) + ": http: no Host in request URL");
  }
  for (const auto& [name, value] : req.headers) {
    if (!ValidToken(name)) {
      return Error::Make(Errc::kInvalidInput,
                         op + " " + QuoteUrl(req.url) + ": net/http: invalid header field name " + gofmt::Quote(name));
    }
    if (!ValidHeaderValue(value)) {
      // The value stays out of the text: it may be a secret.
      return Error::Make(Errc::kInvalidInput,
                         op + " " + QuoteUrl(req.url) + ": net/http: invalid header field value for " + gofmt::Quote(name));
    }
  }

  std::optional<Clock::time_point> deadline;
  if (req.timeout.count() > 0) deadline = Clock::now() + req.timeout;

  Hop hop;
  hop.method = method;
  hop.url = req.url;
  hop.headers = req.headers;
  const bool sends_length = method == "POST" || method == "PUT" || method == "PATCH";
  hop.body = (!req.body.empty() || sends_length) ? &req.body : nullptr;
  Target current = *first;
  int requests = 0;

  for (;;) {
    ++requests;
    auto ex = Perform(hop, req, op, deadline);
    if (!ex) return ex.error();

    const long status = ex->status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const std::string location = redirect ? FirstHeader(ex->headers, "Location") : std::string();
    if (!redirect || location.empty() || req.max_redirects < 0) {
      Response resp;
      resp.status = status;
      resp.status_text = std::move(ex->status_text);
      resp.headers = std::move(ex->headers);
      resp.body = std::move(ex->body);
      resp.url = hop.url;
      return resp;
    }

    // Resolve the new address against the one just asked.
    auto base = boost::urls::parse_uri(hop.url);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) {
      return Error::Make(Errc::kInvalidInput, op + " " + QuoteUrl(hop.url) + ": failed to parse Location header " +
                                                  QuoteUrl(location));
    }
    boost::urls::url next_url;
    if (auto rr = boost::urls::resolve(*base, *ref, next_url); !rr) {
      return Error::Make(Errc::kInvalidInput, op + " " + QuoteUrl(hop.url) + ": failed to parse Location header " +
                                                  QuoteUrl(location));
    }
    next_url.remove_fragment();
    if (req.check_redirect) {
      if (auto allowed = req.check_redirect(std::string(next_url.buffer()), requests); !allowed) {
        return Error::Wrap(allowed.error(), op + " " + QuoteUrl(location) + ": " + allowed.error().Text());
      }
    }
    if (requests >= req.max_redirects) {
      return Error::Make(Errc::kUnavailable,
                         op + " " + QuoteUrl(location) + ": stopped after " + std::to_string(req.max_redirects) + " redirects");
    }
    const std::string next = std::string(next_url.buffer());
    const auto next_target = TargetOf(next);
    if (!next_target || (next_target->scheme != "http" && next_target->scheme != "https")) {
      return Error::Make(Errc::kInvalidInput, op + " " + QuoteUrl(next) + ": unsupported protocol scheme " +
                                                  gofmt::Quote(next_target ? next_target->scheme : std::string()));
    }

    // 301/302/303 turn into a GET without body (a HEAD stays a HEAD); 307/308 repeat both.
    if (status == 301 || status == 302 || status == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body = nullptr;
    }

    // The headers of the first request go along, except credentials when the new host is not
    // the first one or a subdomain of it on the same port, or the scheme drops to http.
    const bool same_domain = IsDomainOrSubdomain(next_target->host, first->host) && next_target->port == first->port;
    const bool downgrade = first->scheme == "https" && next_target->scheme == "http";
    const std::string referer = RefererFor(hop.url, current, *next_target);
    auto is_credential = [&req](const std::string& name) {
      return IsSensitiveHeader(name) || std::any_of(req.credential_headers.begin(), req.credential_headers.end(),
                                                    [&](const std::string& c) { return EqualFold(c, name); });
    };
    hop.headers.clear();
    for (const auto& header : req.headers) {
      if ((!same_domain || downgrade) && is_credential(header.first)) continue;
      hop.headers.push_back(header);
    }
    if (!referer.empty() && !HasHeader(hop.headers, "Referer")) hop.headers.emplace_back("Referer", referer);
    hop.url = next;
    current = *next_target;
  }
}

}  // namespace

std::string Response::Header(std::string_view name) const { return FirstHeader(headers, name); }

const Error& ErrBodyTooLarge() {
  static const Error e = Error::Make(Errc::kInvalidInput, "reply body too large");
  return e;
}

const Error& ErrReadingBody() {
  static const Error e = Error::Make(Errc::kGeneric, "reading the reply body");  // adds no kind of its own
  return e;
}

Result<void> CheckRequestLine(std::string_view method, std::string_view url) {
  try {
    if (auto r = CheckMethodAndUrl(method.empty() ? "GET" : method, url); !r.ok()) return r;
    if (!boost::urls::parse_uri_reference(url)) {
      return Error::Make(Errc::kInvalidInput, "parse " + QuoteUrl(url) + ": invalid URL");
    }
    return Ok();
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, e.what());
  }
}

Result<Response> Do(const Request& req) {
  try {
    return DoImpl(req);
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, MethodOp(req.method) + " " + QuoteUrl(req.url) + ": " + e.what());
  }
}

namespace {

constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCertificate = "-----END CERTIFICATE-----";

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Parses one block; on failure `error` says why (OpenSSL's reason).
X509Ptr ParseOneCertificate(std::string_view block, std::string& error) {
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())),
                                                &BIO_free);
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    error = reason != nullptr ? reason : "not a certificate";
  }
  ERR_clear_error();
  return cert;
}

}  // namespace

std::vector<PemCertificate> ParsePemCertificates(std::string_view pem_text) {
  std::vector<PemCertificate> out;
  try {
    for (std::size_t pos = pem_text.find(kBeginCertificate); pos != std::string_view::npos;) {
      const std::size_t next = pem_text.find(kBeginCertificate, pos + kBeginCertificate.size());
      const std::size_t end = pem_text.find(kEndCertificate, pos + kBeginCertificate.size());
      PemCertificate c;
      if (end == std::string_view::npos || (next != std::string_view::npos && next < end)) {
        // No end marker before the next block (or at all): this block is cut short.
        c.pem = std::string(pem_text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
        c.error = "missing end marker";
      } else {
        c.pem = std::string(pem_text.substr(pos, end + kEndCertificate.size() - pos));
        c.pem += '\n';
        ParseOneCertificate(c.pem, c.error);
      }
      out.push_back(std::move(c));
      pos = next;
    }
  } catch (const std::exception&) {
  }
  return out;
}

int AddExtraCaPem(std::string_view pem_text) {
  try {
    std::vector<X509*> found;
    for (const PemCertificate& block : ParsePemCertificates(pem_text)) {
      if (!block.error.empty()) continue;
      std::string error;
      if (X509Ptr cert = ParseOneCertificate(block.pem, error)) found.push_back(cert.release());
    }
    if (found.empty()) return 0;
    auto& ex = Extras();
    std::lock_guard lock(ex.mu);
    ex.certs.insert(ex.certs.end(), found.begin(), found.end());
    return static_cast<int>(found.size());
  } catch (...) {
    return 0;
  }
}

bool HasExtraCas() {
  auto& ex = Extras();
  std::lock_guard lock(ex.mu);
  return !ex.certs.empty();
}

void ApplyTlsTrust(SSL_CTX* ctx) {
  if (ctx == nullptr) return;
  try {
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    AddExtrasToStore(SSL_CTX_get_cert_store(ctx));
  } catch (...) {
  }
  ERR_clear_error();
}

std::string ProxyForUrl(std::string_view url) {
  try {
    const auto t = TargetOf(url);
    if (!t) return {};
    std::string proxy;
    if (t->scheme == "https") {
      proxy = EnvAny("HTTPS_PROXY", "https_proxy");
    } else if (t->scheme == "http") {
      proxy = EnvAny("HTTP_PROXY", "http_proxy");
    }
    if (proxy.empty()) return {};
    if (t->host == "localhost") return {};
    if (const auto ip = ParseIp(t->host); ip && IsLoopback(*ip)) return {};
    if (NoProxyMatches(EnvAny("NO_PROXY", "no_proxy"), *t)) return {};
    return NormaliseProxy(proxy);
  } catch (...) {
    return {};
  }
}

}  // namespace connector::http
