// The console inside the agent: its start-up step, its files compiled into the executable (the
// agent runs from an empty folder), and the registration warning in the console's language.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector/agent/feature_wiring.hpp"
#include "connector/console/i18n.hpp"
#include "connector/core/funcao_nome_em_uso.hpp"
#include "connector/core/startup_hooks.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/test_env.hpp"

namespace connector {
namespace {

using testing::AgentProcess;
using testing::RawHttpConnection;
using testing::TempDir;

TEST(ConsoleStartup, LogsItsTemplatesLoadsTheTextsAndServesItsFilesFromAnyFolder) {
  TempDir dir;  // empty: nothing of the console is on disk here
  // Port 0 lets the system pick a free port, which is read back from the log further down, so runs
  // do not clash over a fixed one.
  AgentProcess agent({dir.path(), {{"LOCAL_PORT", "0"}, {"BACKEND_URL", "http://127.0.0.1:9"}}});
  // The log is read after this line has appeared, since the lines checked below are written before
  // the server reports its port.
  ASSERT_TRUE(agent.WaitForLog("🌐 Local HTTP on port")) << agent.Log();
  auto lines = agent.Lines();
  // Matches whole lines and returns the position, so the checks below can test order and not just
  // presence.
  auto at = [&](const std::string& needle) {
    auto it = std::find(lines.begin(), lines.end(), needle);
    return it == lines.end() ? std::string::npos : static_cast<std::size_t>(it - lines.begin());
  };
  const std::size_t listed = at("📁 Files embedded in templates/:");
  ASSERT_NE(listed, std::string::npos) << agent.Log();
  const std::vector<std::string> entries = {
      "   - _icons.html",     "   - _sidebar.html",     "   - _theme.html",           "   - api_connectors.html",
      "   - api_reference.js", "   - config_home.html",  "   - data_dictionary.html",  "   - datasources.html",
      "   - functions.html",  "   - import_export.html", "   - language_selector.html", "   - param_editor.js",
      "   - scripts.html"};
  // The files must follow the heading directly and in this order, names with an underscore first.
  // With 13 entries and the heading at line k, they take k+1 to k+13 and the locale line is k+14.
  // A file added to templates/ needs an entry here, or the lines after it no longer match.
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(lines.at(listed + 1 + i), entries[i]);
  EXPECT_EQ(lines.at(listed + 1 + entries.size()), "i18n: loaded 6 locales");
  EXPECT_EQ(lines.at(listed + 2 + entries.size()), "✅ Translation system initialized");
  EXPECT_EQ(lines.at(listed + 3 + entries.size()), "📝 Templates will be parsed per request with locale-specific FuncMap");
  EXPECT_LT(listed + 3 + entries.size(), at("🌐 Backend URL: http://127.0.0.1:9"));

  std::smatch m;
  // Held in a variable because the match keeps iterators into it.
  const std::string log = agent.Log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("Local HTTP on port (\\d+)")));
  auto conn = RawHttpConnection::Connect(static_cast<std::uint16_t>(std::stoi(m[1])));
  ASSERT_TRUE(conn);
  auto mark = conn->Request("GET", "/static/images/brevandor-mark.png");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->status, 200);
  EXPECT_EQ(mark->Header("Content-Type"), "image/png");
  // A PNG file starts with one byte that is not text, followed by these three letters.
  EXPECT_EQ(mark->body.substr(1, 3), "PNG");
  auto script = conn->Request("GET", "/templates/param_editor.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->Header("Content-Type"), "application/javascript");
  // The pages need a signed-in browser.
  auto page = conn->Request("GET", "/config");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 302);
  EXPECT_EQ(page->Header("Location"), "/");
}

TEST(ConsoleStartup, RegistrationWarningSpeaksTheRequestsLanguage) {
  // This test runs the start-up step in its own process, with no agent started. The hooks are
  // wired before the step is called through them.
  wireFeatureHooks();
  core::startupHooks().initWebUI();
  // Status 409 with this code is turned into the name-taken error, the one that gets a translated
  // text.
  const Error taken = core::erroDoRegistroNoBackend(409, R"({"code": "function_name_taken"})");
  ASSERT_TRUE(taken.Is(core::ErrFunctionNameTaken()));
  for (auto locale : console::kLocaleCodes) {
    const std::string text = core::avisoDoRegistro(std::string(locale), taken);
    EXPECT_EQ(text, console::Translate(locale, "functions.name_taken")) << locale;
    // Guards against a locale without this text: if the lookup gave back the key, the comparison
    // above would hold on both sides.
    EXPECT_NE(text, "functions.name_taken") << locale;
  }
  // A locale the console does not have falls back to en-US.
  EXPECT_EQ(core::avisoDoRegistro("xx-YY", taken), console::Translate("en-US", "functions.name_taken"));
  EXPECT_NE(core::avisoDoRegistro("de-DE", taken), core::avisoDoRegistro("pt-BR", taken));
  // Any other error is shown as it is.
  const Error other = core::erroDoRegistroNoBackend(500, "boom");
  EXPECT_EQ(core::avisoDoRegistro("de-DE", other), other.Text());
}

}  // namespace
}  // namespace connector
