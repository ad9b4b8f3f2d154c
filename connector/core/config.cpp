#include "connector/core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <boost/json.hpp>

#include "connector/core/reply_decode.hpp"
#include "connector/support/json.hpp"

namespace connector::core {
namespace {

namespace bj = boost::json;

struct Store {
  std::shared_mutex mu;
  ConnectorConfig record;  // guarded by mu
  std::mutex save_mu;      // one save at a time, so the newest record is the one that lands
  std::mutex path_mu;
  std::string path = "./data/connector_config.json";  // guarded by path_mu
};

Store& store() {
  static Store* s = new Store();
  return *s;
}

struct Field {
  const char* key;
  std::string ConnectorConfig::*member;
  bool omit_empty;
};

constexpr std::array<Field, 8> kFields{{
    {"connector_id", &ConnectorConfig::ConnectorID, false},
    {"auth_token", &ConnectorConfig::AuthToken, false},
    {"connector_token", &ConnectorConfig::ConnectorToken, true},
    {"token_id", &ConnectorConfig::TokenID, true},
    {"group_id", &ConnectorConfig::GroupID, false},
    {"group_name", &ConnectorConfig::GroupName, false},
    {"connector_name", &ConnectorConfig::ConnectorName, true},
    {"client_id", &ConnectorConfig::ClientID, true},
}};

}  // namespace

std::string EncodeIdentity(const ConnectorConfig& c) {
  std::string out = "{";
  bool first = true;
  for (const auto& f : kFields) {
    const std::string& v = c.*(f.member);
    if (f.omit_empty && v.empty()) continue;
    out += first ? "\n  " : ",\n  ";
    first = false;
    json::AppendString(out, f.key);
    out += ": ";
    json::AppendString(out, v);
  }
  out += "\n}";
  return out;
}

Result<void> DecodeIdentity(std::string_view text, ConnectorConfig& c) {
  std::array<ReplyField, kFields.size()> fields{};
  for (std::size_t i = 0; i < kFields.size(); ++i) fields[i] = {kFields[i].key, FieldKind::kString};
  auto rec = decodeReply(text, "ConnectorConfig", fields);
  if (!rec.ok()) return rec.error();
  for (const auto& f : kFields) {
    auto it = rec->strings.find(f.key);
    if (it != rec->strings.end()) c.*(f.member) = it->second;
  }
  return Ok();
}

void setIdentityFilePath(std::string path) {
  std::lock_guard lock(store().path_mu);
  store().path = std::move(path);
}

std::string identityFilePath() {
  std::lock_guard lock(store().path_mu);
  return store().path;
}

Result<void> loadConnectorConfig() {
  const std::string path = identityFilePath();
  std::unique_lock lock(store().mu);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Ok();
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Ok();
  return DecodeIdentity(buf.str(), store().record);
}

Result<void> saveConnectorConfig() {
  namespace fs = std::filesystem;
  const fs::path path = identityFilePath();
  std::lock_guard save_lock(store().save_mu);
  std::shared_lock lock(store().mu);
  const std::string bytes = EncodeIdentity(store().record);

  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows up when the file is written
  if (!ec) ::chmod(dir.c_str(), 0755);

  std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmp.data());  // created with mode 0600
  if (fd < 0) return Errorf("open {}: {}", path.string(), std::strerror(errno));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Errorf("write {}: {}", path.string(), std::strerror(err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Errorf("write {}: {}", path.string(), std::strerror(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Errorf("rename {}: {}", path.string(), std::strerror(err));
  }
  return Ok();
}

bool isConfigured() {
  std::shared_lock lock(store().mu);
  const auto& r = store().record;
  return !r.ConnectorToken.empty() || (!r.AuthToken.empty() && !r.GroupID.empty());
}

#define CONNECTOR_GETTER(fn, field)          \
  std::string fn() {                         \
    std::shared_lock lock(store().mu);       \
    return store().record.field;             \
  }
CONNECTOR_GETTER(getAuthToken, AuthToken)
CONNECTOR_GETTER(getGroupID, GroupID)
CONNECTOR_GETTER(getGroupName, GroupName)
CONNECTOR_GETTER(getConnectorName, ConnectorName)
CONNECTOR_GETTER(getConnectorID, ConnectorID)
CONNECTOR_GETTER(getConnectorToken, ConnectorToken)
#undef CONNECTOR_GETTER

bool hasConnectorToken() {
  std::shared_lock lock(store().mu);
  return !store().record.ConnectorToken.empty();
}

std::string getEffectiveToken() {
  std::shared_lock lock(store().mu);
  const auto& r = store().record;
  return r.ConnectorToken.empty() ? r.AuthToken : r.ConnectorToken;
}

void setAuthInfo(const std::string& token, const std::string& group_id, const std::string& group_name) {
  std::unique_lock lock(store().mu);
  auto& r = store().record;
  r.AuthToken = token;
  r.GroupID = group_id;
  r.GroupName = group_name;
  if (!group_id.empty()) r.ConnectorID = "connector-" + group_id;
}

void setConnectorTokenInfo(const std::string& token, const std::string& token_id, const std::string& group_id,
                           const std::string& group_name, const std::string& client_id,
                           const std::string& connector_name) {
  std::unique_lock lock(store().mu);
  auto& r = store().record;
  r.ConnectorToken = token;
  r.TokenID = token_id;
  r.GroupID = group_id;
  r.GroupName = group_name;
  r.ClientID = client_id;
  if (!connector_name.empty()) r.ConnectorName = connector_name;
  r.ConnectorID = "connector-" + group_id;
}

void setSessionToken(const std::string& token) {
  std::unique_lock lock(store().mu);
  store().record.AuthToken = token;
}

void clearSessionInfo() {
  std::unique_lock lock(store().mu);
  store().record.AuthToken.clear();
}

void clearAllConfig() {
  std::unique_lock lock(store().mu);
  store().record = ConnectorConfig{};
}

ConnectorConfig identitySnapshot() {
  std::shared_lock lock(store().mu);
  return store().record;
}

void resetIdentityForTests(const ConnectorConfig& c) {
  std::unique_lock lock(store().mu);
  store().record = c;
}

}  // namespace connector::core
