// JSON form of the configuration records: key order, omitted keys, absent lists and maps written as
// null and empty ones as [] and {}, times, and the strict reading with Go's error texts.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "connector/core/config_manager.hpp"
#include "connector/core/timestamp.hpp"
#include "connector/support/json.hpp"

namespace connector::core {
namespace {

// Reads `in` as T and writes it back, with both readers (from the text, and from a parsed value);
// they must agree.
template <class T>
std::function<Result<std::string>(std::string_view)> RoundTrip() {
  // T disappears behind the std::function type here, which lets one table hold cases for different
  // record types. The function captures nothing and can be copied freely into the cases.
  return [](std::string_view in) -> Result<std::string> {
    Result<T> streamed = FromJson<T>(in);
    Result<boost::json::value> parsed = json::Parse(in);
    // Text that is not valid JSON gives no value to read from, so the comparison is skipped and
    // the error of the text reader alone decides the case.
    if (parsed.ok()) {
      Result<T> from_value = FromJsonValue<T>(*parsed);
      // EXPECT is needed instead of ASSERT because ASSERT returns without a value, which a
      // function returning Result cannot do. A disagreement is recorded as a failure of the
      // running test, and the reading goes on.
      EXPECT_EQ(streamed.ok(), from_value.ok());
      if (streamed.ok() && from_value.ok()) {
        EXPECT_EQ(ToJson(*streamed), ToJson(*from_value));
      } else if (!streamed.ok() && !from_value.ok()) {
        // Error texts must agree too, not just the fact of failing. The expected texts in the
        // tables are therefore checked for both readers, although only the streamed error is
        // returned.
        EXPECT_EQ(streamed.error().Text(), from_value.error().Text());
      }
    }
    if (!streamed.ok()) return streamed.error();
    return ToJson(*streamed);
  };
}

struct RoundTripCase {
  std::string name;
  // Made by RoundTrip for the record type of the case, so the test body needs no knowledge of that
  // type.
  std::function<Result<std::string>(std::string_view)> run;
  std::string input;
  std::string want;  // the written form; empty means "same as input"
};
// GoogleTest finds this through the argument's namespace and prints the case name in failure
// messages. It has to stay in the same namespace as the type, or the test would fall back to a
// generic dump.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RecordRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RecordRoundTrip, WritesTheExpectedForm) {
  const RoundTripCase& c = GetParam();
  Result<std::string> out = c.run(c.input);
  // The message is evaluated only when the assertion fails, so error() is called just when there
  // is an error to show.
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, c.want.empty() ? c.input : c.want);
}

