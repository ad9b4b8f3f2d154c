// The self-update against a fake download server over TLS: version rules, the order's checks, the
// download into a private file with its SHA-256, every failure reported with its text and nothing
// left behind, and the Windows scheduled-task step with its command lines recorded by a fake
// runner. The Linux updater itself runs end to end in tests/integration/self_update_e2e_test.cpp.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "connector/core/runtime.hpp"
#include "connector/core/self_update.hpp"
#include "connector/support/http_client.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector::core {
namespace {

namespace fs = std::filesystem;
using connector::testing::FakeBackend;
using connector::testing::FakeReply;
using connector::testing::LogCapture;
using connector::testing::ReadFile;
using connector::testing::ScopedEnv;
using connector::testing::TempDir;
using connector::testing::WriteFile;

// Computes the expected digest straight from OpenSSL, as 64 lower-case hex digits, so the tests do
// not rely on the updater's own hashing.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest sets len to the real digest length, 32 bytes for SHA-256; the buffer is sized for
  // the largest digest OpenSSL supports.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: a byte 0xAB becomes "ab".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Files in `dir` (names only).
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order; sorting lets callers compare the list with a literal
  // one. Subfolders are listed by name but not entered.
  std::sort(out.begin(), out.end());
  return out;
}

// What the agent sent to the backend.
struct Sent {
  // Guards the appends made by the callbacks. The tests read messages without it, after
  // handleUpdateAvailable has returned.
  std::mutex mu;
  std::vector<std::string> messages;  // "ack <version>" / "failed <version>: <error>"
  // The callbacks capture this, so the Sent object must outlive the reporter it hands out.
  UpdateReporter Reporter() {
    UpdateReporter r;
    r.ack = [this](const UpdateAckMessage& m) {
      std::lock_guard lock(mu);
      messages.push_back("ack " + m.Version);
      return true;
    };
    r.failed = [this](const UpdateFailedMessage& m) {
      std::lock_guard lock(mu);
      messages.push_back("failed " + m.Version + ": " + m.Error);
      return true;
    };
    return r;
  }
};

// A platform that records what it was handed.
class RecordingPlatform : public UpdatePlatform {
 public:
  explicit RecordingPlatform(std::string folder) : folder_(std::move(folder)) {}
  // This name appears in the "manifest sem URL/SHA256 para linux" failure and goes with the Linux
  // address and digest of the order.
  std::string Name() const override { return "linux"; }
  // The download is expected directly in this folder, which is why the tests list it for
  // leftovers.
  Result<std::string> TargetFolder() override { return folder_; }
  Result<void> Apply(const std::string& path, const std::string& version) override {
    // Zeroed first, so if stat fails the recorded mode is 0 and the 0600 check fails instead of
    // reading garbage.
    struct stat st {};
    ::stat(path.c_str(), &st);
    applied_path = path;
    // Drops the file type bits and keeps the permission bits: 0100600 becomes 0600.
    applied_mode = st.st_mode & 07777;
    // Read during the call, so the tests can compare the content whatever happens to the file
    // afterwards.
    applied_content = ReadFile(path);
    applied_version = version;
    return Ok();
  }
  // Empty means that Apply never got as far as recording a file; the tests use this to prove that
  // a refused or failed order did not reach the install step.
  std::optional<std::string> applied_path;
  mode_t applied_mode = 0;
  std::string applied_content;
  std::string applied_version;

 private:
  std::string folder_;
};

