#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connector/core/config.hpp"
#include "tests/support/test_env.hpp"

// The save flushes through fsync. This binary's own fsync lets a test make the flush fail the way
// a full disk or a failing device does, and records what was flushed; otherwise it does what the
// system's does.
namespace {
std::atomic<int> g_fsync_error{0};
std::atomic<int> g_fsync_dir_error{0};  // the same for folders only
std::mutex g_synced_mu;
// "file <path>" or "dir <path>: <its entries, sorted>" for each flush, in order.
std::vector<std::string> g_synced;
}  // namespace

extern "C" int fsync(int fd) {
  if (const int err = g_fsync_error.load(); err != 0) {
    errno = err;
    return -1;
  }
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (const int err = g_fsync_dir_error.load(); err != 0 && std::filesystem::is_directory(path, ec)) {
    errno = err;
    return -1;
  }
  if (!ec) {
    std::string what = (std::filesystem::is_directory(path, ec) ? "dir " : "file ") + path.string();
    if (std::filesystem::is_directory(path, ec)) {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      what += ":";
      for (const auto& n : names) what += " " + n;
    }
    std::lock_guard lock(g_synced_mu);
    g_synced.push_back(std::move(what));
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace connector::core {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setIdentityFilePath(dir_.File("data/connector_config.json"));
    resetIdentityForTests();
  }
  void TearDown() override { resetIdentityForTests(); }
  std::string path() const { return dir_.File("data/connector_config.json"); }
  TempDir dir_;
};

TEST(IdentityEncoding, FileBytes) {
  struct Case {
    const char* name;
    ConnectorConfig record;
    const char* bytes;
  };
  const Case cases[] = {
      {"everything",
       {"connector-g1", "jwt", "bc_tok", "tid", "g1", "Grupo", "Loja", "cli"},
       "{\n  \"connector_id\": \"connector-g1\",\n  \"auth_token\": \"jwt\",\n  \"connector_token\": \"bc_tok\",\n"
       "  \"token_id\": \"tid\",\n  \"group_id\": \"g1\",\n  \"group_name\": \"Grupo\",\n"
       "  \"connector_name\": \"Loja\",\n  \"client_id\": \"cli\"\n}"},
      {"session_only",
       {"connector-g1", "jwt", "", "", "g1", "Grupo", "", ""},
       "{\n  \"connector_id\": \"connector-g1\",\n  \"auth_token\": \"jwt\",\n  \"group_id\": \"g1\",\n"
       "  \"group_name\": \"Grupo\"\n}"},
      {"cleared",
       {},
       "{\n  \"connector_id\": \"\",\n  \"auth_token\": \"\",\n  \"group_id\": \"\",\n  \"group_name\": \"\"\n}"},
      {"escapes_like_go",
       {"c", "a<b>&\"\\\n", "", "", "", "Jo\xc3\xa3o", "", ""},
       "{\n  \"connector_id\": \"c\",\n  \"auth_token\": \"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\",\n"
       "  \"group_id\": \"\",\n  \"group_name\": \"Jo\xc3\xa3o\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeIdentity(c.record), c.bytes);
    ConnectorConfig back;
    ASSERT_TRUE(DecodeIdentity(c.bytes, back).ok());
    EXPECT_EQ(EncodeIdentity(back), c.bytes);
  }
}

TEST(IdentityDecoding, PresentKeysReplaceAbsentKeep) {
  ConnectorConfig c{"connector-old", "jwt-old", "", "", "g-old", "Old", "", ""};
  ASSERT_TRUE(DecodeIdentity(R"({"auth_token":"jwt-new","unknown":5,"group_name":null,"Group_ID":"g2"})", c).ok());
  EXPECT_EQ(c.AuthToken, "jwt-new");
  EXPECT_EQ(c.GroupID, "g2");        // keys match regardless of case, as the file's writer expects
  EXPECT_EQ(c.GroupName, "Old");     // null leaves the field
  EXPECT_EQ(c.ConnectorID, "connector-old");
}

TEST(IdentityDecoding, WrongTypeFailsAndChangesNothing) {
  ConnectorConfig c{"connector-old", "jwt-old", "", "", "g-old", "Old", "", ""};
  auto r = DecodeIdentity(R"({"auth_token":"new","group_id":42})", c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "json: cannot unmarshal number into Go struct field ConnectorConfig.group_id of type string");
  EXPECT_EQ(c.AuthToken, "jwt-old");
}

TEST_F(IdentityTest, MissingFileIsNoError) {
  EXPECT_TRUE(loadConnectorConfig().ok());
  EXPECT_FALSE(isConfigured());
}

TEST_F(IdentityTest, UndecodableFileIsReportedAndLeftInPlace) {
  std::filesystem::create_directories(dir_.File("data"));
  WriteFile(path(), "{\"auth_token\": ");
  auto r = loadConnectorConfig();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(ReadFile(path()), "{\"auth_token\": ");
}

TEST_F(IdentityTest, SaveCreatesPrivateFileInFolder) {
  setAuthInfo("jwt", "g1", "Grupo");
  ASSERT_TRUE(saveConnectorConfig().ok());
  struct stat file_st {}, dir_st {};
  ASSERT_EQ(::stat(path().c_str(), &file_st), 0);
  ASSERT_EQ(::stat(dir_.File("data").c_str(), &dir_st), 0);
  EXPECT_EQ(file_st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_st.st_mode & 0777, 0755u);
  EXPECT_EQ(ReadFile(path()),
            "{\n  \"connector_id\": \"connector-g1\",\n  \"auth_token\": \"jwt\",\n  \"group_id\": \"g1\",\n"
            "  \"group_name\": \"Grupo\"\n}");
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_.File("data"))) ++entries;
  EXPECT_EQ(entries, 1);

  resetIdentityForTests();
  ASSERT_TRUE(loadConnectorConfig().ok());
  EXPECT_EQ(getAuthToken(), "jwt");
  EXPECT_TRUE(isConfigured());
}

