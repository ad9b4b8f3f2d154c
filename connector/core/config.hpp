#pragma once
// The agent's identity: who it is and with which credentials it talks to the backend. One record
// behind its own read-write lock, kept in the identity file "./data/connector_config.json".
// Every operation takes the lock for its own span only and calls nothing else while holding it.
#include <cstddef>
#include <functional>
#include <string>

#include "connector/support/error.hpp"

namespace connector::core {

struct ConnectorConfig {
  std::string ConnectorID;     // "connector_id"
  std::string AuthToken;       // "auth_token"   session token (JWT)
  std::string ConnectorToken;  // "connector_token" (left out of the file when empty)
  std::string TokenID;         // "token_id" (left out when empty)
  std::string GroupID;         // "group_id"
  std::string GroupName;       // "group_name"
  std::string ConnectorName;   // "connector_name" (left out when empty)
  std::string ClientID;        // "client_id" (left out when empty)
};

/// The identity file's bytes for `c`: two-space indentation, keys in field order, optional keys
/// left out when empty, no line feed after the closing brace.
std::string EncodeIdentity(const ConnectorConfig& c);
/// Decodes `text` onto `c`: present keys replace fields, absent ones leave them, unknown keys are
/// ignored, null leaves a field as it is. A value of the wrong type fails the decoding and `c`
/// is left unchanged.
Result<void> DecodeIdentity(std::string_view text, ConnectorConfig& c);

/// Path of the identity file; tests point it elsewhere before using the store.
void setIdentityFilePath(std::string path);
std::string identityFilePath();

/// The identity file is read only when it is a regular file of at most this size.
inline constexpr std::size_t kMaxIdentityFileBytes = std::size_t{1} << 20;

/// Reads the identity file into the record. A missing or unreadable file changes nothing and is no
/// error; a file that is not a regular file (a FIFO, a device) or is larger than
/// kMaxIdentityFileBytes, or that does not decode, is an error. Never blocks on the file.
Result<void> loadConnectorConfig();
/// Writes the record atomically: a private temporary file (mode 0600) renamed over the file, the
/// folder flushed after the rename. The folder is created (mode 0755) when missing; an existing
/// folder keeps its mode. Temporary files an earlier save left behind (cut short by a crash) are
/// removed first.
Result<void> saveConnectorConfig();
/// A sign-in's or a token activation's change as one step: applies `edit` to the record, saves
/// it and, when `edit` returned true, makes the record's connector ID and group ID the current
/// ones (runtime.hpp). Commits (and saves) never interleave, so once the last one has returned
/// the file, the record and the current IDs name the same group. Returns the save's result.
/// `edit` runs under the record's lock: it must only change the record.
Result<void> commitIdentity(const std::function<bool(ConnectorConfig&)>& edit);
/// Makes the record's connector ID and group ID the current ones, in step with commits.
void makeIdentityCurrent();
bool isConfigured();
std::string getAuthToken();
std::string getGroupID();
std::string getGroupName();
std::string getConnectorName();
std::string getConnectorID();
std::string getConnectorToken();
bool hasConnectorToken();
std::string getEffectiveToken();
void setAuthInfo(const std::string& token, const std::string& group_id, const std::string& group_name);
void setConnectorTokenInfo(const std::string& token, const std::string& token_id,
                           const std::string& group_id, const std::string& group_name,
                           const std::string& client_id, const std::string& connector_name);
/// The same two rules applied to a record of the caller's (a commitIdentity edit).
void setAuthInfo(ConnectorConfig& r, const std::string& token, const std::string& group_id,
                 const std::string& group_name);
void setConnectorTokenInfo(ConnectorConfig& r, const std::string& token, const std::string& token_id,
                           const std::string& group_id, const std::string& group_name, const std::string& client_id,
                           const std::string& connector_name);
void clearSessionInfo();
void clearAllConfig();

/// A copy of the whole record (tests, status).
ConnectorConfig identitySnapshot();
/// Replaces the whole record in memory (tests).
void resetIdentityForTests(const ConnectorConfig& c = {});

}  // namespace connector::core
