#pragma once
// A stand-in for an HTTP proxy, for tests: answers CONNECT on 127.0.0.1 (random port) and tunnels
// every connection to one local port, whatever host the client asked for, so a test can use a
// made-up backend name (loopback addresses are never proxied). Records what each CONNECT asked.
//
//   FakeConnectProxy proxy(backend.Port());
//   ScopedEnv env("HTTP_PROXY", proxy.Url());
//   setBackendURL("http://backend.test:" + std::to_string(backend.Port()));
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace connector::testing {

struct ProxyRequest {
  std::string target;         // the CONNECT target, "host:port"
  std::string authorization;  // Proxy-Authorization, empty when absent
};

class FakeConnectProxy {
 public:
  /// Tunnels to 127.0.0.1:`to_port`.
  explicit FakeConnectProxy(std::uint16_t to_port);
  ~FakeConnectProxy();
  FakeConnectProxy(const FakeConnectProxy&) = delete;
  FakeConnectProxy& operator=(const FakeConnectProxy&) = delete;

  std::uint16_t Port() const;
  /// "http://127.0.0.1:PORT"
  std::string Url() const;
  /// When non-zero, every CONNECT is answered with this status and no tunnel.
  void Refuse(int status);
  std::vector<ProxyRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace connector::testing