// Where the expected text is left empty, the input must already be in written form: compact, with
// keys in record order and empty optional keys left out. The other cases show a conversion. For
// example, the extra keys "z","a" come back as "a","z", the time 10:04:05.500-03:00 loses its
// trailing zeros and becomes 10:04:05.5-03:00, and "ID":"b" after "id":"a" gives the id "b". The
// invalid UTF-8 literals are split after \xff because the following b would otherwise be read as
// another hex digit; that byte is written as EF BF BD, which is U+FFFD.
const RoundTripCase kRoundTrips[] = {
    {"DataSourceFull", RoundTrip<DataSource>(),
     R"({"id":"d1","name":"Vendas","type":"postgres","host":"db.local","port":5432,"database":"erp",)"
     R"("username":"u","password":"p","ssl":true,"extra":{"a":"1","schema":"s"},"active":true,"read_only":true})",
     ""},
    {"DataSourceEmptyExtraAndReadOnlyLeftOut", RoundTrip<DataSource>(),
     R"({"id":"d1","name":"","type":"","host":"","port":0,"database":"","username":"","password":"",)"
     R"("ssl":false,"extra":{},"active":false,"read_only":false})",
     R"({"id":"d1","name":"","type":"","host":"","port":0,"database":"","username":"","password":"",)"
     R"("ssl":false,"active":false})"},
    {"DataSourceMissingKeysAndNullExtra", RoundTrip<DataSource>(), R"({"extra":null,"port":null})",
     R"({"id":"","name":"","type":"","host":"","port":0,"database":"","username":"","password":"",)"
     R"("ssl":false,"active":false})"},
    {"DataSourceExtraKeysSortedUnknownKeysIgnored", RoundTrip<DataSource>(),
     R"({"id":"x","extra":{"z":"1","a":"2"},"whatever":[1,2],"active":true})",
     R"({"id":"x","name":"","type":"","host":"","port":0,"database":"","username":"","password":"",)"
     R"("ssl":false,"extra":{"a":"2","z":"1"},"active":true})"},
    {"KeysMatchIgnoringCase", RoundTrip<Role>(), R"({"ID":"r1","Name":"admin","CLIENT_ID":"c"})",
     R"({"id":"r1","name":"admin","description":"","client_id":"c"})"},
    {"LaterFoldedKeyOverridesEarlierKey", RoundTrip<Role>(), R"({"id":"a","ID":"b"})",
     R"({"id":"b","name":"","description":"","client_id":""})"},
    {"HtmlCharactersEscapedLikeGo", RoundTrip<Role>(), R"({"id":"<a&b>","name":"é\u2028"})",
     R"({"id":"\u003ca\u0026b\u003e","name":"é\u2028","description":"","client_id":""})"},
    {"QueryParameterWithoutBoundsHasNoBoundKeys", RoundTrip<QueryParameter>(),
     R"({"name":"id","type":"integer","required":true})", ""},
    {"QueryParameterPresentZeroBoundsWritten", RoundTrip<QueryParameter>(),
     R"({"name":"n","type":"number","required":false,"minimum":0,"maximum":0,"minLength":0,"maxLength":0,)"
     R"("minItems":0,"maxItems":0})",
     ""},
    {"QueryParameterAllFieldsNested", RoundTrip<QueryParameter>(),
     R"({"name":"filtro","type":"object","description":"d","required":true,"default_value":"x",)"
     R"("enum":["a","b"],"minimum":1.5,"maximum":1e+21,"minLength":1,"maxLength":10,"pattern":"^[a-z]+$",)"
     R"("minItems":1,"maxItems":3,"items":{"name":"","type":"string","required":false},)"
     R"("properties":{"a":{"name":"a","type":"string","required":false},)"
     R"("b":{"name":"b","type":"array","required":true,"items":{"name":"","type":"integer","required":false}}}})",
     ""},
    {"QueryParameterEmptyEnumAndPropertiesLeftOut", RoundTrip<QueryParameter>(),
     R"({"name":"a","type":"string","required":false,"enum":[],"properties":{},"items":null})",
     R"({"name":"a","type":"string","required":false})"},
    {"QueryFunctionFull", RoundTrip<QueryFunction>(),
     R"({"id":"f1","name":"vendas_por_mes","description":"d","category":"c","datasource_id":"d1",)"
     R"("query":"SELECT * FROM t WHERE a = :a","parameters":[{"name":"a","type":"string","required":true}],)"
     R"("cache_minutes":5,"active":true,"is_public":true,"backend_id":"b","template_config_id":"tc",)"
     R"("is_from_template":true,"allowed_role_ids":["r1","r2"]})",
     ""},
    {"QueryFunctionEmptyOptionalKeysLeftOutNullParametersStayNull", RoundTrip<QueryFunction>(),
     R"({"id":"f1","name":"n","description":"","category":"","datasource_id":"d","query":"q",)"
     R"("parameters":null,"cache_minutes":0,"active":false,"is_public":false,"backend_id":"",)"
     R"("template_config_id":"","is_from_template":false,"allowed_role_ids":null})",
     R"({"id":"f1","name":"n","description":"","datasource_id":"d","query":"q","parameters":null,)"
     R"("cache_minutes":0,"active":false,"is_public":false,"is_from_template":false})"},
    {"GoScriptFull", RoundTrip<GoScript>(),
     R"({"id":"s1","name":"calc","description":"d","category":"c","code":"func main() {}\n",)"
     R"("language":"go","parameters":[{"name":"x","type":"number","required":false,"minimum":-2}],)"
     R"("timeout":30,"cache_minutes":1,"active":true,"is_public":false,"backend_id":"b",)"
     R"("template_config_id":"t","is_from_template":true,"allowed_role_ids":["r"]})",
     ""},
    {"GoScriptMinimal", RoundTrip<GoScript>(), R"({"id":"s1","allowed_role_ids":[]})",
     R"({"id":"s1","name":"","description":"","code":"","language":"","parameters":null,"timeout":0,)"
     R"("cache_minutes":0,"active":false,"is_public":false,"is_from_template":false})"},
    {"APIParameterWritesEveryKey", RoundTrip<APIParameter>(), R"({"name":"q"})",
     R"({"name":"q","type":"","description":"","required":false,"default_value":""})"},
    {"APIConnectorFullWithTrimmedFraction", RoundTrip<APIConnector>(),
     R"({"id":"a1","name":"cep","description":"d","category":"c","base_url":"https://x.example",)"
     R"("method":"GET","path":"/ws/{cep}/json","headers":{"X-B":"2","X-A":"1"},)"
     R"("query_params":[{"name":"q","type":"string","description":"","required":false,"default_value":"${Q}"}],)"
     R"("path_params":[],"body_type":"none","body_format":"json","body_params":[],"body_template":"",)"
     R"("auth_type":"bearer","auth_config":{"token":"t"},"timeout":15,"active":true,"is_public":true,)"
     R"("backend_id":"b","template_config_id":"t","is_from_template":true,"allowed_role_ids":["r"],)"
     R"("created_at":"2026-12-17T10:04:05.500-03:00","updated_at":"2026-12-17T13:04:05Z"})",
     R"({"id":"a1","name":"cep","description":"d","category":"c","base_url":"https://x.example",)"
     R"("method":"GET","path":"/ws/{cep}/json","headers":{"X-A":"1","X-B":"2"},)"
     R"("query_params":[{"name":"q","type":"string","description":"","required":false,"default_value":"${Q}"}],)"
     R"("path_params":[],"body_type":"none","body_format":"json","body_params":[],"body_template":"",)"
     R"("auth_type":"bearer","auth_config":{"token":"t"},"timeout":15,"active":true,"is_public":true,)"
     R"("backend_id":"b","template_config_id":"t","is_from_template":true,"allowed_role_ids":["r"],)"
     R"("created_at":"2026-12-17T10:04:05.5-03:00","updated_at":"2026-12-17T13:04:05Z"})"},
    {"APIConnectorNullListsAndTimes", RoundTrip<APIConnector>(),
     R"({"id":"a1","headers":null,"query_params":null,"created_at":null})",
     R"({"id":"a1","name":"","description":"","base_url":"","method":"","path":"","headers":null,)"
     R"("query_params":null,"path_params":null,"body_type":"","body_format":"","body_params":null,)"
     R"("body_template":"","auth_type":"","auth_config":null,"timeout":0,"active":false,"is_public":false,)"
     R"("is_from_template":false,)"
     R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})"},
    {"DictionaryReference", RoundTrip<DictionaryReference>(),
     R"({"id":"x","datasource_id":"d","datasource_name":"n","status":"completed","is_shared":true,)"
     R"("is_public":false,"backend_id":"b","version":3,"last_updated":"2026-01-02T03:04:05.000000001+01:00"})",
     ""},
    {"DictionaryReferenceWithoutBackendID", RoundTrip<DictionaryReference>(),
     R"({"id":"x","datasource_id":"d","datasource_name":"n","status":"error","is_shared":false,)"
     R"("is_public":false,"version":0,"last_updated":"2026-01-02T03:04:05Z"})",
     ""},
    {"TemplateReference", RoundTrip<TemplateReference>(),
     R"({"template_id":"t","template_name":"n","version":7,"last_synced_at":"2026-12-17T10:04:05.123456789Z"})",
     ""},
    {"ListOfRoles", RoundTrip<std::vector<Role>>(), R"([{"id":"a"},{"id":"b"}])",
     R"([{"id":"a","name":"","description":"","client_id":""},{"id":"b","name":"","description":"","client_id":""}])"},
    {"NullListOfRoles", RoundTrip<std::vector<Role>>(), "null", "[]"},
    {"InvalidUtf8ReplacedLikeGo", RoundTrip<Role>(), "{\"id\":\"a\xff" "b\"}",
     "{\"id\":\"a\xef\xbf\xbd" "b\",\"name\":\"\",\"description\":\"\",\"client_id\":\"\"}"},
    {"EscapedKeysAndStrings", RoundTrip<Role>(), R"({"\u0069d":"tab\tquote\"","name":"\ud83d\ude00"})",
     R"({"id":"tab\tquote\"","name":"😀","description":"","client_id":""})"},
};

