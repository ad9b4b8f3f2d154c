// The ".env" reader: what each line form sets in the environment.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "connector/support/env_file.hpp"
#include "tests/support/test_env.hpp"

namespace connector {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Writes a small file, has LoadEnvFile read it and looks the variable up in the process
// environment. Env keeps a variable that is not set (nullopt) apart from one set to an empty text.
// Each test fixes the variable's starting state with ScopedEnv before the load, because a value
// already there decides whether the file's value is used.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

TEST(EnvFile, EachLineFormSetsItsValue) {
  struct Case {
    const char* name;
    const char* line;
    std::optional<std::string> want;  // value of ENV_FILE_TEST_VAR afterwards; nullopt: not set
  };
  // In the file itself "a\nb" has a backslash and an n: double quotes turn the two into a line
  // break, single quotes keep them. Text after a closing quote is dropped only if it is a comment;
  // otherwise the value keeps its quotes.
  const Case cases[] = {
      {"plain", "ENV_FILE_TEST_VAR=https://api.example.com", "https://api.example.com"},
      {"spaces_around", "  ENV_FILE_TEST_VAR = value  ", "value"},
      {"export_prefix", "export ENV_FILE_TEST_VAR=value", "value"},
      {"unquoted_comment", "ENV_FILE_TEST_VAR=value # a comment", "value"},
      {"hash_inside_unquoted", "ENV_FILE_TEST_VAR=a#b", "a#b"},
      {"double_quoted", "ENV_FILE_TEST_VAR=\"two words\"", "two words"},
      {"double_quoted_escapes", "ENV_FILE_TEST_VAR=\"a\\nb\\\"c\"", "a\nb\"c"},
      {"single_quoted_keeps_backslashes", "ENV_FILE_TEST_VAR='a\\nb'", "a\\nb"},
      {"double_quoted_then_comment", "ENV_FILE_TEST_VAR=\"https://api.example.com\"  # staging",
       "https://api.example.com"},
      {"double_quoted_then_comment_without_space", "ENV_FILE_TEST_VAR=\"v # not a comment\"# comment",
       "v # not a comment"},
      {"double_quoted_escaped_quote_then_comment", "ENV_FILE_TEST_VAR=\"say \\\"hi\\\"\" # greeting", "say \"hi\""},
      {"single_quoted_then_comment", "ENV_FILE_TEST_VAR='secret # kept' # comment", "secret # kept"},
      {"quoted_then_text_is_taken_as_written", "ENV_FILE_TEST_VAR=\"a\" b", "\"a\" b"},
      {"unclosed_quote_is_taken_as_written", "ENV_FILE_TEST_VAR=\"abc", "\"abc"},
      {"comment_line", "# ENV_FILE_TEST_VAR=value", std::nullopt},
      {"no_equals_sign", "ENV_FILE_TEST_VAR", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Must come before the load, since a variable that has a value is not overwritten.
    ScopedEnv unset("ENV_FILE_TEST_VAR", std::nullopt);
    std::FILE* f = std::fopen(dir.File(".env").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%s\n", c.line);
    // Closing writes the buffered line out; before that the reader could find an empty file.
    std::fclose(f);
    // The return value counts the variables set, so a comment line gives 0.
    EXPECT_EQ(LoadEnvFile(dir.File(".env")), c.want ? 1 : 0);
    EXPECT_EQ(Env("ENV_FILE_TEST_VAR"), c.want);
  }
}

TEST(EnvFile, AVariableAlreadySetKeepsItsValue) {
  TempDir dir;
  ScopedEnv set("ENV_FILE_TEST_VAR", "from the environment");
  std::FILE* f = std::fopen(dir.File(".env").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "ENV_FILE_TEST_VAR=from the file\n");
  std::fclose(f);
  // A line that is passed over because the variable exists is not counted.
  EXPECT_EQ(LoadEnvFile(dir.File(".env")), 0);
  EXPECT_EQ(Env("ENV_FILE_TEST_VAR"), "from the environment");
  // A file that does not exist gives 0 and no exception.
  EXPECT_EQ(LoadEnvFile(dir.File("missing.env")), 0);
}

}  // namespace
}  // namespace connector
