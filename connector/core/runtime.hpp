#pragma once
// Process-wide connection values: the backend's base URL (set once at start-up), the connector and
// group under which the link and registrations run, and the build's version and date.
#include <string>

namespace connector::core {

inline constexpr const char* ConnectorVersion = "4.3.16";
inline constexpr const char* ConnectorBuildDate = "2026-12-05";
/// Used when BACKEND_URL is unset or empty.
inline constexpr const char* kDefaultBackendURL = "https://api.brevandor.com";
/// Connector tokens start with this prefix (status marker, home page check).
inline constexpr const char* kConnectorTokenPrefix = "bc_";

std::string backendURL();
/// Sets backendURL from BACKEND_URL or the default (start-up); returns it.
std::string initBackendURL();
void setBackendURL(const std::string& url);  // tests

std::string currentConnectorID();
std::string currentGroupID();
void setCurrentConnectorID(const std::string& id);
void setCurrentGroupID(const std::string& id);

/// Host announced in function registrations' callback addresses: CALLBACK_HOST, else the host name.
std::string callbackHost();

}  // namespace connector::core