// The case name becomes part of the test name, so it must be unique in its table and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Records, RecordRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return info.param.name; });

// There is no shortcut for an empty expected text as in the round-trip cases: want_error is
// compared as it stands.
struct BadInputCase {
  std::string name;
  std::function<Result<std::string>(std::string_view)> run;
  std::string input;
  // Compared in full, including the Go type names and the path of the field, so a change of
  // wording in the reader shows up here.
  std::string want_error;
};
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class RecordStrictReading : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(RecordStrictReading, FailsWithGoText) {
  const BadInputCase& c = GetParam();
  Result<std::string> out = c.run(c.input);
  // Dereferencing the result in the message is valid because it happens only when the assertion
  // fails, that is, when the result holds a value.
  ASSERT_FALSE(out.ok()) << "read as " << *out;
  EXPECT_EQ(out.error().Text(), c.want_error);
}

// Besides the wording, the table fixes which error wins. A type error does not end the reading:
// the first one is kept, so a bad port is reported before a bad ssl. A syntax error or a bad time
// found later replaces it: {"id":5,"name":} reports the '}' and not the number. In nested records
// the text names the innermost record but the path from the outermost key, without list positions:
// QueryParameter.parameters.items.minLength. The integer 9223372036854775808 is 2^63, one more
// than int64 can hold.
const BadInputCase kBadInputs[] = {
    {"TextForInteger", RoundTrip<DataSource>(), R"({"port":"5432"})",
     "json: cannot unmarshal string into Go struct field DataSource.port of type int64"},
    {"FractionForInteger", RoundTrip<DataSource>(), R"({"port":12.5})",
     "json: cannot unmarshal number 12.5 into Go struct field DataSource.port of type int64"},
    {"IntegerBeyondInt64", RoundTrip<DataSource>(), R"({"port":9223372036854775808})",
     "json: cannot unmarshal number 9223372036854775808 into Go struct field DataSource.port of type int64"},
    {"NumberForBool", RoundTrip<DataSource>(), R"({"ssl":1})",
     "json: cannot unmarshal number into Go struct field DataSource.ssl of type bool"},
    {"TextForBool", RoundTrip<DataSource>(), R"({"active":"true"})",
     "json: cannot unmarshal string into Go struct field DataSource.active of type bool"},
    {"NonTextInsideExtra", RoundTrip<DataSource>(), R"({"extra":{"a":"1","b":2}})",
     "json: cannot unmarshal number into Go struct field DataSource.extra of type string"},
    {"ArrayForMap", RoundTrip<DataSource>(), R"({"extra":["a"]})",
     "json: cannot unmarshal array into Go struct field DataSource.extra of type map[string]string"},
    {"NumberForText", RoundTrip<DataSource>(), R"({"name":7})",
     "json: cannot unmarshal number into Go struct field DataSource.name of type string"},
    {"TopLevelArrayForRecord", RoundTrip<DataSource>(), "[]",
     "json: cannot unmarshal array into Go value of type main.DataSource"},
    {"TextForParameterList", RoundTrip<QueryFunction>(), R"({"parameters":"x"})",
     "json: cannot unmarshal string into Go struct field QueryFunction.parameters of type []main.QueryParameter"},
    {"TextForParameter", RoundTrip<QueryFunction>(), R"({"parameters":["x"]})",
     "json: cannot unmarshal string into Go struct field QueryFunction.parameters of type main.QueryParameter"},
    {"NestedFieldNamesThePath", RoundTrip<QueryFunction>(),
     R"({"parameters":[{"name":"a","items":{"minLength":"3"}}]})",
     "json: cannot unmarshal string into Go struct field QueryParameter.parameters.items.minLength of type int64"},
    {"TextForFloatBound", RoundTrip<QueryParameter>(), R"({"minimum":"0"})",
     "json: cannot unmarshal string into Go struct field QueryParameter.minimum of type float64"},
    {"NumberInRoleList", RoundTrip<QueryFunction>(), R"({"allowed_role_ids":["a",1]})",
     "json: cannot unmarshal number into Go struct field QueryFunction.allowed_role_ids of type string"},
    {"TimeNotRfc3339", RoundTrip<APIConnector>(), R"({"created_at":"yesterday"})",
     R"(parsing time "\"yesterday\"" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "yesterday\"" as "2006")"},
    {"TimeAsNumber", RoundTrip<APIConnector>(), R"({"updated_at":5})",
     R"(parsing time "5" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "5" as "\"")"},
    {"TimeWithoutZone", RoundTrip<TemplateReference>(), R"({"last_synced_at":"2026-12-17T10:04:05"})",
     R"(parsing time "\"2026-12-17T10:04:05\"" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "\"" as "Z07:00")"},
    {"SyntaxError", RoundTrip<Role>(), R"({"id":)", "unexpected end of JSON input"},
    {"SyntaxErrorWinsOverAnEarlierTypeError", RoundTrip<Role>(), R"({"id":5,"name":})",
     "invalid character '}' looking for beginning of value"},
    {"FirstTypeErrorIsReported", RoundTrip<DataSource>(), R"({"port":"x","ssl":"y"})",
     "json: cannot unmarshal string into Go struct field DataSource.port of type int64"},
    {"BadTimeWinsOverAnEarlierTypeError", RoundTrip<APIConnector>(), R"({"timeout":"x","created_at":"x"})",
     R"(parsing time "\"x\"" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "x\"" as "2006")"},
    {"TypeErrorInsideSkippedValueIsStillFirst", RoundTrip<QueryFunction>(),
     R"({"parameters":[{"name":1}],"cache_minutes":"x"})",
     "json: cannot unmarshal number into Go struct field QueryParameter.parameters.name of type string"},
};

