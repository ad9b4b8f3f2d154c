/*
 * Feeds extra certificate authorities in through two environment variables and checks that they
 * are counted, logged and trusted by both HTTP calls and the backend link. A fixture creates an
 * authority and a server certificate in a temporary folder, and the tests copy the authority's PEM
 * text into files of varied shape. The variables have to be in place before the configuration is
 * computed or installed, because that call is what reads the files and writes the log lines.
 * Results are read from the returned configuration, from captured logs, and from TLS handshakes
 * with a fake backend that presents the matching server certificate.
 */
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "connector/core/backend_link.hpp"
#include "connector/core/config.hpp"
#include "connector/core/runtime.hpp"
#include "connector/core/tls_config.hpp"
#include "connector/support/http_client.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector::core {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

class TlsTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = testing::MakeTestCerts(dir_.path());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with empty
    // certificate paths.
    ASSERT_TRUE(certs.has_value());
    certs_ = *certs;
    ca_pem_ = ReadFile(certs_.ca_cert);
  }
  TempDir dir_;
  testing::TestCerts certs_;
  std::string ca_pem_;
};

TEST_F(TlsTrustTest, FilesAndFolderAreCounted) {
  TempDir cas;
  // Only two entries of this folder may count: A.CRT, whose extension is matched whatever its
  // case, and b.pem. The directory sub.pem, the .txt file and the .bak file are passed over, while
  // empty.cer has an accepted extension but yields a warning instead of a certificate.
  std::filesystem::create_directories(cas.File("sub.pem"));
  WriteFile(cas.File("A.CRT"), ca_pem_);
  WriteFile(cas.File("b.pem"), ca_pem_);
  WriteFile(cas.File("notes.txt"), ca_pem_);
  WriteFile(cas.File("empty.cer"), "no certificate here\n");
  WriteFile(cas.File("three.pem.bak"), ca_pem_);
  // Three copies of one certificate still count as 3, so the count is of blocks read and not of
  // distinct authorities.
  WriteFile(dir_.File("bundle.pem"), ca_pem_ + ca_pem_ + ca_pem_);

  struct Case {
    const char* name;
    std::optional<std::string> bundle, folder;
    int count;
    const char* log;  // a line that must appear, or empty
  };
  // The "both" row shows that the two sources add up: 3 from the bundle plus 2 from the folder
  // gives 5.
  const Case cases[] = {
      {"nothing_set", std::nullopt, std::nullopt, 0, ""},
      {"empty_values", std::string(), std::string(), 0, ""},
      {"bundle_of_three", dir_.File("bundle.pem"), std::nullopt, 3, "🔐 TLS: 3 certificado(s) de CA extra(s)"},
      {"folder_reads_two_files", std::nullopt, cas.path(), 2, "nenhum certificado válido em \"" },
      {"both", dir_.File("bundle.pem"), cas.path(), 5, "🔐 TLS: 5 certificado(s)"},
      {"missing_file", dir_.File("nope.pem"), std::nullopt, 0, "⚠️  TLS: falha ao ler CA \""},
      {"missing_folder", std::nullopt, dir_.File("nodir"), 0, "⚠️  TLS: falha ao ler diretório de CAs \""},
      {"only_unusable", cas.File("empty.cer"), std::nullopt, 0, "⚠️  TLS: nenhum certificado válido em"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set for each case, so a value from the developer's own environment cannot
    // change the count.
    ScopedEnv bundle("BREVANDOR_CA_BUNDLE", c.bundle);
    ScopedEnv folder("BREVANDOR_CA_DIR", c.folder);
    LogCapture logs;
    TLSConfig cfg = computeTLSConfig();
    EXPECT_EQ(cfg.extra_count, c.count);
    EXPECT_EQ(cfg.has_extra_roots, c.count > 0);
    if (*c.log) EXPECT_TRUE(logs.Contains(c.log)) << c.log;
    // Runs only for the rows that expect neither certificates nor a message; there, one stray log
    // line is a failure.
    if (c.count == 0 && !*c.log) EXPECT_TRUE(logs.Lines().empty());
  }
}

// A block that does not parse costs only itself: the certificates after it, in the same file and
// in later files, are trusted, for backend calls and the link alike, and the count logged is the
// number actually added.
TEST_F(TlsTrustTest, ABrokenCertificateCostsOnlyItself) {
  TempDir other_dir;
  // A separate authority is needed so that the handshake below can succeed only through b.pem, not
  // through the fixture's own certificate in a.pem.
  auto other = testing::MakeTestCerts(other_dir.path());  // the authority that b.pem brings
  ASSERT_TRUE(other.has_value());
  // The markers are well formed but the body decodes to three zero bytes, so the block is found
  // and then fails to parse.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  TempDir cas;
  WriteFile(cas.File("a.pem"), ca_pem_ + broken);
  WriteFile(cas.File("b.pem"), ReadFile(other->ca_cert));
  WriteFile(cas.File("c.pem"), broken + "-----BEGIN CERTIFICATE-----\nMIIB\n");  // nothing usable

  ScopedEnv bundle("BREVANDOR_CA_BUNDLE", std::nullopt);
  ScopedEnv folder("BREVANDOR_CA_DIR", cas.path());
  LogCapture logs;
  TLSConfig cfg = computeTLSConfig();
  // One good block in a.pem and one in b.pem make 2. The bad block in a.pem is reported by its
  // position in the file, hence "certificado 2".
  EXPECT_EQ(cfg.extra_count, 2);
  EXPECT_TRUE(logs.Contains("🔐 TLS: 2 certificado(s) de CA extra(s) adicionado(s) ao pool de confiança."));
  EXPECT_TRUE(logs.Contains("⚠️  TLS: certificado 2 de \"" + cas.File("a.pem") + "\" ignorado: "));
  EXPECT_TRUE(logs.Contains("⚠️  TLS: nenhum certificado válido em \"" + cas.File("c.pem") + "\""));
  EXPECT_EQ(http::AddExtraCaPem(cfg.pool.pem), 2);
  // Unparsable blocks are skipped wherever the text comes from.
  EXPECT_EQ(http::AddExtraCaPem(broken + ca_pem_), 1);

  // Backend calls trust the authority that came after the broken block.
  testing::FakeBackend backend({.tls = true, .cert_file = other->server_cert, .key_file = other->server_key});
  backend.Reply("GET", "/ping", {200, "pong"});
  auto reply = http::Do({.method = "GET", .url = backend.BaseUrl() + "/ping", .timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->body, "pong");

  // So does the link.
  setBackendURL(backend.BaseUrl());
  resetIdentityForTests({"connector-g1", "", "bc_tls", "", "g1", "G", "", ""});
  std::thread dialer([] { connectToBackend(); });  // dials until it connects or is reset
  // This must not be an ASSERT: returning early would destroy a joinable thread, which ends the
  // whole process. The reset that follows also stops a dialer that never connected, so the join
  // cannot hang on it.
  EXPECT_TRUE(testing::WaitFor([] { return isLinkConnected(); }));
  resetLinkForTests();
  dialer.join();
  EXPECT_EQ(backend.WsConnectionCount(), 1u);
  resetIdentityForTests();
}

TEST_F(TlsTrustTest, HandshakeNeedsTheExtraAuthority) {
  testing::FakeBackend backend({.tls = true, .cert_file = certs_.server_cert, .key_file = certs_.server_key});
  backend.Reply("GET", "/ping", {200, "pong"});
  // The same request object is sent before and after the install, so the added trust is the only
  // difference between the two outcomes.
  http::Request req{.method = "GET", .url = backend.BaseUrl() + "/ping", .timeout = std::chrono::seconds(5)};

  auto before = http::Do(req);
  ASSERT_FALSE(before.ok());  // the test CA is unknown to the system
  // No request reached the server, which shows that the failure came during the handshake and not
  // from an HTTP reply.
  EXPECT_EQ(backend.Requests("GET", "/ping").size(), 0u);

  ScopedEnv bundle("BREVANDOR_CA_BUNDLE", certs_.ca_cert);
  ScopedEnv folder("BREVANDOR_CA_DIR", std::nullopt);
  LogCapture logs;
  installCustomTLSConfig();
  EXPECT_TRUE(logs.Contains("🔐 TLS customizado instalado (HTTP + WebSocket)."));
  auto after = http::Do(req);
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ(after->body, "pong");
}

}  // namespace
}  // namespace connector::core
