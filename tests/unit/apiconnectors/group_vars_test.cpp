/*
 * Checks how references written as ${NAME} are replaced from a map of variables, both in one text
 * and across a connector, and how that map is first taken out of JSON arguments. Text replacement
 * and extraction run through tables of input and expected result. The connector test puts a
 * reference in every text it sets, bar one map key, so a field resolved by mistake shows up as
 * clearly as one left out.
 */
#include "connector/apiconnectors/group_vars.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "connector/support/log.hpp"
#include "tests/support/test_env.hpp"

namespace connector::apiconnectors {
namespace {

namespace bj = boost::json;

TEST(GroupVars, ReferencesResolveOnceLeftmostFirst) {
  log::SetStderrEnabled(false);
  // OTHER is defined so that a second pass over inserted text would show: NESTED would then end as
  // o instead of ${OTHER}.
  const GroupVars vars{{"TENANT", "acme"}, {"EMPTY", ""}, {"OTHER", "o"}, {"NESTED", "${OTHER}"}, {"KEY", "k"}};
  struct Case {
    const char* text;
    const char* want;
    int warnings;  // lines logged for undefined names
  };
  // In ${${KEY}} the outer opening starts no valid name, so the scan moves on, replaces the inner
  // reference and keeps the rest, giving ${k}. The row with MISSING twice wants 2 warnings, one
  // for each occurrence and not one for each name.
  const Case cases[] = {
      {"/tenants/${TENANT}/orders", "/tenants/acme/orders", 0},
      {"a${EMPTY}b", "ab", 0},
      {"${NESTED}", "${OTHER}", 0},  // a value is inserted literally
      {"${Key} ${KEY}", "${Key} k", 1},  // names are case-sensitive
      {"${MISSING}-${MISSING}", "${MISSING}-${MISSING}", 2},
      {"${} ${a-b} $KEY {KEY} ${KEY", "${} ${a-b} $KEY {KEY} ${KEY", 0},  // not references
      {"$${KEY}}", "$k}", 0},
      {"${${KEY}}", "${k}", 0},
      {"no references", "no references", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Made anew for each row, so warnings from earlier rows are not counted again.
    testing::LogCapture logs;
    EXPECT_EQ(applyGroupVars(c.text, vars), c.want);
    EXPECT_EQ(logs.Matching("variável de grupo não definida — mantendo literal").size(), static_cast<std::size_t>(c.warnings));
  }
  testing::LogCapture logs;
  EXPECT_EQ(applyGroupVars("${MISSING}", vars, /*warn=*/false), "${MISSING}");
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(GroupVars, ExtractTakesTheKeyOutWhateverItsForm) {
  struct Case {
    const char* args;
    // An empty map and nullopt are different results: an empty object under the key still yields a
    // map, while an array, string, null or absent key yields none.
    std::optional<GroupVars> want;
  };
  const Case cases[] = {
      {R"({"a": 1, "__vars": {"T": "acme", "N": 1000000, "B": true, "Z": null, "L": [1, "x"]}})",
       GroupVars{{"T", "acme"}, {"N", "1e+06"}, {"B", "true"}, {"Z", "<nil>"}, {"L", "[1 x]"}}},
      {R"({"__vars": {}})", GroupVars{}},
      {R"({"__vars": ["T"]})", std::nullopt},
      {R"({"__vars": "T=acme"})", std::nullopt},
      {R"({"__vars": null})", std::nullopt},
      {R"({"a": 1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    bj::object args = bj::parse(c.args).as_object();
    for (auto& kv : args) {
      // The parser stores 1000000 as an int64, and the expected text 1e+06 depends on it being a
      // double. Only direct members are converted, so the 1 inside the list L stays an integer.
      if (kv.key() == "__vars" && kv.value().is_object())
        for (auto& v : kv.value().as_object())
          if (v.value().is_int64()) v.value() = static_cast<double>(v.value().as_int64());  // as the link decodes
    }
    EXPECT_EQ(extractGroupVars(args), c.want);
    EXPECT_FALSE(args.contains("__vars"));
  }
}

TEST(GroupVars, OnlyTheConfiguredTextsOfACopyResolve) {
  log::SetStderrEnabled(false);
  core::APIParameter p;
  p.Name = "${NAME}";
  p.Type = "${NAME}";
  p.Description = "${NAME}";
  p.DefaultValue = "${NAME}";
  core::APIConnector c;
  c.Name = "${NAME}";
  c.Method = "${NAME}";
  c.BaseURL = "https://${NAME}.example";
  c.Path = "/${NAME}";
  c.BodyType = "${NAME}";
  c.BodyFormat = "${NAME}";
  c.BodyTemplate = "{{.x}} ${NAME}";
  c.AuthType = "${NAME}";
  c.Headers = {{"${NAME}", "${NAME}"}};
  c.AuthConfig = {{"token", "${NAME}"}};
  c.QueryParams = c.PathParams = c.BodyParams = {p};
  // Compared with c after the call to show that resolving leaves its input unchanged.
  const core::APIConnector stored = c;

  const core::APIConnector r = resolveConnectorVars(c, {{"NAME", "v"}});
  EXPECT_EQ(c, stored);
  EXPECT_EQ(r.BaseURL, "https://v.example");
  EXPECT_EQ(r.Path, "/v");
  EXPECT_EQ(r.BodyTemplate, "{{.x}} v");
  EXPECT_EQ(r.Headers, (core::StringMap{{"${NAME}", "v"}}));  // names stay
  EXPECT_EQ(r.AuthConfig, (core::StringMap{{"token", "v"}}));
  for (const auto* list : {&r.QueryParams, &r.PathParams, &r.BodyParams}) {
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].DefaultValue, "v");
    EXPECT_EQ((*list)[0].Name, "${NAME}");
    EXPECT_EQ((*list)[0].Type, "${NAME}");
    EXPECT_EQ((*list)[0].Description, "${NAME}");
  }
  for (const std::string* untouched : {&r.Name, &r.Method, &r.BodyType, &r.BodyFormat, &r.AuthType}) {
    EXPECT_EQ(*untouched, "${NAME}");
  }
}

}  // namespace
}  // namespace connector::apiconnectors