// The rename that puts a saved file in place is itself flushed: the folder is synced after it, so a
// power loss right after a save (a sign-out, a new token) cannot bring back the file of before.
TEST_F(IdentityTest, SaveFlushesTheFolderAfterTheRename) {
  for (int round = 0; round < 2; ++round) {  // the save that makes the folder and a later one
    SCOPED_TRACE(round);
    setAuthInfo("jwt-" + std::to_string(round), "g1", "Grupo");
    {
      std::lock_guard lock(g_synced_mu);
      g_synced.clear();
    }
    ASSERT_TRUE(saveConnectorConfig().ok());
    std::lock_guard lock(g_synced_mu);
    ASSERT_EQ(g_synced.size(), 2u) << ::testing::PrintToString(g_synced);
    EXPECT_EQ(g_synced[0].rfind("file " + dir_.File("data/.connector_config.json."), 0), 0u) << g_synced[0];
    EXPECT_EQ(g_synced[1], "dir " + dir_.File("data") + ": connector_config.json");
  }
  // A folder that cannot be flushed is a failed save, not a success.
  setAuthInfo("jwt-2", "g1", "Grupo");
  g_fsync_dir_error = EIO;
  auto r = saveConnectorConfig();
  g_fsync_dir_error = 0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "sync " + dir_.File("data") + ": Input/output error");
}