INSTANTIATE_TEST_SUITE_P(Records, RecordStrictReading, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return info.param.name; });

// How each kind of list or map field is written after a read: the value the JSON gave (or no key at
// all) against the value written. Absent and null give null; [] and {} stay; omitempty keys are left
// out when empty whichever way they were given.
struct HeldCase {
  std::string name;
  std::function<Result<std::string>(std::string_view)> run;
  // Put between quotes as it is when the input is built, so it must not need JSON escaping.
  std::string key;
  std::string given;  // the member's JSON value; empty: the key is absent
  std::string want;   // the member's written value; empty: the key is left out
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class ListAndMapFields : public ::testing::TestWithParam<HeldCase> {};

// Checks one member at a time instead of the whole record, so a case needs no knowledge of the
// other keys that its record writes.
TEST_P(ListAndMapFields, WriteNullOnlyWhenTheRecordDoesNotHoldThem) {
  const HeldCase& c = GetParam();
  // With key "headers" and given "null" the input is {"id":"x","headers":null}; with nothing given
  // it is just {"id":"x"}. The id is filler, and a record type without such a key ignores it like
  // other unknown keys.
  const std::string in = c.given.empty() ? R"({"id":"x"})" : R"({"id":"x",")" + c.key + R"(":)" + c.given + "}";
  Result<std::string> out = c.run(in);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // Kept by value, because the parse result is a temporary that ends with this statement and a
  // reference into it would dangle.
  const boost::json::object written = json::Parse(*out)->as_object();
  if (c.want.empty()) {
    EXPECT_FALSE(written.contains(c.key)) << *out;
  } else {
    // An assertion and not an expectation, because at() in the next check throws when the key is
    // missing.
    ASSERT_TRUE(written.contains(c.key)) << *out;
    EXPECT_EQ(boost::json::serialize(written.at(c.key)), c.want);
  }
  // What is written reads back to the same record.
  Result<std::string> again = c.run(*out);
  ASSERT_TRUE(again.ok());
  // Guards against a form that changes on the second pass, such as a null that is read back as a
  // held list and then written as [].
  EXPECT_EQ(*again, *out);
}

// Crosses 11 fields with four ways of giving the value, which makes 44 cases. Adding a field to
// the table below covers it in all four.
std::vector<HeldCase> HeldCases() {
  struct Field {
    std::string record;
    std::function<Result<std::string>(std::string_view)> run;
    // The filled value serves as both input and expected output, so it must be in written form:
    // compact, with the nested keys in record order and no empty optional keys.
    std::string key, filled;
    // Selects the expected result for a field with nothing in it: true means the key is left out,
    // false means it is written as null or as an empty list or map.
    bool omitempty;
  };
  const Field fields[] = {
      {"QueryFunction", RoundTrip<QueryFunction>(), "parameters", R"([{"name":"a","type":"string","required":false}])",
       false},
      {"GoScript", RoundTrip<GoScript>(), "parameters", R"([{"name":"a","type":"string","required":true}])", false},
      {"APIConnector", RoundTrip<APIConnector>(), "headers", R"({"X-A":"1"})", false},
      {"APIConnector", RoundTrip<APIConnector>(), "auth_config", R"({"token":"t"})", false},
      {"APIConnector", RoundTrip<APIConnector>(), "query_params",
       R"([{"name":"q","type":"string","description":"","required":false,"default_value":""}])", false},
      {"APIConnector", RoundTrip<APIConnector>(), "path_params",
       R"([{"name":"id","type":"string","description":"","required":true,"default_value":""}])", false},
      {"APIConnector", RoundTrip<APIConnector>(), "body_params",
       R"([{"name":"b","type":"number","description":"","required":false,"default_value":"1"}])", false},
      {"QueryFunction", RoundTrip<QueryFunction>(), "allowed_role_ids", R"(["r1","r2"])", true},
      {"APIConnector", RoundTrip<APIConnector>(), "allowed_role_ids", R"(["r1"])", true},
      {"DataSource", RoundTrip<DataSource>(), "extra", R"({"schema":"s"})", true},
      {"QueryParameter", RoundTrip<QueryParameter>(), "enum", R"(["a","b"])", true},
  };
  std::vector<HeldCase> out;
  for (const Field& f : fields) {
    // The first character of the filled value tells a list from a map: [{"name":...}] gives "[]"
    // and {"X-A":"1"} gives "{}".
    const std::string empty = f.filled.starts_with('[') ? "[]" : "{}";
    // The record name is needed because two records share keys: "parameters" belongs to
    // QueryFunction and GoScript, "allowed_role_ids" to QueryFunction and APIConnector. A name
    // reads like APIConnector_headers_Null.
    const std::string base = f.record + "_" + f.key + "_";
    // An empty given value leaves the key out of the input, and an empty expected value demands
    // that it is missing from the output. For "extra" both are empty; for "headers" the output
    // must hold null.
    out.push_back({base + "Absent", f.run, f.key, "", f.omitempty ? "" : "null"});
    out.push_back({base + "Null", f.run, f.key, "null", f.omitempty ? "" : "null"});
    // The one row where the two kinds differ from null handling: "headers" given as {} must come
    // back as {}, not null, while "extra" given as {} disappears.
    out.push_back({base + "Empty", f.run, f.key, empty, f.omitempty ? "" : empty});
    out.push_back({base + "Filled", f.run, f.key, f.filled, f.filled});
  }
  return out;
}

// ValuesIn copies the cases, so the vector returned by HeldCases() may end with this statement.
INSTANTIATE_TEST_SUITE_P(Records, ListAndMapFields, ::testing::ValuesIn(HeldCases()),
                         [](const auto& info) { return info.param.name; });

// The cases above fill the fields by reading JSON. Here they are set from C++ code, which has to
// lead to the same difference between "not held" and "held but empty".
TEST(ListAndMapFieldsSetByCode, AssignedListsAreHeldDefaultOnesAreNot) {
  APIConnector c;
  // at() throws when the key is missing, so this checks both that "headers" is written and that
  // its value is null.
  EXPECT_EQ(json::Parse(ToJson(c))->at("headers"), nullptr);
  c.Headers = StringMap{};                      // a map the code made
  c.QueryParams = std::vector<APIParameter>{};  // a list the code made
  // The third way to get a held empty list, after assigning an empty map and an empty vector. The
  // push and clear that follow check that emptying a list does not turn it back into one that is
  // not held.
  c.BodyParams = NullableList<APIParameter>::Empty();
  c.BodyParams.push_back(APIParameter{"b", "string", "", false, ""});
  c.BodyParams.clear();  // made and emptied: still held
  const boost::json::value v = *json::Parse(ToJson(c));
  EXPECT_EQ(boost::json::serialize(v.at("headers")), "{}");
  EXPECT_EQ(boost::json::serialize(v.at("query_params")), "[]");
  // path_params and auth_config were never touched, so they stay null next to the held ones.
  // Holding one field must not affect its neighbours.
  EXPECT_EQ(v.at("path_params"), nullptr);
  EXPECT_EQ(boost::json::serialize(v.at("body_params")), "[]");
  EXPECT_EQ(v.at("auth_config"), nullptr);

  // Records compare their lists as written: absent and held-empty differ, held and filled by code
  // agree when the items do.
  APIConnector absent, held;
  // One side would be written as "headers":null and the other as "headers":{}, so equality has to
  // see the difference although neither holds an item.
  held.Headers = NullableStringMap::Empty();
  EXPECT_NE(absent, held);
  APIConnector a, b;
  // Filled from a braced list here and from a StringMap below. How the field was filled must leave
  // no trace in the comparison.
  a.Headers = {{"k", "v"}};
  b.Headers = StringMap{{"k", "v"}};
  EXPECT_EQ(a, b);
}

// A parameter holds further parameters in Items and Properties. If a copy shared those nested
// records with its source, editing the copy would change the source as well.
TEST(RecordCopies, ShareNothingWithTheirSource) {
  QueryParameter p;
  p.Name = "outer";
  // emplace() creates the nested parameter and returns a reference to it, so the name can be set
  // in the same statement. Items must hold a value before the copy is made, or there would be
  // nothing to share.
  p.Items.emplace().Name = "inner";
  p.Properties["k"].Name = "member";
  QueryParameter copy = p;
  // Changes the nested records in the copy alone; the checks that follow read the source to see
  // whether the change came through.
  copy.Items->Name = "changed";
  copy.Properties["k"].Name = "changed";
  EXPECT_EQ(p.Items->Name, "inner");
  EXPECT_EQ(p.Properties["k"].Name, "member");
  // The outer names are still equal, so the records can differ only through their nested
  // parameters. Equality must therefore compare those by content.
  EXPECT_NE(p, copy);
}

struct TimeCase {
  std::string name;
  std::string input;
  std::string want;  // written form, or the error text when `fails`
  // Tells which meaning the expected text has. It defaults to false, so only the failing rows of
  // the table set it.
  bool fails = false;
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class TimestampText : public ::testing::TestWithParam<TimeCase> {};

// Works on the plain time text without JSON around it. The time errors in the record table
// therefore carry an extra pair of escaped quotes, which these do not.
TEST_P(TimestampText, ParsesAndWritesLikeGo) {
  const TimeCase& c = GetParam();
  Result<Timestamp> t = Timestamp::Parse(c.input);
  if (c.fails) {
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Text(), c.want);
    // A failed parse holds no timestamp, so the test must end here and not go on to dereference
    // it.
    return;
  }
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(t->ToRFC3339Nano(), c.want);
}

// The fraction is cut after nine digits and then loses its trailing zeros: .100000000 becomes .1,
// and .000 disappears together with its point. An offset of +00:00 is written as Z, while others
// are kept as given. Two kinds of error text appear: a value out of range, such as 30 February,
// names the part at fault, whereas text that does not fit the layout quotes the unread rest and
// the layout element expected there.
const TimeCase kTimes[] = {
    {"Utc", "2026-12-17T10:04:05Z", "2026-12-17T10:04:05Z"},
    {"OffsetAndNanos", "2026-12-17T10:04:05.123456789+05:30", "2026-12-17T10:04:05.123456789+05:30"},
    {"TrailingZerosTrimmed", "2026-12-17T10:04:05.100000000Z", "2026-12-17T10:04:05.1Z"},
    {"AllZeroFractionDropped", "2026-12-17T10:04:05.000-03:00", "2026-12-17T10:04:05-03:00"},
    {"MoreThanNineDigitsTruncated", "2026-12-17T10:04:05.1234567891Z", "2026-12-17T10:04:05.123456789Z"},
    {"ZeroOffsetWrittenAsZ", "2026-12-17T10:04:05+00:00", "2026-12-17T10:04:05Z"},
    {"LeapDay", "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
    {"ZeroTime", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
    {"DayOutOfRange", "2026-02-30T00:00:00Z", R"(parsing time "2026-02-30T00:00:00Z": day out of range)", true},
    {"MonthOutOfRange", "2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)",
     true},
    {"SpaceInsteadOfT", "2026-12-17 10:04:05Z",
     R"(parsing time "2026-12-17 10:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 10:04:05Z" as "T")",
     true},
    {"ExtraText", "2026-12-17T10:04:05Zjunk", R"(parsing time "2026-12-17T10:04:05Zjunk": extra text: "junk")",
     true},
    {"Empty", "", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")", true},
};

// The names are unique within this table; the prefix "Times" keeps them apart from the record
// suites.
INSTANTIATE_TEST_SUITE_P(Times, TimestampText, ::testing::ValuesIn(kTimes),
                         [](const auto& info) { return info.param.name; });

// Equality looks at the instant and not at the written form, so two equal timestamps may still
// give different text.
TEST(TimestampValue, DefaultIsGoZeroTimeAndOffsetDoesNotChangeTheInstant) {
  EXPECT_TRUE(Timestamp{}.IsZero());
  // 10:04:05 at three hours behind UTC is 13:04:05 UTC, the same instant as the second value.
  Result<Timestamp> a = Timestamp::Parse("2026-12-17T10:04:05-03:00");
  Result<Timestamp> b = Timestamp::Parse("2026-12-17T13:04:05Z");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  // Pins the epoch and the calendar arithmetic: 17 December 2026 is day 20804 after 1970-01-01, so
  // 20804 * 86400 = 1797465600, and 13:04:05 adds 47045 seconds.
  EXPECT_EQ(b->unix_seconds, 1797512645);
}

}  // namespace
}  // namespace connector::core
