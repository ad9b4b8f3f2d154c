/*
 * Decides whether a Host value names this machine and collects the names that count as its own.
 * IsOwnHost cuts off the port, accepts IP literals and localhost, then compares with the caller's
 * list, which OwnHostNames can supply. Both go through splitHostPort, so a port is treated alike
 * in a request and in the configured callback host.
 */
#include "connector/console/host_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "connector/core/runtime.hpp"
#include "connector/support/strings.hpp"

namespace connector::console {
namespace {

// Judges form and length only: "" and "99999" pass, "123456" does not. So "localhost:" counts as a
// name with a port.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return s.size() <= 5;
}

// Splits "name:port" or "[v6]:port" into the name (brackets kept) and whether the port is sound.
bool splitHostPort(std::string_view host, std::string_view& name) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && allDigits(rest.substr(1));
  }
  // The first colon splits, so an IPv6 address without brackets fails: "::1" leaves ":1" as its
  // port.
  std::size_t colon = host.find(':');
  name = host.substr(0, colon);
  return colon == std::string_view::npos || allDigits(host.substr(colon + 1));
}

bool isIpLiteral(std::string_view name) {
  unsigned char buf[sizeof(in6_addr)];
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    std::string inner(name.substr(1, name.size() - 2));
    return ::inet_pton(AF_INET6, inner.c_str(), buf) == 1;
  }
  std::string text(name);
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1;
}

std::string_view withoutTrailingDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

}  // namespace

bool IsOwnHost(std::string_view host, const std::vector<std::string>& names) {
  if (host.empty()) return true;
  std::string_view name;
  if (!splitHostPort(host, name) || name.empty()) return false;
  if (isIpLiteral(name)) return true;
  name = withoutTrailingDot(name);
  if (EqualFold(name, "localhost")) return true;
  for (const auto& own : names) {
    std::string_view o = withoutTrailingDot(own);
    // A Host of "." is empty by now; skipping empty entries keeps it from matching one.
    if (!o.empty() && EqualFold(name, o)) return true;
  }
  return false;
}

std::vector<std::string> OwnHostNames() {
  std::vector<std::string> names;
  char buf[256] = {};
  // One byte is held back, so the zeroed buffer stays terminated even when the name is cut.
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') names.emplace_back(buf);
  // CALLBACK_HOST is what the backend's containers call back; a port in it is left out.
  const std::string callback = core::callbackHost();
  std::string_view name;
  if (splitHostPort(callback, name) && !name.empty()) names.emplace_back(name);
  return names;
}

}  // namespace connector::console