// A save cut short by a crash leaves its temporary file, a copy of the credentials of that time.
// The next save removes such leftovers: only files of exactly the save's own naming that it could
// have made (a regular file of ours with mode 0600); anything else beside the file stays.
TEST_F(IdentityTest, SaveRemovesTheLeftoversOfACutShortSave) {
  namespace fs = std::filesystem;
  const fs::path data = dir_.File("data");
  fs::create_directories(data);
  auto make = [&](const std::string& name, mode_t mode) {
    WriteFile((data / name).string(), R"({"auth_token": "jwt-stale"})");
    ASSERT_EQ(::chmod((data / name).c_str(), mode), 0);
  };
  make(".connector_config.json.Ab9XyZ", 0600);  // a leftover
  make(".connector_config.json.000000", 0600);  // a leftover
  const std::vector<std::string> kept = {
      ".connector_config.json.Ab9Xy",    // not six characters
      ".connector_config.json.Ab9XyZ7",  // nor seven
      ".connector_config.json.Ab-XyZ",   // not of mkstemp's letters
      "connector_config.json.Ab9XyZ",    // no leading dot
      ".other_config.json.Ab9XyZ",       // another file's
      ".connector_config.json.Mode44",   // not private: not made by the save
      ".connector_config.json.Folder",   // a folder
      ".connector_config.json.Linked",   // a link to a file elsewhere
      "notes.txt",
  };
  for (const auto& name : kept) {
    if (name == ".connector_config.json.Folder") {
      fs::create_directories(data / name);
    } else if (name == ".connector_config.json.Linked") {
      WriteFile(dir_.File("elsewhere"), "keep");
      ASSERT_EQ(::chmod(dir_.File("elsewhere").c_str(), 0600), 0);
      fs::create_symlink(dir_.File("elsewhere"), data / name);
    } else {
      make(name, name == ".connector_config.json.Mode44" ? 0644 : 0600);
    }
  }
  setAuthInfo("jwt", "g1", "Grupo");
  ASSERT_TRUE(saveConnectorConfig().ok());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data)) names.push_back(e.path().filename().string());
  std::vector<std::string> want = kept;
  want.push_back("connector_config.json");
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  EXPECT_EQ(ReadFile(dir_.File("elsewhere")), "keep");
  EXPECT_NE(ReadFile(path()).find("\"jwt\""), std::string::npos);
}

TEST_F(IdentityTest, SaveKeepsTheModeOfAnExistingFolder) {
  std::filesystem::create_directories(dir_.File("data"));
  ASSERT_EQ(::chmod(dir_.File("data").c_str(), 0700), 0);
  setAuthInfo("jwt", "g1", "Grupo");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(saveConnectorConfig().ok());
  struct stat dir_st {};
  ASSERT_EQ(::stat(dir_.File("data").c_str(), &dir_st), 0);
  EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
}

// What sits at the identity path is read only when it is a regular file of sane size; anything
// else is refused at once (never waited on, never read without end) and the record stays.
TEST_F(IdentityTest, OnlyARegularFileOfSaneSizeIsRead) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* error;  // part of the error; empty: loads fine
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"link_to_dev_zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"folder", [](const std::string& p) { std::filesystem::create_directories(p); }, "not a regular file"},
      {"too_large", [](const std::string& p) { WriteFile(p, std::string(kMaxIdentityFileBytes + 1, ' ')); },
       "larger than"},
      {"padded_but_within_the_cap",
       [](const std::string& p) { WriteFile(p, R"({"auth_token":"big"})" + std::string(kMaxIdentityFileBytes - 64, ' ')); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.File("data"));
    std::filesystem::create_directories(dir_.File("data"));
    c.make(path());
    resetIdentityForTests({"connector-g", "kept", "", "", "g", "G", "", ""});
    auto r = loadConnectorConfig();
    if (*c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
      EXPECT_EQ(getAuthToken(), "kept");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(getAuthToken(), "big");
    }
  }
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A save whose data cannot be flushed reports why, keeps the file as it was, leaves no temporary
// file and no open descriptor behind: an agent on a full disk retries its saves for days.
TEST_F(IdentityTest, SaveThatCannotFlushKeepsTheFileAndLeaksNothing) {
  setAuthInfo("jwt-old", "g1", "Grupo");
  ASSERT_TRUE(saveConnectorConfig().ok());
  const std::string before = ReadFile(path());
  setAuthInfo("jwt-new", "g1", "Grupo");
  const int open_before = openDescriptors();
  g_fsync_error = ENOSPC;
  for (int i = 0; i < 20; ++i) {
    auto r = saveConnectorConfig();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("No space left on device"), std::string::npos) << r.error().Text();
  }
  g_fsync_error = 0;
  EXPECT_EQ(openDescriptors(), open_before);
  EXPECT_EQ(ReadFile(path()), before);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_.File("data"))) ++entries;
  EXPECT_EQ(entries, 1);
  ASSERT_TRUE(saveConnectorConfig().ok());
  EXPECT_NE(ReadFile(path()).find("jwt-new"), std::string::npos);
}

