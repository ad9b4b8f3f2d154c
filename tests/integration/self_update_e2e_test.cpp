// The Linux self-update end to end: a copy of the agent's executable in a scratch folder with
// updater.sh beside it gets an update order over the link, downloads the new executable from a fake
// download server over TLS, and the updater swaps the file and starts the new agent, which answers
// /health and comes back on the link; a new executable that does not stay up is rolled back.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "connector/support/http_client.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::FakeBackend;
using testing::FakeReply;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

bool Running(int pid) { return fs::exists("/proc/" + std::to_string(pid)) && ::kill(pid, 0) == 0; }

// Stops, at the end of a case whatever happened, every process whose executable lies in the
// scratch folder (the agents the updater started).
struct ScratchAgents {
  std::string folder;
  std::vector<int> Pids() const {
    std::vector<int> pids;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::error_code ec;
      const std::string exe = fs::read_symlink(e.path() / "exe", ec).string();
      if (!ec && exe.rfind(folder + "/", 0) == 0) pids.push_back(std::stoi(name));
    }
    return pids;
  }
  ~ScratchAgents() {
    for (int pid : Pids()) {
      ::kill(pid, SIGTERM);
      if (!WaitFor([&] { return !Running(pid); }, 10s)) ::kill(pid, SIGKILL);
    }
  }
};

// The process ID in the last trace line that contains `what` and "(pid N)".
std::optional<int> PidFromTrace(const std::string& trace, const std::string& what) {
  std::optional<int> pid;
  std::regex re(what + R"(.*\(pid ([0-9]+)\))");
  for (std::sregex_iterator it(trace.begin(), trace.end(), re), end; it != end; ++it) pid = std::stoi((*it)[1]);
  return pid;
}

// Lays `scratch` out as an installed agent: a copy of the executable (its path is returned) with
// updater.sh beside it, and a connector identity held in its data folder.
std::string InstallInto(const TempDir& scratch) {
  const std::string exe = scratch.File("brevandor-connector");
  fs::copy_file(AgentProcess::BuiltExecutable(), exe);
  fs::permissions(exe, fs::perms(0755));
  fs::copy_file(std::string(CONNECTOR_SOURCE_DIR) + "/connector/agent/updater.sh", scratch.File("updater.sh"));
  fs::create_directories(scratch.File("data"));
  WriteFile(scratch.File("data/connector_config.json"),
            R"({"connector_id":"connector-g1","connector_token":"bc_tok","group_id":"g1"})");
  return exe;
}

