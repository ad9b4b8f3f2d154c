/*
 * Collects extra CA certificates from a bundle file and a directory, both named by environment
 * variables, and hands them to the HTTP client. computeTLSConfig gathers them through appendCAFile
 * and appendCADir into one PEM text, buildTLSConfig keeps that result for the life of the process,
 * and installCustomTLSConfig passes it on when at least one was found. Unreadable sources are
 * logged and count as zero, so they do not stop the rest.
 */
#include "connector/core/tls_config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "connector/support/gofmt.hpp"
#include "connector/support/http_client.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"

namespace connector::core {
namespace {

// An unset variable and an empty one look the same to the callers, which then skip that source.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

int appendCAFile(CertPool& pool, const std::string& path) {
  if (path.empty()) return 0;
  std::error_code ec;
  // Tested apart because opening a directory as a stream can succeed on Linux and fail only when
  // read.
  if (std::filesystem::is_directory(path, ec)) {
    log::Logf("⚠️  TLS: falha ao ler CA {}: read {}: is a directory", gofmt::Quote(path), path);
    return 0;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    log::Logf("⚠️  TLS: falha ao ler CA {}: open {}: {}", gofmt::Quote(path), path, ToLowerAscii(std::strerror(errno)));
    return 0;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  // Each certificate is taken on its own: one that does not parse is logged and skipped, and
  // the ones after it still count.
  int added = 0;
  int index = 0;
  for (const http::PemCertificate& cert : http::ParsePemCertificates(buf.str())) {
    // Counts rejected certificates as well, so the number logged is the position in the file.
    ++index;
    if (!cert.error.empty()) {
      log::Logf("⚠️  TLS: certificado {} de {} ignorado: {}", index, gofmt::Quote(path), cert.error);
      continue;
    }
    // Duplicates are not filtered: a certificate present in both the bundle and the directory is
    // added and counted twice.
    pool.pem += cert.pem;
    ++added;
  }
  if (added == 0) {
    log::Logf("⚠️  TLS: nenhum certificado válido em {}", gofmt::Quote(path));
    return 0;
  }
  return added;
}

int appendCADir(CertPool& pool, const std::string& dir) {
  namespace fs = std::filesystem;
  if (dir.empty()) return 0;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log::Logf("⚠️  TLS: falha ao ler diretório de CAs {}: open {}: {}", gofmt::Quote(dir), dir,
              ToLowerAscii(ec.message()));
    return 0;
  }
  // A failed increment ends the listing, and the entries read so far are still used.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // Directory order is unspecified, so sorting by name keeps the order of the pool and of the log
  // the same between runs.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  int total = 0;
  for (const auto& e : entries) {
    if (e.is_directory(ec)) continue;
    std::string name = e.path().filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    // Takes the text from the last dot in lower case, so "root.v2.PEM" is accepted as ".pem".
    std::string ext = ToLowerAscii(name.substr(dot));
    if (ext != ".cer" && ext != ".crt" && ext != ".pem") continue;
    total += appendCAFile(pool, (fs::path(dir) / name).string());
  }
  return total;
}

TLSConfig computeTLSConfig() {
  TLSConfig cfg;
  int total = appendCAFile(cfg.pool, envOr("BREVANDOR_CA_BUNDLE"));
  total += appendCADir(cfg.pool, envOr("BREVANDOR_CA_DIR"));
  if (total <= 0) return cfg;
  log::Logf("🔐 TLS: {} certificado(s) de CA extra(s) adicionado(s) ao pool de confiança.", total);
  cfg.has_extra_roots = true;
  cfg.extra_count = total;
  return cfg;
}

const TLSConfig& buildTLSConfig() {
  // Computed at the first call, with thread-safe initialisation; later changes to the variables or
  // files are not seen until the process restarts.
  static const TLSConfig cfg = computeTLSConfig();
  return cfg;
}

void installCustomTLSConfig() {
  const TLSConfig& cfg = buildTLSConfig();
  // With no extra certificates the HTTP client is left as it is.
  if (!cfg.has_extra_roots) return;
  http::AddExtraCaPem(cfg.pool.pem);
  log::Logf("🔐 TLS customizado instalado (HTTP + WebSocket).");
}

}  // namespace connector::core
