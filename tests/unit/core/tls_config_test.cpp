#include <filesystem>

#include <gtest/gtest.h>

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
  std::filesystem::create_directories(cas.File("sub.pem"));
  WriteFile(cas.File("A.CRT"), ca_pem_);
  WriteFile(cas.File("b.pem"), ca_pem_);
  WriteFile(cas.File("notes.txt"), ca_pem_);
  WriteFile(cas.File("empty.cer"), "no certificate here\n");
  WriteFile(cas.File("three.pem.bak"), ca_pem_);
  WriteFile(dir_.File("bundle.pem"), ca_pem_ + ca_pem_ + ca_pem_);

  struct Case {
    const char* name;
    std::optional<std::string> bundle, folder;
    int count;
    const char* log;  // a line that must appear, or empty
  };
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
    ScopedEnv bundle("BREVANDOR_CA_BUNDLE", c.bundle);
    ScopedEnv folder("BREVANDOR_CA_DIR", c.folder);
    LogCapture logs;
    TLSConfig cfg = computeTLSConfig();
    EXPECT_EQ(cfg.extra_count, c.count);
    EXPECT_EQ(cfg.has_extra_roots, c.count > 0);
    if (*c.log) EXPECT_TRUE(logs.Contains(c.log)) << c.log;
    if (c.count == 0 && !*c.log) EXPECT_TRUE(logs.Lines().empty());
  }
}

TEST_F(TlsTrustTest, MarkersAreCountedEvenWhenACertificateIsBroken) {
  std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  WriteFile(dir_.File("mixed.pem"), ca_pem_ + broken);
  CertPool pool;
  EXPECT_EQ(appendCAFile(pool, dir_.File("mixed.pem")), 2);
  EXPECT_EQ(countPEMCerts(ca_pem_ + broken + ca_pem_), 3);
  EXPECT_EQ(appendCAFile(pool, ""), 0);
  EXPECT_EQ(appendCADir(pool, ""), 0);
}

TEST_F(TlsTrustTest, HandshakeNeedsTheExtraAuthority) {
  testing::FakeBackend backend({.tls = true, .cert_file = certs_.server_cert, .key_file = certs_.server_key});
  backend.Reply("GET", "/ping", {200, "pong"});
  http::Request req{.method = "GET", .url = backend.BaseUrl() + "/ping", .timeout = std::chrono::seconds(5)};

  auto before = http::Do(req);
  ASSERT_FALSE(before.ok());  // the test CA is unknown to the system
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