TEST_F(IdentityTest, SaveFailsWhenFolderCannotBeMade) {
  WriteFile(dir_.File("data"), "a file where the folder should be");
  setAuthInfo("jwt", "g1", "G");
  EXPECT_FALSE(saveConnectorConfig().ok());
}

TEST_F(IdentityTest, Setters) {
  struct Case {
    const char* name;
    std::function<void()> act;
    ConnectorConfig want;
    bool configured;
    const char* effective;
  };
  const ConnectorConfig start{"connector-old", "", "", "", "", "", "Nome antigo", ""};
  const Case cases[] = {
      {"login_with_group", [] { setAuthInfo("jwt", "g1", "G1"); },
       {"connector-g1", "jwt", "", "", "g1", "G1", "Nome antigo", ""}, true, "jwt"},
      {"login_without_group_keeps_connector_id", [] { setAuthInfo("jwt", "", ""); },
       {"connector-old", "jwt", "", "", "", "", "Nome antigo", ""}, false, "jwt"},
      {"connector_token_empty_group", [] { setConnectorTokenInfo("bc_x", "t1", "", "", "c1", ""); },
       {"connector-", "", "bc_x", "t1", "", "", "Nome antigo", "c1"}, true, "bc_x"},
      {"connector_token_with_name", [] { setConnectorTokenInfo("bc_x", "t1", "g2", "G2", "c1", "Loja"); },
       {"connector-g2", "", "bc_x", "t1", "g2", "G2", "Loja", "c1"}, true, "bc_x"},
      {"connector_token_wins_over_session",
       [] {
         setConnectorTokenInfo("bc_x", "t1", "g2", "G2", "c1", "");
         setAuthInfo("jwt", "g3", "G3");
       },
       {"connector-g3", "jwt", "bc_x", "t1", "g3", "G3", "Nome antigo", "c1"}, true, "bc_x"},
      {"clear_session_keeps_group",
       [] {
         setAuthInfo("jwt", "g1", "G1");
         clearSessionInfo();
       },
       {"connector-g1", "", "", "", "g1", "G1", "Nome antigo", ""}, false, ""},
      {"clear_all", [] { clearAllConfig(); }, {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetIdentityForTests(start);
    c.act();
    EXPECT_EQ(EncodeIdentity(identitySnapshot()), EncodeIdentity(c.want));
    EXPECT_EQ(isConfigured(), c.configured);
    EXPECT_EQ(getEffectiveToken(), c.effective);
  }
}

TEST_F(IdentityTest, ConcurrentSavesNeverLeaveAnUndecodableFile) {
  setAuthInfo("jwt-0", "g", "G");
  ASSERT_TRUE(saveConnectorConfig().ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      ConnectorConfig c;
      if (!DecodeIdentity(ReadFile(path()), c).ok() || c.GroupID != "g") ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([w] {
      for (int i = 0; i < 50; ++i) {
        setAuthInfo("jwt-" + std::to_string(w) + "-" + std::to_string(i), "g", "G");
        (void)saveConnectorConfig();
      }
    });
  for (auto& t : writers) t.join();
  // The file holds the newest record once every save has returned.
  ASSERT_TRUE(saveConnectorConfig().ok());
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  ConnectorConfig last;
  ASSERT_TRUE(DecodeIdentity(ReadFile(path()), last).ok());
  EXPECT_EQ(last.AuthToken, getAuthToken());
}

}  // namespace
}  // namespace connector::core
