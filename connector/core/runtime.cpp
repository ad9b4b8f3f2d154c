/*
 * Holds the process's backend URL and its connector and group IDs behind one mutex, and works out
 * the callback host. Getters return copies, so callers keep no reference into the guarded state;
 * two getter calls in a row may straddle an update.
 */
#include "connector/core/runtime.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace connector::core {
namespace {

struct Values {
  std::mutex mu;
  std::string backend_url = kDefaultBackendURL;  // guarded by mu
  std::string connector_id;                     // guarded by mu
  std::string group_id;                         // guarded by mu
};

Values& values() {
  // Never deleted, so code still running at process exit can lock the mutex.
  static Values* v = new Values();
  return *v;
}

}  // namespace

std::string backendURL() {
  std::lock_guard lock(values().mu);
  return values().backend_url;
}

std::string initBackendURL() {
  const char* env = std::getenv("BACKEND_URL");
  std::string url = (env != nullptr && *env != '\0') ? std::string(env) : std::string(kDefaultBackendURL);
  // Overwrites any URL set earlier; an empty variable counts as unset.
  setBackendURL(url);
  return url;
}

void setBackendURL(const std::string& url) {
  std::lock_guard lock(values().mu);
  values().backend_url = url;
}

std::string currentConnectorID() {
  std::lock_guard lock(values().mu);
  return values().connector_id;
}

std::string currentGroupID() {
  std::lock_guard lock(values().mu);
  return values().group_id;
}

void setCurrentConnectorID(const std::string& id) {
  std::lock_guard lock(values().mu);
  values().connector_id = id;
}

void setCurrentGroupID(const std::string& id) {
  std::lock_guard lock(values().mu);
  values().group_id = id;
}

std::string callbackHost() {
  const char* env = std::getenv("CALLBACK_HOST");
  if (env != nullptr && *env != '\0') return env;
  char name[256] = {};
  // Passing 255 of the 256 zeroed bytes keeps a terminator even if a long name is cut.
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
  return "localhost";
}

}  // namespace connector::core