TEST(SelfUpdateEndToEnd, TheUpdaterSwapsTheExecutableOrRollsBack) {
  const std::string original = ReadFile(AgentProcess::BuiltExecutable());
  ASSERT_FALSE(original.empty());
  // What happens to the running agent's file before the order arrives.
  enum class OnDisk { kKept, kReplaced, kRemoved };
  struct Case {
    const char* name;
    std::string payload;
    bool rolled_back;
    OnDisk on_disk = OnDisk::kKept;
  };
  const Case cases[] = {
      {"a new build", original + "\n#new-build\n", false},
      {"a new executable that does not start", "#!/bin/sh\nexit 3\n", true},
      // Renamed over while the agent runs, as an installer does: the update still goes there.
      {"an executable replaced on disk while it runs", original + "\n#new-build\n", false, OnDisk::kReplaced},
      // Nothing could be started again after the stop: the agent refuses and keeps running.
      {"an executable removed while it runs", original + "\n#new-build\n", false, OnDisk::kRemoved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    const std::string exe = InstallInto(scratch);

    TempDir certs_dir;
    auto certs = testing::MakeTestCerts(certs_dir.path());
    ASSERT_TRUE(certs.has_value());
    FakeBackend downloads({.tls = true, .cert_file = certs->server_cert, .key_file = certs->server_key});
    downloads.Reply("GET", "/releases/agent", {200, c.payload, {{"Content-Type", "application/octet-stream"}}});
    FakeBackend backend;
    backend.Reply("GET", "/api/connector/full-config", {200, "{}"});

    const int port = testing::UnusedLoopbackPort();
    AgentProcess agent({scratch.path(),
                        {{"BACKEND_URL", backend.BaseUrl()},
                         {"LOCAL_PORT", std::to_string(port)},
                         {"BREVANDOR_CA_BUNDLE", certs->ca_cert},
                         {"PROGRAMDATA", scratch.File("programdata")},
                         {"CONNECTOR_UPDATE_GRACE", "1"},
                         {"HTTPS_PROXY", std::nullopt},
                         {"https_proxy", std::nullopt}},
                        exe});
    ScratchAgents leftovers{scratch.path()};
    ASSERT_TRUE(backend.WaitForWsConnections(1)) << agent.Log();
    if (c.on_disk == OnDisk::kReplaced) {
      fs::copy_file(AgentProcess::BuiltExecutable(), exe + ".installing");
      fs::permissions(exe + ".installing", fs::perms(0755));
      fs::rename(exe + ".installing", exe);
    } else if (c.on_disk == OnDisk::kRemoved) {
      fs::remove(exe);
    }
    ASSERT_TRUE(backend.WsSend(fmt::format(
        R"({{"type":"update_available","version":"4.4.0","url_linux":"{}/releases/agent","sha256_linux":"{}"}})",
        downloads.BaseUrl(), Sha256Hex(c.payload))));
    ASSERT_TRUE(WaitFor([&] {
      for (const std::string& m : backend.WsMessages())
        if (m.find(R"({"type":"update_ack","version":"4.4.0"})") == 0) return true;
      return false;
    })) << ::testing::PrintToString(backend.WsMessages());

    if (c.on_disk == OnDisk::kRemoved) {
      ASSERT_TRUE(WaitFor([&] {
        for (const std::string& m : backend.WsMessages())
          if (m.find(R"("type":"update_failed")") != std::string::npos) return true;
        return false;
      })) << ::testing::PrintToString(backend.WsMessages());
      bool told = false;
      for (const std::string& m : backend.WsMessages())
        told = told || m.find("falha ao aplicar update: nao foi possivel determinar caminho do executavel") !=
                           std::string::npos;
      EXPECT_TRUE(told) << ::testing::PrintToString(backend.WsMessages());
      EXPECT_FALSE(agent.Wait(3s).has_value()) << agent.Log();  // still running
      for (const auto& e : fs::directory_iterator(scratch.path()))
        EXPECT_EQ(e.path().filename().string().find("connector_update_"), std::string::npos) << e.path();
      continue;
    }

    // The updater stops the running agent, which shuts down in order.
    ASSERT_EQ(agent.Wait(30s), 0) << agent.Log();
    const std::string trace_path = scratch.File("programdata/Brevandor/update-trace.log");
    const std::string done = c.rolled_back ? "rollback concluido" : "atualizacao para 4.4.0 concluida";
    ASSERT_TRUE(WaitFor([&] { return ReadFile(trace_path).find(done) != std::string::npos; }, 60s))
        << ReadFile(trace_path) << agent.Log();
    const std::string trace = ReadFile(trace_path);
    auto pid = PidFromTrace(trace, c.rolled_back ? "agente anterior iniciado" : "concluida");
    ASSERT_TRUE(pid.has_value()) << trace;
    EXPECT_NE(*pid, agent.pid());
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe"), fs::path(exe));

    // The file in place is the new one, or the old one again after a rollback.
    const std::string in_place = ReadFile(exe);
    EXPECT_EQ(in_place.size(), c.rolled_back ? original.size() : c.payload.size());
    EXPECT_TRUE(in_place == (c.rolled_back ? original : c.payload));
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    if (!c.rolled_back) EXPECT_EQ(ReadFile(exe + ".old").size(), original.size());
    // Nothing of the download is left: no temporary file, no placed file.
    for (const auto& e : fs::directory_iterator(scratch.path()))
      EXPECT_EQ(e.path().filename().string().find("connector_update_"), std::string::npos) << e.path();
    EXPECT_FALSE(fs::exists(exe + ".new"));

    // The agent that runs now answers /health and comes back on the link.
    http::Request health;
    health.url = fmt::format("http://127.0.0.1:{}/health", port);
    health.timeout = 2s;
    ASSERT_TRUE(WaitFor([&] {
      auto r = http::Do(health);
      return r.ok() && r->status == 200 && r->body.find(R"("status":"ok")") != std::string::npos;
    }, 30s)) << trace;
    EXPECT_TRUE(backend.WaitForWsConnections(2, 30s));
  }
}

// A stop while the new executable is still being downloaded: the partial download is not left
// behind in the executable's folder (each stop during a download would add another file there).
TEST(SelfUpdateEndToEnd, AStopDuringTheDownloadLeavesNoPartialFile) {
  TempDir scratch;
  const std::string exe = InstallInto(scratch);

  TempDir certs_dir;
  auto certs = testing::MakeTestCerts(certs_dir.path());
  ASSERT_TRUE(certs.has_value());
  // The first piece arrives at once; the rest would come long after the stop.
  FakeBackend downloads({.tls = true, .cert_file = certs->server_cert, .key_file = certs->server_key});
  FakeReply slow{200, "", {{"Content-Type", "application/octet-stream"}}};
  slow.chunks = {std::string(64 << 10, 'x'), "rest"};
  slow.chunk_pause = 60s;
  downloads.Reply("GET", "/releases/agent", slow);
  FakeBackend backend;
  backend.Reply("GET", "/api/connector/full-config", {200, "{}"});

  AgentProcess agent({scratch.path(),
                      {{"BACKEND_URL", backend.BaseUrl()},
                       {"LOCAL_PORT", "0"},
                       {"BREVANDOR_CA_BUNDLE", certs->ca_cert},
                       {"PROGRAMDATA", scratch.File("programdata")},
                       {"HTTPS_PROXY", std::nullopt},
                       {"https_proxy", std::nullopt}},
                      exe});
  ScratchAgents leftovers{scratch.path()};
  ASSERT_TRUE(backend.WaitForWsConnections(1)) << agent.Log();
  ASSERT_TRUE(backend.WsSend(fmt::format(
      R"({{"type":"update_available","version":"4.4.0","url_linux":"{}/releases/agent","sha256_linux":"{}"}})",
      downloads.BaseUrl(), Sha256Hex("anything"))));
  auto partial = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(scratch.path())) {
      const std::string name = e.path().filename().string();
      if (name.find("connector_update_") != std::string::npos || name.ends_with(".new")) found.push_back(name);
    }
    return found;
  };
  // The download has begun: its file holds the first piece.
  ASSERT_TRUE(WaitFor([&] {
    for (const std::string& name : partial())
      if (fs::file_size(scratch.File(name)) > 0) return true;
    return false;
  }, 20s)) << agent.Log();

  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(), 0) << agent.Log();
  EXPECT_EQ(agent.Lines().back(), "🛑 Shutting down...") << agent.Log();
  EXPECT_TRUE(partial().empty()) << ::testing::PrintToString(partial());
  // The executable in place is untouched.
  EXPECT_EQ(ReadFile(exe), ReadFile(AgentProcess::BuiltExecutable()));
}

}  // namespace
}  // namespace connector