// Gives each test its own TLS download server, updater folder and trace location. Members are
// built in declaration order and destroyed in reverse, so the server and the environment setting
// are gone before the folders are.
class SelfUpdateTest : public ::testing::Test {
 protected:
  // The certificates must exist before the server starts, and their CA must be known to the HTTP
  // client before an https download can succeed. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    SetTimings(Timings::ForTests());
    // An updater started by an earlier test would otherwise make this one's orders be refused.
    resetSelfUpdateForTests();
    auto certs = testing::MakeTestCerts(certs_dir_.path());
    ASSERT_TRUE(certs.has_value());
    ASSERT_GT(http::AddExtraCaPem(ReadFile(certs->ca_cert)), 0);
    // Built here and not as a plain member because its options need the certificate paths made
    // just above.
    server_.emplace(testing::FakeBackendOptions{.tls = true, .cert_file = certs->server_cert, .key_file = certs->server_key});
    server_->Reply("GET", "/agent", {200, payload_, {{"Content-Type", "application/octet-stream"}}});
  }

  // Builds an order for the Linux platform. An empty path leaves the address empty, and an empty
  // digest is passed on as it is; the tests use both for incomplete manifests. The Windows fields
  // hold values that could not work, so mixing up the two pairs would show as a failure.
  UpdateMessage Order(const std::string& version, const std::string& path, const std::string& digest) {
    UpdateMessage m;
    m.Type = "update_available";
    m.Version = version;
    m.URLLinux = path.empty() ? "" : server_->BaseUrl() + path;
    m.Sha256Linux = digest;
    m.URLWindows = "https://windows.invalid/agent.exe";  // never used by a Linux platform
    m.Sha256Windows = "00";
    return m;
  }

  TempDir certs_dir_;
  TempDir folder_;  // the updater's folder
  // 300,009 bytes: well above the 100,000-byte limit that the size test sets, so the same reply
  // serves there as the oversized download.
  std::string payload_ = std::string(300'000, 'x') + "new agent";
  std::optional<FakeBackend> server_;
  // Declared after folder_ because its value uses that path. The trace log therefore lands below
  // the updater's folder, which is why "programdata" is accepted in the folder listings.
  ScopedEnv trace_{"PROGRAMDATA", folder_.path() + "/programdata"};
};

