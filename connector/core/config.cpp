#include "connector/core/config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <optional>

#include <boost/json.hpp>

#include "connector/core/reply_decode.hpp"
#include "connector/core/runtime.hpp"
#include "connector/support/json.hpp"

namespace connector::core {
namespace {

namespace bj = boost::json;

struct Store {
  std::shared_mutex mu;
  ConnectorConfig record;  // guarded by mu
  // One save or commit at a time: the newest record is the one that lands, and a commit's
  // change, save and current IDs are never interleaved with another's.
  std::mutex commit_mu;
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

// Reads the identity file without ever blocking on it: only a regular file is read (a FIFO or a
// device at the path is refused at once), and only up to kMaxIdentityFileBytes. A file that does
// not exist or cannot be opened gives nothing, as a missing identity does.
Result<std::optional<std::string>> readIdentityFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::optional<std::string>();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::optional<std::string>();
  if (!S_ISREG(st.st_mode)) return Errorf("read {}: not a regular file", path);
  if (st.st_size > static_cast<off_t>(kMaxIdentityFileBytes))
    return Errorf("read {}: file larger than {} bytes", path, kMaxIdentityFileBytes);
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::optional<std::string>();  // unreadable: as if missing
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxIdentityFileBytes)  // it grew while being read
      return Errorf("read {}: file larger than {} bytes", path, kMaxIdentityFileBytes);
  }
  return std::optional<std::string>(std::move(text));
}

// A save cut short (a crash, a power loss) leaves its temporary file behind, a copy of the
// credentials of that time that nothing else would remove. Removes, in `dir`, the files of exactly
// the save's naming (".<name>." and six of mkstemp's letters and digits) that a save could have
// made: regular files of this user with mode 0600. Nothing else is touched. Caller holds
// commit_mu, so no save of this process has one open.
void removeLeftoverTemporaries(const std::filesystem::path& dir, const std::string& name) {
  const std::string prefix = "." + name + ".";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry(e->d_name);
    if (entry.size() != prefix.size() + 6 || !entry.starts_with(prefix)) continue;
    bool of_mkstemp = true;
    for (char c : entry.substr(prefix.size())) {
      of_mkstemp = of_mkstemp && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    }
    struct stat st {};
    if (!of_mkstemp || ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600) continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

// Writes the record atomically: a private temporary file renamed over the file. The folder gets
// mode 0755 only when this save creates it; a folder that exists keeps the mode its owner gave it.
// Caller holds commit_mu.
Result<void> saveLocked(const std::lock_guard<std::mutex>&) {
  namespace fs = std::filesystem;
  const fs::path path = identityFilePath();
  std::shared_lock lock(store().mu);
  const std::string bytes = EncodeIdentity(store().record);

  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (fs::create_directories(dir, ec) && !ec) ::chmod(dir.c_str(), 0755);  // a failure shows up below

  removeLeftoverTemporaries(dir, path.filename().string());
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
  // The descriptor is closed whether or not the flush worked.
  int err = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return Errorf("write {}: {}", path.string(), std::strerror(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Errorf("rename {}: {}", path.string(), std::strerror(err));
  }
  // The rename is a change of the folder: until the folder is flushed, a power loss may bring
  // back the file of before (a cleared token, a replaced one). A file system that cannot flush a
  // folder says EINVAL and keeps it as it does.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Errorf("sync {}: {}", dir.string(), std::strerror(errno));
  err = ::fsync(dir_fd) != 0 ? errno : 0;
  ::close(dir_fd);
  if (err != 0 && err != EINVAL) return Errorf("sync {}: {}", dir.string(), std::strerror(err));
  return Ok();
}

// Caller holds commit_mu.
void makeCurrentLocked(const std::lock_guard<std::mutex>&) {
  std::string connector_id, group_id;
  {
    std::shared_lock lock(store().mu);
    connector_id = store().record.ConnectorID;
    group_id = store().record.GroupID;
  }
  setCurrentConnectorID(connector_id);
  setCurrentGroupID(group_id);
}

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
  Result<std::optional<std::string>> text = readIdentityFile(path);
  if (!text.ok()) return text.error();
  if (!*text) return Ok();  // missing or unreadable: nothing changes
  return DecodeIdentity(**text, store().record);
}

Result<void> saveConnectorConfig() {
  std::lock_guard commit(store().commit_mu);
  return saveLocked(commit);
}

Result<void> commitIdentity(const std::function<bool(ConnectorConfig&)>& edit) {
  std::lock_guard commit(store().commit_mu);
  bool make_current;
  {
    std::unique_lock lock(store().mu);
    make_current = edit(store().record);
  }
  Result<void> saved = saveLocked(commit);
  if (make_current) makeCurrentLocked(commit);
  return saved;
}

void makeIdentityCurrent() {
  std::lock_guard commit(store().commit_mu);
  makeCurrentLocked(commit);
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

void setAuthInfo(ConnectorConfig& r, const std::string& token, const std::string& group_id,
                 const std::string& group_name) {
  r.AuthToken = token;
  r.GroupID = group_id;
  r.GroupName = group_name;
  if (!group_id.empty()) r.ConnectorID = "connector-" + group_id;
}

void setConnectorTokenInfo(ConnectorConfig& r, const std::string& token, const std::string& token_id,
                           const std::string& group_id, const std::string& group_name, const std::string& client_id,
                           const std::string& connector_name) {
  r.ConnectorToken = token;
  r.TokenID = token_id;
  r.GroupID = group_id;
  r.GroupName = group_name;
  r.ClientID = client_id;
  if (!connector_name.empty()) r.ConnectorName = connector_name;
  r.ConnectorID = "connector-" + group_id;
}

void setAuthInfo(const std::string& token, const std::string& group_id, const std::string& group_name) {
  std::unique_lock lock(store().mu);
  setAuthInfo(store().record, token, group_id, group_name);
}

void setConnectorTokenInfo(const std::string& token, const std::string& token_id, const std::string& group_id,
                           const std::string& group_name, const std::string& client_id,
                           const std::string& connector_name) {
  std::unique_lock lock(store().mu);
  setConnectorTokenInfo(store().record, token, token_id, group_id, group_name, client_id, connector_name);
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
