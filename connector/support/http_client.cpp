#include "connector/support/http_client.hpp"
namespace connector::http {
Result<Response> Do(const Request&) { return Error::Make("http: not implemented"); }
int AddExtraCaPem(std::string_view) { return 0; }
bool HasExtraCas() { return false; }
void ApplyTlsTrust(SSL_CTX*) {}
std::string ProxyForUrl(std::string_view) { return {}; }
std::string Response::Header(std::string_view) const { return {}; }
}  // namespace connector::http