TEST(CompareVersions, ReadsThreeNumbersFromTheStart) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, so 4.3.16 is below 4.10.0. Missing parts count as 0 and a fourth is
  // ignored. Reading stops at the first thing that is not a number: "v5.0.0" is 0.0.0 and "4..3"
  // is 4.0.0. A number too big for 64 bits must still rank above 1 and not wrap round.
  const Case cases[] = {
      {"4.3.16", "4.3.16", 0},  {"4.3.16", "4.3.15", 1},       {"4.3.16", "4.10.0", -1},
      {"4.3", "4.3.0", 0},      {"4.3.16-beta", "4.3.16", 0},  {"v5.0.0", "0.0.0", 0},
      {"4.3.16", "v9", 1},      {"", "0", 0},                  {"4.3.16.9", "4.3.16", 0},
      {"4..3", "4.0.0", 0},     {"99999999999999999999999", "1", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareVersionsConnector(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign; equal versions stay at 0 both ways.
    EXPECT_EQ(compareVersionsConnector(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST_F(SelfUpdateTest, OrdersThatEndBeforeOrAfterTheDownload) {
  const std::string good = Sha256Hex(payload_);
  server_->Reply("GET", "/missing", {404, "no such file"});
  server_->Reply("GET", "/cut", {200, payload_, {}, {}, false, 1000});
  server_->Reply("GET", "/other", {200, "something else"});
  // The order's own address is https here, so the refusal has to come from checking the redirect
  // target as well.
  server_->Reply("GET", "/to-http", {302, "", {{"Location", "http://127.0.0.1:1/agent"}}});
  const std::string plain = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/agent";
  struct Case {
    const char* name;
    UpdateMessage order;
    std::vector<std::string> want;  // messages; a trailing "*" matches any rest
    const char* log = nullptr;
  };
  // Takes the order by value and swaps just the Linux address, leaving version and digest as they
  // were.
  auto with_url = [&](UpdateMessage m, std::string url) {
    m.URLLinux = std::move(url);
    return m;
  };
  // The expected messages fix the order of the checks. An equal version ends silently, with the
  // suffix of 4.3.16-beta ignored. A missing address or digest and a malformed version fail before
  // the ack. The https rule, the transfer and the digest are checked after it, so those cases
  // report both ack and failure.
  const std::vector<Case> cases = {
      {"same version", Order(ConnectorVersion, "/agent", good), {}, "Auto-update: ignorando — ja estou na versao 4.3.16"},
      {"same version with a suffix", Order("4.3.16-beta", "/agent", good), {}},
      {"no digest", Order("4.4.0", "/agent", ""), {"failed 4.4.0: manifest sem URL/SHA256 para linux"}},
      {"no address", Order("4.4.0", "", good), {"failed 4.4.0: manifest sem URL/SHA256 para linux"}},
      {"version that could reach a command line", Order("4.4.0\" & calc", "/agent", good),
       {"failed 4.4.0\" & calc: versao alvo invalida: \"4.4.0\\\" & calc\""}},
      {"plain http", with_url(Order("4.4.0", "/agent", good), plain),
       {"ack 4.4.0", "failed 4.4.0: download falhou: apenas https e aceito: " + plain}},
      {"redirect to plain http", Order("4.4.0", "/to-http", good), {"ack 4.4.0", "failed 4.4.0: download falhou: *"}},
      {"404", Order("4.4.0", "/missing", good), {"ack 4.4.0", "failed 4.4.0: download falhou: HTTP 404"}},
      {"digest mismatch", Order("4.4.0", "/other", good),
       {"ack 4.4.0", "failed 4.4.0: sha256 mismatch: esperado " + good + ", obtido " + Sha256Hex("something else")}},
      {"truncated download", Order("4.4.0", "/cut", good), {"ack 4.4.0", "failed 4.4.0: falha ao gravar download: *"}},
      {"unreachable server", with_url(Order("4.4.0", "/agent", good), "https://127.0.0.1:1/agent"),
       {"ack 4.4.0", "failed 4.4.0: download falhou: *"}},
  };
  // The state is not reset between cases: none of them starts an updater, so the next order is
  // still accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Sent sent;
    RecordingPlatform platform(folder_.path());
    handleUpdateAvailable(c.order, platform, sent.Reporter());
    // Must be an ASSERT, because the loop below indexes messages by the positions in want.
    ASSERT_EQ(sent.messages.size(), c.want.size()) << ::testing::PrintToString(sent.messages);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const std::string& want = c.want[i];
      // Drops the star and compares the part before it, for failures whose ending is not pinned
      // down here. A message shorter than the prefix simply compares unequal.
      if (!want.empty() && want.back() == '*') {
        EXPECT_EQ(sent.messages[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << sent.messages[i];
      } else {
        EXPECT_EQ(sent.messages[i], want);
      }
    }
    EXPECT_FALSE(platform.applied_path.has_value());
    // Nothing is left in the updater's folder but the trace log's folder.
    for (const std::string& f : Files(folder_.path())) EXPECT_EQ(f, "programdata");
    if (c.log != nullptr) EXPECT_TRUE(logs.Contains(c.log));
  }
}

TEST_F(SelfUpdateTest, AVerifiedDownloadIsAPrivateFileInTheUpdatersFolder) {
  struct Case {
    const char* name;
    std::string version;
    std::string digest;
    bool downgrade;
  };
  // A lower version is logged as a downgrade but still installed. "beta" has no leading number,
  // reads as 0.0.0 and so ranks below 4.3.16. The upper-case digest shows that the comparison
  // ignores letter case.
  const Case cases[] = {
      {"upgrade, lower-case digest", "4.4.0", Sha256Hex(payload_), false},
      {"downgrade, upper-case digest", "4.3.15", Upper(Sha256Hex(payload_)), true},
      {"a version that reads as 0.0.0 is a downgrade", "beta", Sha256Hex(payload_), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetSelfUpdateForTests();  // each case is a fresh agent
    LogCapture logs;
    Sent sent;
    RecordingPlatform platform(folder_.path());
    handleUpdateAvailable(Order(c.version, "/agent", c.digest), platform, sent.Reporter());
    EXPECT_EQ(sent.messages, std::vector<std::string>{"ack " + c.version});
    ASSERT_TRUE(platform.applied_path.has_value());
    EXPECT_EQ(fs::path(*platform.applied_path).parent_path(), fs::path(folder_.path()));
    EXPECT_EQ(platform.applied_mode, 0600u);
    EXPECT_EQ(platform.applied_content, payload_);
    EXPECT_EQ(platform.applied_version, c.version);
    // Compares both ways: the downgrade line must also be absent for the upgrade.
    EXPECT_EQ(logs.Contains("Auto-update: DOWNGRADE solicitado — atual 4.3.16 -> alvo " + c.version), c.downgrade);
    EXPECT_TRUE(logs.Contains("Auto-update: SHA256 validado com sucesso"));
    // RecordingPlatform leaves the verified file in place, so the test clears it before the next
    // case.
    fs::remove(*platform.applied_path);
  }
  const std::string trace = ReadFile(folder_.path() + "/programdata/Brevandor/update-trace.log");
  // The search begins at the closing bracket, so whatever precedes it on the line does not matter.
  // The trace holds the lines of all the cases, because it is read once after the loop.
  EXPECT_NE(trace.find("] sha256 ok: " + Sha256Hex(payload_)), std::string::npos) << trace;
}

// A download server that sends more than any executable can be (announced or streamed without a
// length) fills no disk: the download stops at the limit, the order fails with a clear text and
// the partial file is removed. A file of exactly the limit is still installed.
TEST_F(SelfUpdateTest, ADownloadOverTheSizeLimitStopsAndLeavesNothing) {
  constexpr std::size_t kLimit = 100'000;
  // Starts from the test timings and changes one field. SetUp installs the defaults again, so the
  // small limit does not carry over to later tests in this fixture.
  Timings t = Timings::ForTests();
  t.update_download_max_bytes = kLimit;
  SetTimings(t);
  const std::string at_limit(kLimit, 'y');
  server_->Reply("GET", "/at-limit", {200, at_limit, {{"Content-Type", "application/octet-stream"}}});
  FakeReply endless{200};
  // Six chunks make 98,304 bytes and the seventh reaches 114,688, so the limit is crossed in the
  // middle of the stream, with no announced length to warn of it.
  endless.chunks.assign(50, std::string(16'384, 'z'));  // 800 KB without a length
  server_->Reply("GET", "/streamed", endless);
  const std::string too_large = "failed 4.4.0: download falhou: arquivo maior que o limite de 100000 bytes";
  struct Case {
    const char* name;
    const char* path;
    std::string digest;
    std::vector<std::string> want;
  };
  // The digests match the complete bodies, so the oversized cases can fail on size alone. The
  // successful case has to stay last: it counts as a started updater, and without a reset in the
  // loop any order after it would be refused.
  const std::vector<Case> cases = {
      {"announced length over the limit", "/agent", Sha256Hex(payload_), {"ack 4.4.0", too_large}},
      {"streamed without a length", "/streamed", Sha256Hex(std::string(50 * 16'384, 'z')), {"ack 4.4.0", too_large}},
      {"exactly the limit", "/at-limit", Sha256Hex(at_limit), {"ack 4.4.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sent sent;
    RecordingPlatform platform(folder_.path());
    handleUpdateAvailable(Order("4.4.0", c.path, c.digest), platform, sent.Reporter());
    EXPECT_EQ(sent.messages, c.want);
    // A lone ack marks the successful case.
    if (c.want.size() == 1) {
      ASSERT_TRUE(platform.applied_path.has_value());
      EXPECT_EQ(platform.applied_content, at_limit);
      fs::remove(*platform.applied_path);
    } else {
      EXPECT_FALSE(platform.applied_path.has_value());
    }
    for (const std::string& f : Files(folder_.path())) EXPECT_EQ(f, "programdata");
  }
}

// A platform whose step fails, or runs something while it places the file.
class ScriptedPlatform : public RecordingPlatform {
 public:
  using RecordingPlatform::RecordingPlatform;
  // The hook runs while the order is still in progress. A scripted failure returns before the base
  // class records anything, so applied_path stays empty.
  Result<void> Apply(const std::string& path, const std::string& version) override {
    if (during_apply) during_apply();
    if (fail) return Error::Make(Errc::kGeneric, "sem permissao");
    return RecordingPlatform::Apply(path, version);
  }
  bool fail = false;
  std::function<void()> during_apply;
};

// Once an updater has been started the agent is about to be replaced: a further order (a repeat
// of the same one, or another version) must not download again and start a second updater that
// races the first over the executable. An order while one runs is refused alike; a failed one
// leaves the way open.
TEST_F(SelfUpdateTest, NoSecondUpdaterWhileOneRunsOrAfterOneWasStarted) {
  const std::string good = Sha256Hex(payload_);
  const std::string refused = "outra atualizacao ja esta em andamento";
  {
    SCOPED_TRACE("a failed step leaves the way open");
    Sent sent;
    ScriptedPlatform failing(folder_.path());
    // The download itself succeeds and just the platform's step fails, so the next block shows
    // that such a failure does not block a new order.
    failing.fail = true;
    handleUpdateAvailable(Order("4.4.0", "/agent", good), failing, sent.Reporter());
    EXPECT_EQ(sent.messages,
              (std::vector<std::string>{"ack 4.4.0", "failed 4.4.0: falha ao aplicar update: sem permissao"}));
  }
  {
    SCOPED_TRACE("an order while one runs");
    Sent sent;
    Sent second;
    RecordingPlatform other(folder_.path());
    ScriptedPlatform platform(folder_.path());
    // Sends the second order from another thread while the first is inside Apply. The join means
    // that the refusal must come back at once: if the second order waited for the first to finish,
    // both would hang.
    platform.during_apply = [&] {
      std::thread t([&] { handleUpdateAvailable(Order("4.5.0", "/agent", good), other, second.Reporter()); });
      t.join();
    };
    handleUpdateAvailable(Order("4.4.0", "/agent", good), platform, sent.Reporter());
    EXPECT_EQ(sent.messages, std::vector<std::string>{"ack 4.4.0"});
    // A refusal while another update runs is reported without an ack, and nothing is downloaded
    // for it.
    EXPECT_EQ(second.messages, std::vector<std::string>{"failed 4.5.0: " + refused});
    EXPECT_FALSE(other.applied_path.has_value());
    ASSERT_TRUE(platform.applied_path.has_value());
    fs::remove(*platform.applied_path);
  }
  // Relies on the block above having started 4.4.0, so there must be no reset in between. The
  // repeated version and the different one get the same refusal.
  for (const char* version : {"4.4.0", "4.5.0"}) {
    SCOPED_TRACE(std::string("an order after the updater was started: ") + version);
    LogCapture logs;
    Sent sent;
    RecordingPlatform platform(folder_.path());
    handleUpdateAvailable(Order(version, "/agent", good), platform, sent.Reporter());
    EXPECT_EQ(sent.messages, std::vector<std::string>{"failed " + std::string(version) + ": " + refused});
    EXPECT_FALSE(platform.applied_path.has_value());
    // The log line names two versions: the one just ordered and the 4.4.0 already started.
    EXPECT_TRUE(logs.Contains(std::string("Auto-update: ordem para ") + version +
                              " recusada — atualizacao para 4.4.0 ja iniciada, aguardando swap+restart"))
        << ::testing::PrintToString(logs.Lines());
    for (const std::string& f : Files(folder_.path())) EXPECT_EQ(f, "programdata");
  }
  EXPECT_EQ(server_->Requests("GET", "/agent").size(), 2u);  // the failed order's and the started one's
}

TEST_F(SelfUpdateTest, APasswordInTheDownloadAddressStaysOutOfLogsAndTrace) {
  const std::string secret = "s3cr3t-pw";
  // Inserts the user and password three characters past the start of "://", which is directly
  // before the host.
  auto with_password = [&](std::string url) { return url.insert(url.find("://") + 3, "updates:" + secret + "@"); };
  const std::string https_url = with_password(server_->BaseUrl() + "/agent");
  const std::string http_url = with_password("http://127.0.0.1:" + std::to_string(server_->Port()) + "/agent");
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> want;
  };
  // Covers the address in the download log line and in the failure text sent to the backend; the
  // second case expects the masked form there as well.
  const std::vector<Case> cases = {
      {"downloaded and verified", https_url, {"ack 4.4.0"}},
      {"refused for plain http", http_url,
       {"ack 4.4.0", "failed 4.4.0: download falhou: apenas https e aceito: " + http::MaskUrlPassword(http_url)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetSelfUpdateForTests();  // each case is a fresh agent
    LogCapture logs;
    Sent sent;
    RecordingPlatform platform(folder_.path());
    UpdateMessage m = Order("4.4.0", "/agent", Sha256Hex(payload_));
    m.URLLinux = c.url;
    handleUpdateAvailable(m, platform, sent.Reporter());
    EXPECT_EQ(sent.messages, c.want);
    // Without this check the next one could pass merely because the address was never logged.
    EXPECT_TRUE(logs.Contains("Auto-update: baixando " + http::MaskUrlPassword(c.url))) << ::testing::PrintToString(logs.Lines());
    EXPECT_TRUE(logs.Matching(secret).empty()) << ::testing::PrintToString(logs.Matching(secret));
    const std::string trace = ReadFile(folder_.path() + "/programdata/Brevandor/update-trace.log");
    EXPECT_EQ(trace.find(secret), std::string::npos) << trace;
    // Just the verified download reaches Apply; the plain http order leaves nothing to remove.
    if (platform.applied_path) fs::remove(*platform.applied_path);
  }
}

TEST_F(SelfUpdateTest, LinuxStepNeedsAnUpdaterBesideTheExecutable) {
  const std::string exe = folder_.path() + "/brevandor-connector";
  // Stands in for the installed agent. Its content is checked at the end, since a missing updater
  // must leave the executable untouched.
  WriteFile(exe, "old");
  auto platform = makeLinuxUpdatePlatform(exe);
  Sent sent;
  handleUpdateAvailable(Order("4.4.0", "/agent", Sha256Hex(payload_)), *platform, sent.Reporter());
  EXPECT_EQ(sent.messages, (std::vector<std::string>{"ack 4.4.0", "failed 4.4.0: falha ao aplicar update: updater.sh "
                                                                   "ausente em " + folder_.path() +
                                                                   " — atualizacao manual necessaria nesta instalacao"}));
  // The download was complete and verified before the step failed, so this listing also proves
  // that the downloaded file was removed again.
  EXPECT_EQ(Files(folder_.path()), (std::vector<std::string>{"brevandor-connector", "programdata"}));
  EXPECT_EQ(ReadFile(exe), "old");
}

// The Windows step with a runner that records the scheduler's command lines.
struct FakeScheduler {
  // One argument list per call, in order, so a test can check both the command lines and their
  // sequence.
  std::vector<std::vector<std::string>> calls;
  int fail_at = -1;  // index of the call that fails with exit status 1
  CommandRunner Runner() {
    return [this](const std::vector<std::string>& argv) -> Result<CommandResult> {
      calls.push_back(argv);
      CommandResult r;
      // The call has already been recorded, so size minus 1 is its index. The cast to int keeps
      // the -1 default from matching a call.
      if (static_cast<int>(calls.size()) - 1 == fail_at) {
        r.exit_code = 1;
        // The leading spaces and the line ending are there to be trimmed: the expected failure
        // texts quote just "ERRO: Acesso negado."
        r.output = "  ERRO: Acesso negado.\r\n";
      } else {
        r.output = "SUCESSO\r\n";
      }
      return r;
    };
  }
};

TEST_F(SelfUpdateTest, WindowsStepSchedulesTheBatchOnceAsTheSystemAccount) {
  const fs::path dir(folder_.path());
  WriteFile((dir / "connector.exe").string(), "old");
  WriteFile((dir / "updater.bat").string(), "@echo off");
  const std::string new_file = (dir / "connector.exe.new").string();
  // With /S, cmd strips the outermost pair of quotes after /C and keeps the rest. What remains is
  // the batch file, the new file and the version, each in its own quotes, so a path with spaces
  // stays one argument.
  const std::string command = "cmd.exe /S /C \"\"" + (dir / "updater.bat").string() + "\" \"" + new_file + "\" \"4.4.0\"\"";
  // 09:58 local time: the task starts at 10:00.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 17;
  tm.tm_hour = 9;
  tm.tm_min = 58;
  // Lets mktime work out whether daylight saving applies, so that the result is 09:58 local time
  // in whatever zone the test runs.
  tm.tm_isdst = -1;
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  const std::vector<std::string> del = {"schtasks", "/Delete", "/F", "/TN", "BrevandorConnectorUpdater"};
  // A ONCE schedule has to name a start time, two minutes ahead of the fixed clock here, but the
  // /Run that follows starts the task without waiting for it.
  const std::vector<std::string> create = {"schtasks", "/Create", "/F",      "/TN", "BrevandorConnectorUpdater",
                                           "/SC",      "ONCE",    "/ST",     "10:00", "/TR", command, "/RU", "SYSTEM",
                                           "/RL",      "HIGHEST"};
  const std::vector<std::string> run = {"schtasks", "/Run", "/TN", "BrevandorConnectorUpdater"};
  struct Case {
    const char* name;
    int fail_at;
    std::vector<std::vector<std::string>> calls;
    std::string failure;  // empty: success
  };
  // Index 1 is the creation and index 2 the start. A refused creation leaves no task to clean up.
  // After a refused start the task is deleted again, or it would still fire at its scheduled time.
  const std::vector<Case> cases = {
      {"scheduled and started", -1, {del, create, run}, ""},
      {"creation refused", 1, {del, create},
       "falha ao aplicar update: falha ao criar scheduled task: exit status 1 (saida: ERRO: Acesso negado.)"},
      {"start refused", 2, {del, create, run, del},
       "falha ao aplicar update: falha ao disparar scheduled task: exit status 1 (saida: ERRO: Acesso negado.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetSelfUpdateForTests();  // each case is a fresh agent
    FakeScheduler scheduler;
    scheduler.fail_at = c.fail_at;
    // Leaves the Linux address and digest empty, so a successful order proves that the Windows
    // pair was used.
    UpdateMessage m = Order("4.4.0", "", "");
    m.URLWindows = server_->BaseUrl() + "/agent";
    m.Sha256Windows = Sha256Hex(payload_);
    m.URLLinux.clear();
    Sent sent;
    // The fixed clock is what makes the /ST argument predictable.
    auto platform = makeWindowsUpdatePlatform((dir / "connector.exe").string(), scheduler.Runner(), [at] { return at; });
    handleUpdateAvailable(m, *platform, sent.Reporter());
    EXPECT_EQ(scheduler.calls, c.calls);
    if (c.failure.empty()) {
      EXPECT_EQ(sent.messages, std::vector<std::string>{"ack 4.4.0"});
      // The step places the new file beside the executable and leaves the swap to the batch file.
      EXPECT_EQ(ReadFile(new_file), payload_);
      fs::remove(new_file);
    } else {
      EXPECT_EQ(sent.messages, (std::vector<std::string>{"ack 4.4.0", "failed 4.4.0: " + c.failure}));
    }
    // One listing fits all three cases: the test has just removed the new file after a success,
    // and after a failure the updater must have done so itself.
    EXPECT_EQ(Files(folder_.path()), (std::vector<std::string>{"connector.exe", "programdata", "updater.bat"}));
  }
  const std::string trace = ReadFile(folder_.path() + "/programdata/Brevandor/update-trace.log");
  EXPECT_NE(trace.find("] agendando task: " + command + "\n"), std::string::npos) << trace;
  // The runner's output ended in a carriage return and line feed, so this match also shows that it
  // was trimmed before being written.
  EXPECT_NE(trace.find("] schtasks /Create: SUCESSO\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("] scheduled task BrevandorConnectorUpdater disparada — aguardando swap+restart pelo updater.bat\n"),
            std::string::npos);
}

TEST_F(SelfUpdateTest, WindowsStepNeedsAnUpdaterBesideTheExecutable) {
  // A folder apart from the trace log's, so that it can be required to be completely empty
  // afterwards.
  TempDir exe_dir;
  FakeScheduler scheduler;
  UpdateMessage m = Order("4.4.0", "", "");
  m.URLWindows = server_->BaseUrl() + "/agent";
  m.Sha256Windows = Sha256Hex(payload_);
  Sent sent;
  auto platform = makeWindowsUpdatePlatform(exe_dir.File("connector.exe"), scheduler.Runner());
  handleUpdateAvailable(m, *platform, sent.Reporter());
  EXPECT_EQ(sent.messages, (std::vector<std::string>{"ack 4.4.0", "failed 4.4.0: falha ao aplicar update: updater.bat "
                                                                   "ausente em " + exe_dir.path() +
                                                                   " — atualizacao manual necessaria nesta instalacao"}));
  // The updater is looked for before anything is scheduled, so not even the initial delete is
  // issued.
  EXPECT_TRUE(scheduler.calls.empty());
  EXPECT_TRUE(fs::is_empty(exe_dir.path()));
}

TEST(UpdateTrace, GoesUnderBrevandorInProgramDataOrTheWorkingDirectory) {
  {
    ScopedEnv pd("PROGRAMDATA", "/srv/data");
    EXPECT_EQ(updateTracePath(), "/srv/data/Brevandor/update-trace.log");
  }
  // An empty value must give a path relative to the working directory, not one that starts at the
  // root.
  ScopedEnv pd("PROGRAMDATA", "");
  EXPECT_EQ(updateTracePath(), "Brevandor/update-trace.log");
}

}  // namespace
}  // namespace connector::core
