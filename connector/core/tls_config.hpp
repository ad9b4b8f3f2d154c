#pragma once
// Extra certificate authorities for the agent's outgoing TLS (backend calls and the WebSocket), on
// top of the system's roots: BREVANDOR_CA_BUNDLE names a PEM file, BREVANDOR_CA_DIR a folder whose
// .cer/.crt/.pem files are read.
#include <string>

namespace connector::core {

/// Certificates gathered from the bundle and the folder.
struct CertPool {
  std::string pem;  // the PEM blocks of every certificate that parsed, one after another
};

/// Adds the file's certificates to `pool`, each taken on its own: a block that does not parse is
/// logged and skipped. Returns how many were added, or 0 (with a log line) when the file cannot
/// be read or holds no usable certificate. Empty path: 0.
int appendCAFile(CertPool& pool, const std::string& path);
/// Adds every .cer/.crt/.pem file (case-insensitive) directly in the folder, in name order.
int appendCADir(CertPool& pool, const std::string& dir);

struct TLSConfig {
  bool has_extra_roots = false;
  int extra_count = 0;
  CertPool pool;
};
/// Reads the two variables now and gathers the certificates.
TLSConfig computeTLSConfig();
/// computeTLSConfig once per process.
const TLSConfig& buildTLSConfig();
/// Installs the extra roots for every HTTP and WebSocket connection of the process.
void installCustomTLSConfig();

}  // namespace connector::core
