// Descriptor documents (OpenAPI 3, Swagger 2.0, Postman) to proposed API connectors: the fixture
// documents answer byte for byte, the name, category and version rules in tables, the edge cases
// of each mapping, the loader's reference and YAML rules, and large generated documents.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/apiconnectors/descriptor_document.hpp"
#include "connector/apiconnectors/descriptor_import.hpp"
#include "connector/apiconnectors/openapi_mapping.hpp"
#include "connector/apiconnectors/postman_mapping.hpp"
#include "connector/support/log.hpp"

namespace connector::apiconnectors {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;

// Binary mode keeps line endings as they are on disk, which the exact comparisons rely on. A file
// that can't be opened is not reported here: the stream inserts nothing and the result is an empty
// string, so a mistyped name shows up as a failed comparison in the test.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(CONNECTOR_SOURCE_DIR) + "/tests/fixtures/descriptors/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The document travels as a JSON string inside the request. Going through the serializer escapes
// its quotes and newlines, so YAML text and JSON text can both be passed in unchanged.
std::string Request(const std::string& content, const std::string& format = "auto") {
  return bj::serialize(bj::object{{"source", "text"}, {"content", content}, {"format", format}});
}

// ---- the fixtures, byte for byte ------------------------------------------------------------

TEST(DescriptorFixtures, AnswerByteForByte) {
  log::SetStderrEnabled(false);
  struct Case {
    const char* document;
    const char* format;
    const char* expected;
  };
  // The YAML row shares its expected file with the JSON row, so both readers must lead to an
  // identical answer. The " Swagger3 " row has spaces and a capital letter, so the format must be
  // matched after trimming and without regard to case.
  const Case cases[] = {
      {"shop-openapi.json", "auto", "shop-openapi.expected.json"},
      {"shop-openapi.yaml", "auto", "shop-openapi.expected.json"},  // the same document in YAML
      {"shop-openapi.json", " Swagger3 ", "shop-openapi.expected.json"},
      {"shop-swagger2.json", "auto", "shop-swagger2.expected.json"},
      {"shop-postman.json", "auto", "shop-postman.expected.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    // This goes through the request handler, so reading the envelope and choosing the format are
    // covered too. The later tests call the mapping functions directly.
    const DescriptorReply reply = parseDescriptorHandler(Request(Fixture(c.document), c.format));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.content_type, "application/json");
    // The comparison is of text, not of parsed JSON: a change in member order, spacing or escaping
    // fails it even when the meaning is the same.
    EXPECT_EQ(reply.body, Fixture(c.expected));
  }
}

// ---- names, categories, versions -------------------------------------------------------------

TEST(DescriptorNames, SanitizedFunctionAndVariableNames) {
  const std::string seventy(70, 'a');
  // 59 letters plus "-c" make 61 characters. The dash becomes an underscore, the cut to 60 leaves
  // that underscore last, and it must then go, giving 59 letters. Trimming before the cut alone
  // would leave a trailing underscore.
  const std::string cut_at_underscore = std::string(59, 'b') + "-c";
  struct Case {
    std::string in, function, var;
  };
  // A run of characters outside ASCII letters and digits becomes one underscore, and underscores
  // at the ends are dropped. In "ação—rápida" the two adjacent accented letters give a single
  // underscore, hence "a_o_r_pida". A leading digit gets the prefix "fn_", and a text with nothing
  // usable becomes "fn". The variable form differs just in being lower case.
  const std::vector<Case> cases = {
      {"listUsers", "listUsers", "listusers"},
      {"  get /users/{id}  ", "get_users_id", "get_users_id"},
      {"X-API-Key", "X_API_Key", "x_api_key"},
      {"9lives", "fn_9lives", "fn_9lives"},
      {"!!!", "fn", "fn"},
      {"", "fn", "fn"},
      {"ação—rápida", "a_o_r_pida", "a_o_r_pida"},
      {"__a__b__", "a_b", "a_b"},
      {seventy, std::string(60, 'a'), std::string(60, 'a')},
      {cut_at_underscore, std::string(59, 'b'), std::string(59, 'b')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeFunctionName(c.in), c.function) << c.in;
    EXPECT_EQ(sanitizeVarName(c.in), c.var) << c.in;
  }
  // The set remembers the names handed out, so these four calls depend on their order.
  NameSet names;
  EXPECT_EQ(UniqueName("listUsers", names), "listUsers");
  EXPECT_EQ(UniqueName("listUsers", names), "listUsers_2");
  EXPECT_EQ(UniqueName("listUsers", names), "listUsers_3");
  // The second call already took "listUsers_2", so asking for it literally starts a new numbering
  // on the whole name instead of moving on to "listUsers_4".
  EXPECT_EQ(UniqueName("listUsers_2", names), "listUsers_2_2");
}

TEST(DescriptorNames, VersionLikeTexts) {
  // The form is an optional "v" in either case followed by digits and dots, with outer spaces
  // ignored. Just the characters are checked, not a sensible number, so "v.." passes, while a bare
  // "v" fails because something must follow it.
  for (const char* yes : {"v1", "V2", "2.0", "v1.2.3", " v3 ", "1", "v.."}) EXPECT_TRUE(isVersionLike(yes)) << yes;
  for (const char* no : {"v", "", " ", "v1beta", "vv1", "users", "1-2"}) EXPECT_FALSE(isVersionLike(no)) << no;
}

TEST(DescriptorNames, Categories) {
  struct Case {
    std::vector<std::string> tags;
    const char* path;
    const char* want;
  };
  // The first tag wins, untrimmed, unless it is blank or looks like a version. Then the first path
  // segment that is not empty, "api", a version or a {placeholder} is taken: "//API/Api/v3/stock/"
  // gives "stock". If the path offers nothing, the rejected tag comes back after all, as with "v2"
  // on "/v2/{id}", and without tags the result is empty.
  const Case cases[] = {
      {{}, "/api/v1/users/{id}", "users"},
      {{"v2"}, "/v2/{id}", "v2"},
      {{}, "/{id}", ""},
      {{"Pets", "other"}, "/x", "Pets"},
      {{" Pets "}, "/x", " Pets "},
      {{" "}, "/orders", "orders"},
      {{" "}, "/{id}", " "},
      {{"v1"}, "//API/Api/v3/stock/", "stock"},
      {{}, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(deriveCategory(c.tags, c.path), c.want) << c.path;
}

// ---- OpenAPI 3 edge cases -------------------------------------------------------------------

DescriptorMapping MapOpenAPI(const std::string& text) {
  auto m = mapOpenAPIContent(text);
  // A function that returns a value can't use ASSERT_TRUE, so the failure is recorded and an empty
  // mapping is returned. Callers that index into the connectors therefore check the size first.
  EXPECT_TRUE(m.ok()) << m.error().Text();
  return m.ok() ? *m : DescriptorMapping{};
}

// The second argument is pasted in as raw members ahead of "paths", so it needs at least one
// member and no trailing comma. Passing it replaces the default server, and a document without
// servers produces an extra warning.
std::string Doc(const std::string& paths, const std::string& rest = R"("servers": [{"url": "https://x.example"}])") {
  return R"({"openapi": "3.0.0", )" + rest + R"(, "paths": )" + paths + "}";
}

TEST(OpenAPIMapping, NamesAndOrder) {
  // The members are deliberately out of order: "/b" precedes "/a", and POST precedes GET.
  auto m = MapOpenAPI(Doc(R"({
    "/b": {"get": {"operationId": "listUsers"}},
    "/a": {"post": {"operationId": "listUsers"}, "get": {"operationId": "listUsers"}},
    "/c/{id}": {"delete": {}, "get": {"operationId": "0"}, "put": {"operationId": "#"}}
  })"));
  std::vector<std::string> got;
  for (const auto& c : m.connectors) got.push_back(c.Method + " " + c.Path + " " + c.Name);
  // Connectors come out sorted by path and then by method, and repeated names are numbered in that
  // sorted order, so GET /a keeps the plain name although it is written third. Without an
  // operationId the name is built from method and path; "0" and "#" go through the same name rules
  // as above and give "fn_0" and "fn".
  EXPECT_THAT(got, ::testing::ElementsAre("GET /a listUsers", "POST /a listUsers_2", "GET /b listUsers_3",
                                          "DELETE /c/{id} delete_c_id", "GET /c/{id} fn_0", "PUT /c/{id} fn"));
}

TEST(OpenAPIMapping, ServerURLs) {
  struct Case {
    const char* servers;
    std::vector<std::string> want;
    bool warning;
  };
  // Variables are replaced by their defaults, and one without a default stays as "{v}". Trailing
  // slashes are removed, so "/" counts as a declared server with an empty base URL, whereas an
  // entry whose url is empty is dropped. Duplicates are kept: "/api/" and "/api" yield "/api"
  // twice.
  const Case cases[] = {
      {R"([{"url": "https://{region}.x.example/{v}//", "variables": {"region": {"default": "eu"}, "v": {}}}])",
       {"https://eu.x.example/{v}"}, false},
      {R"([{"url": "/"}])", {""}, false},
      {R"([{"url": ""}, {"url": "/api/"}, {"url": "/api"}])", {"/api", "/api"}, false},
      {R"([])", {}, true},
  };
  for (const auto& c : cases) {
    auto m = MapOpenAPI(Doc(R"({"/a": {"get": {}}})", std::string(R"("servers": )") + c.servers));
    EXPECT_EQ(m.base_urls, c.want) << c.servers;
    ASSERT_EQ(m.connectors.size(), 1u);
    // A connector takes the first base URL in the list, or an empty one when the list is empty.
    EXPECT_EQ(m.connectors[0].BaseURL, c.want.empty() ? "" : c.want[0]);
    // The emptiness test must come first, because the rows with servers may leave no warning to
    // index.
    const bool warned = !m.warnings.empty() &&
                        m.warnings[0] == "Nenhum servidor (servers) declarado — informe a Base URL manualmente.";
    EXPECT_EQ(warned, c.warning) << c.servers;
  }
  // No paths: no connectors, the warning still comes back.
  auto empty = MapOpenAPI(R"({"openapi": "3.1.0"})");
  EXPECT_TRUE(empty.connectors.empty());
  EXPECT_EQ(empty.warnings.size(), 1u);
}

TEST(OpenAPIMapping, ParametersBodiesAndAuthentication) {
  // The keys are short handles that the rows below name in their "security" lists. All six schemes
  // are present in each row's document, so a scheme that is declared but not referenced must have
  // no effect.
  const std::string components = R"("components": {"securitySchemes": {
      "q": {"type": "apiKey", "in": "query", "name": "Api-Key"},
      "h": {"type": "apiKey", "in": "header", "name": "AUTHORIZATION"},
      "c": {"type": "apiKey", "in": "cookie", "name": "sid"},
      "d": {"type": "http", "scheme": "digest"},
      "o": {"type": "openIdConnect"},
      "m": {"type": "mutualTLS"}}})";
  // "op" is the JSON text of one operation and must be an object with at least one member, because
  // the loop splices an operationId in behind its opening brace. "warnings" is the complete
  // expected list in order, so an unexpected extra warning fails the row too.
  struct Case {
    const char* name;
    const char* op;
    std::function<void(const core::APIConnector&)> check;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"a header parameter becomes a header, a cookie one disappears",
       R"({"parameters": [{"name": "X-Trace", "in": "header"}, {"name": "s", "in": "cookie"}, {"name": "p", "in": "path"}]})",
       [](const core::APIConnector& c) {
         // The header's value becomes a template placeholder carrying the parameter's own name,
         // with its dash and capitals kept.
         EXPECT_EQ(c.Headers, (core::StringMap{{"X-Trace", "{{.X-Trace}}"}}));
         EXPECT_TRUE(c.QueryParams.empty());
         ASSERT_EQ(c.PathParams.size(), 1u);
         // The document declares neither "required" nor a schema for this parameter: a path
         // parameter is required regardless, and the type falls back to "string".
         EXPECT_TRUE(c.PathParams[0].Required);
         EXPECT_EQ(c.PathParams[0].Type, "string");
       },
       {}},
      {"API key in the query: a required parameter after the operation's own",
       R"({"security": [{"q": []}], "parameters": [{"name": "Api-Key", "in": "query"}]})",
       [](const core::APIConnector& c) {
         EXPECT_EQ(c.AuthType, "none");
         // The operation already declares a query parameter named "Api-Key". The one derived from
         // the security scheme is still appended, so the same name appears twice and the derived
         // one is at index 1.
         ASSERT_EQ(c.QueryParams.size(), 2u);
         EXPECT_EQ(c.QueryParams[1].Name, "Api-Key");
         // The placeholder is built from the key's name in its variable form: "Api-Key" becomes
         // "api_key".
         EXPECT_EQ(c.QueryParams[1].DefaultValue, "${api_key}");
         EXPECT_EQ(c.QueryParams[1].Description, "Chave de API (preencher por grupo)");
         EXPECT_TRUE(c.QueryParams[1].Required);
       },
       {"op: API key em query — mapeada como query param (preencher por grupo)."}},
      {"API key in the Authorization header",
       R"({"security": [{"h": []}]})",
       [](const core::APIConnector& c) {
         EXPECT_EQ(c.AuthType, "api_key");
         // The header name keeps the document's spelling, while the warning is raised whatever the
         // case of "Authorization". The secret itself is left empty for the user to fill in.
         EXPECT_EQ(c.AuthConfig, (core::StringMap{{"api_key", ""}, {"header_name", "AUTHORIZATION"}}));
       },
       {"op: API key em header Authorization — o valor costuma ser \"Bearer <token>\"."}},
      {"API key in a cookie", R"({"security": [{"c": []}]})",
       [](const core::APIConnector& c) {
         EXPECT_EQ(c.AuthType, "api_key");
         // A cookie key is mapped like a header key, with the cookie's name as the header name,
         // and no warning is given.
         EXPECT_EQ(c.AuthConfig.at("header_name"), "sid");
       },
       {}},
      {"digest is taken as bearer", R"({"security": [{"d": []}]})",
       [](const core::APIConnector& c) { EXPECT_EQ(c.AuthConfig, (core::StringMap{{"token", ""}})); }, {}},
      {"OpenID Connect", R"({"security": [{"o": []}]})",
       [](const core::APIConnector& c) { EXPECT_EQ(c.AuthType, "bearer"); },
       {"op: Auth openIdConnect — preencher o token manualmente (ou via variável de grupo)."}},
      {"an unknown scheme type or a missing scheme", R"({"security": [{"m": []}, {"zzz": []}]})",
       [](const core::APIConnector& c) { EXPECT_EQ(c.AuthType, "none"); }, {}},
      {"only allOf's first member with properties counts",
       R"({"requestBody": {"content": {"application/json": {"schema": {"allOf": [{"type": "object"},
           {"properties": {"b": {"type": "number"}}, "required": ["b"]}, {"properties": {"c": {}}}]}}}}})",
       [](const core::APIConnector& c) {
         // The first allOf member has no properties and is passed over, the second supplies "b",
         // and the third's "c" is left out of both template and parameters. A number's placeholder
         // stands without quotes so that the filled-in body is valid JSON.
         EXPECT_EQ(c.BodyTemplate, "{\n  \"b\": {{.b}}\n}");
         ASSERT_EQ(c.BodyParams.size(), 1u);
         EXPECT_TRUE(c.BodyParams[0].Required);
       },
       {}},
      {"a JSON body without properties",
       R"({"requestBody": {"content": {"*/*": {"schema": {"type": "string"}}}}})",
       [](const core::APIConnector& c) {
         EXPECT_EQ(c.BodyType, "raw");
         EXPECT_EQ(c.BodyTemplate, "");
       },
       {"op: body com schema sem propriedades de 1º nível — preencha o template manualmente."}},
      {"only XML: no body",
       R"({"requestBody": {"content": {"application/xml": {"schema": {"type": "object"}}}}})",
       [](const core::APIConnector& c) { EXPECT_EQ(c.BodyType, "none"); },
       {"op: body não-JSON não mapeado automaticamente (preencha manualmente)."}},
      {"a JSON entry without schema, then the authentication warning",
       R"({"requestBody": {"content": {"application/json": {}}}, "security": [{"q": []}]})",
       [](const core::APIConnector& c) { EXPECT_EQ(c.BodyType, "none"); },
       {"op: body não-JSON não mapeado automaticamente (preencha manualmente).",
        "op: API key em query — mapeada como query param (preencher por grupo)."}},
      {"defaults written in their text form",
       R"({"parameters": [{"name": "a", "in": "query", "schema": {"default": 1000000}},
           {"name": "b", "in": "query", "schema": {"type": ["boolean", "null"], "default": true}},
           {"name": "c", "in": "query", "schema": {"default": 0.5}},
           {"name": "d", "in": "query", "schema": {"default": 1.5e-05}},
           {"name": "e", "in": "query", "schema": {"default": [1, "x"]}}]})",
       [](const core::APIConnector& c) {
         // Type and default are joined into one text so that a single matcher covers both for all
         // five parameters.
         std::vector<std::string> got;
         for (const auto& p : c.QueryParams) got.push_back(p.Type + "=" + p.DefaultValue);
         // A type is taken from the schema alone and not inferred from the default, so 1000000
         // without a type is a "string". Numbers use the short exponent form, 1000000 giving
         // "1e+06", and a list is written with spaces between its elements. In a list of types,
         // "null" is passed over in favour of "boolean".
         EXPECT_THAT(got, ::testing::ElementsAre("string=1e+06", "boolean=true", "string=0.5", "string=1.5e-05",
                                                 "string=[1 x]"));
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string op(c.op);
    // Position 1 is just behind the opening brace. The fixed operationId is what makes the
    // expected warnings begin with "op:".
    op.insert(1, R"("operationId": "op", )");
    // The server "/" gives an empty base URL but counts as declared, which keeps the
    // missing-server warning out of the exact comparison below.
    auto m = MapOpenAPI(Doc(R"({"/x/{p}": {"post": )" + op + "}}", R"("servers": [{"url": "/"}], )" + components));
    ASSERT_EQ(m.connectors.size(), 1u);
    c.check(m.connectors[0]);
    EXPECT_EQ(m.warnings, c.warnings);
  }
}

TEST(OpenAPIMapping, SecurityOfTheOperationOverridesTheDocument) {
  // The scheme is written "BASIC" so that the last connector also checks that scheme names are
  // matched without regard to case.
  const std::string rest = R"("servers": [{"url": "/"}], "security": [{"b": []}],
      "components": {"securitySchemes": {"b": {"type": "http", "scheme": "BASIC"}}})";
  // PUT is written before POST, but the connectors come back sorted by method, which is why POST
  // is at index 1 and PUT at index 2.
  auto m = MapOpenAPI(Doc(R"({"/a": {"get": {"security": []}, "put": {}, "post": {"security": [{}]}}})", rest));
  ASSERT_EQ(m.connectors.size(), 3u);
  EXPECT_EQ(m.connectors[0].AuthType, "none");   // GET: an empty list means none
  EXPECT_EQ(m.connectors[1].AuthType, "none");   // POST: anonymous access only
  EXPECT_EQ(m.connectors[2].AuthType, "basic");  // PUT: the document's
  EXPECT_EQ(m.connectors[2].AuthConfig, (core::StringMap{{"password", ""}, {"username", ""}}));
  // Without components there is no scheme to find.
  auto none = MapOpenAPI(Doc(R"({"/a": {"get": {}}})", R"("servers": [], "security": [{"b": []}])"));
  // The checked access throws on an empty list, so a mapping that produced nothing fails the test
  // instead of reading past the end.
  EXPECT_EQ(none.connectors.at(0).AuthType, "none");
}

// ---- the loader --------------------------------------------------------------------------------

TEST(DescriptorLoader, ReferencesAndYaml) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // empty: loads
  };
  // The brackets are balanced, so the text is well-formed JSON and the depth of 300 arrays is the
  // one reason to refuse it.
  std::string deep = "{\"openapi\": \"3.0.0\", \"x\": ";
  for (int i = 0; i < 300; ++i) deep += "[";
  for (int i = 0; i < 300; ++i) deep += "]";
  deep += "}";
  // A cycle that passes through properties or items is legal and must load; one made of references
  // alone has no schema at its end and is refused. That row's expected text stops before the
  // schema name, leaving open whether A or B is reported. In "#/paths/~1a~1b" each "~1" stands for
  // a slash, so it points at "/a/b". In the aliases row each line repeats the previous one ten
  // times, so nine short lines would expand to 10^9 leaves.
  const std::vector<Case> cases = {
      {"a schema that refers to itself loads",
       Doc(R"({"/a": {"post": {"requestBody": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/N"}}}}}}})",
           R"("components": {"schemas": {"N": {"properties": {"kids": {"type": "array", "items": {"$ref": "#/components/schemas/N"}}}}}})"),
       ""},
      {"a reference to another file", Doc(R"({"/a": {"$ref": "paths.yaml#/a"}})"),
       "OpenAPI inválido: refs externas não são permitidas: paths.yaml#/a"},
      {"a reference to an address", Doc(R"({"/a": {"get": {"parameters": [{"$ref": "https://evil.example/p.json"}]}}})"),
       "OpenAPI inválido: refs externas não são permitidas: https://evil.example/p.json"},
      {"a reference that resolves nowhere", Doc(R"({"/a": {"get": {"parameters": [{"$ref": "#/components/parameters/No"}]}}})"),
       "OpenAPI inválido: referência não encontrada: #/components/parameters/No"},
      {"references that only lead to each other",
       Doc(R"({})", R"("components": {"schemas": {"A": {"$ref": "#/components/schemas/B"}, "B": {"$ref": "#/components/schemas/A"}}})"),
       "OpenAPI inválido: referência circular: #/components/schemas/"},
      {"escaped pointer tokens", Doc(R"({"/a/b": {"get": {"operationId": "x"}}, "/c": {"$ref": "#/paths/~1a~1b"}})"), ""},
      {"not JSON, not YAML", "openapi: [unclosed", "OpenAPI inválido: yaml: line 1"},
      {"broken JSON", "{\"openapi\": ", "OpenAPI inválido: unexpected end of JSON input"},
      {"paths of the wrong kind", R"({"openapi": "3.0.0", "paths": []})", "OpenAPI inválido: o membro \"paths\" deveria ser object"},
      {"nesting too deep", deep, "OpenAPI inválido: documento aninhado demais"},
      {"a billion laughs",
       "openapi: 3.0.0\na: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
       "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\nh: &h [*g, *g, *g, *g, *g, *g, *g, *g, *g, *g]\n"
       "i: &i [*h, *h, *h, *h, *h, *h, *h, *h, *h, *h]\n",
       "OpenAPI inválido: documento YAML expande para nós demais"},
      {"a mapping key that is not text", "openapi: 3.0.0\n? [a, b]\n: c\n", "OpenAPI inválido: yaml: line 2: chave de mapa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = mapOpenAPIContent(c.text);
    // Errors are matched as substrings, and an empty text would match anything, so the rows that
    // must load need their own branch.
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(m.ok()) << m.error().Text();
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_THAT(m.error().Text(), HasSubstr(c.error));
    }
  }
}

TEST(DescriptorLoader, YamlScalarsResolveAsYaml12) {
  auto doc = ReadDescriptorText(
      "a: 1000000\nb: 0x1F\nc: -2.5e3\nd: yes\ne: ~\nf: '12'\ng: .inf\nh: True\ni: !!str 7\nj: 1.0.0\nk:\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  // Boost.JSON does not treat a double as equal to an integer, so the expected numbers are written
  // as doubles: "1000000" must read as 1e6 and 0x1F as 31.0. Under YAML 1.2 rules "yes" is text
  // while "True" is a boolean. Quotes or a !!str tag keep digits as text, ".inf" stays text
  // because JSON has no infinity, and a key without a value is null.
  EXPECT_EQ(*doc, bj::parse(R"({"a": 1e6, "b": 31.0, "c": -2500.0, "d": "yes", "e": null, "f": "12", "g": ".inf",
                                "h": true, "i": "7", "j": "1.0.0", "k": null})"));
}

// ---- Swagger 2.0 ---------------------------------------------------------------------------------

TEST(Swagger2Mapping, ServersFromSchemesHostAndBasePath) {
  struct Case {
    const char* members;
    std::vector<std::string> want;
  };
  // With a host, each scheme gives one URL in the order written, https being assumed when none is
  // listed, and the base path's trailing slash is removed. Without a host the base path alone
  // becomes the URL, and schemes alone give nothing.
  const Case cases[] = {
      {R"("host": "api.x.example")", {"https://api.x.example"}},
      {R"("host": "api.x.example:8443", "basePath": "/v2/", "schemes": ["http", "wss"])",
       {"http://api.x.example:8443/v2", "wss://api.x.example:8443/v2"}},
      {R"("basePath": "/base")", {"/base"}},
      {R"("schemes": ["https"])", {}},
  };
  for (const auto& c : cases) {
    auto m = mapSwagger2Content(std::string(R"({"swagger": "2.0", )") + c.members + R"(, "paths": {"/p": {"get": {}}}})");
    ASSERT_TRUE(m.ok()) << m.error().Text();
    EXPECT_EQ(m->base_urls, c.want) << c.members;
  }
  // The host may carry a port but not a path, so "x.example/api" fails in the conversion step. The
  // two cases after it fail while resolving references and while reading the document, and each
  // stage has its own message prefix.
  auto bad = mapSwagger2Content(R"({"swagger": "2.0", "host": "x.example/api"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), HasSubstr("erro ao converter Swagger 2.0 → OpenAPI 3: "));
  auto external = mapSwagger2Content(R"({"swagger": "2.0", "definitions": {"A": {"$ref": "other.json#/A"}}})");
  ASSERT_FALSE(external.ok());
  EXPECT_THAT(external.error().Text(), HasSubstr("erro ao resolver refs: refs externas"));
  // This text is well-formed JSON but not an object, so it is refused before any conversion
  // starts.
  auto unreadable = mapSwagger2Content("[1, 2]");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_THAT(unreadable.error().Text(), HasSubstr("Swagger 2.0 inválido: "));
}

// ---- Postman ------------------------------------------------------------------------------------

TEST(PostmanMapping, RequestsAndTheirParts) {
  struct Case {
    const char* name;
    const char* item;  // one top-level item
    std::function<void(const core::APIConnector&)> check;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"a host list without protocol", R"({"name": "a", "request": {"url": {"host": ["api", "example"]}}})",
       [](const core::APIConnector& c) {
         // The host parts are joined with dots, https is assumed when no protocol is given, and a
         // missing path becomes "/".
         EXPECT_EQ(c.BaseURL, "https://api.example");
         EXPECT_EQ(c.Path, "/");
       },
       {}},
      {"the host list wins over raw", R"({"name": "a", "request": {"url": {"raw": "{{baseUrl}}/x", "host": ["{{baseUrl}}"]}}})",
       [](const core::APIConnector& c) { EXPECT_EQ(c.BaseURL, "https://{{baseUrl}}"); }, {}},
      {"a raw URL with variables", R"({"name": "a", "request": {"url": "{{baseUrl}}/users"}})",
       [](const core::APIConnector& c) {
         // A raw URL holding a {{variable}} can't be split reliably into host and path, so the
         // whole text goes into the base URL, the path stays empty and a warning asks for a manual
         // check.
         EXPECT_EQ(c.BaseURL, "{{baseUrl}}/users");
         EXPECT_EQ(c.Path, "");
       },
       {"a: URL com variáveis Postman ({{...}}) — revisar Base URL/Path manualmente."}},
      {"a raw URL whose host holds a variable", R"({"name": "a", "request": {"url": {"raw": "https://{{host}}/x"}}})",
       [](const core::APIConnector& c) { EXPECT_EQ(c.BaseURL, "https://{{host}}/x"); },
       {"a: URL com variáveis Postman ({{...}}) — revisar Base URL/Path manualmente."}},
      {"a raw URL with port, user and escapes",
       R"({"name": "a", "request": {"url": "HTTP://u:p@api.example:8080/a%2Fb/{id}?k=%41&&k=2&x=a+b&y"}})",
       [](const core::APIConnector& c) {
         // The scheme is lower-cased, the user and password are dropped, and the port is kept.
         EXPECT_EQ(c.BaseURL, "http://api.example:8080");
         // Escapes in the path are decoded, so "%2F" turns into a real slash, while "{id}" is left
         // alone.
         EXPECT_EQ(c.Path, "/a/b/{id}");
         std::vector<std::string> got;
         for (const auto& p : c.QueryParams) got.push_back(p.Name + "=" + p.DefaultValue);
         // "%41" decodes to "A" and "+" to a space, the empty piece between the two ampersands is
         // skipped, and "y" without a value gets an empty default. For a repeated query key the
         // first value wins, so "k=2" disappears; for repeated headers it is the last, as the
         // final row shows.
         EXPECT_THAT(got, ::testing::ElementsAre("k=A", "x=a b", "y="));
       },
       {}},
      {"no URL at all", R"({"name": "a", "request": {"method": "DELETE"}})",
       [](const core::APIConnector& c) {
         // A request without a URL still yields a connector that keeps its method, so it is not
         // lost from the import.
         EXPECT_EQ(c.BaseURL, "");
         EXPECT_EQ(c.Method, "DELETE");
       },
       {}},
      {"an unusable URL object is read as far as it goes",
       R"({"name": "a", "request": {"url": {"host": "not-a-list", "protocol": 7, "path": ["p", 3]}}})",
       [](const core::APIConnector& c) { EXPECT_EQ(c.BaseURL, ""); }, {}},
      {"an API key without a key name in the query",
       R"({"name": "a", "request": {"auth": {"type": "APIKEY", "apikey": [{"key": "in", "value": "Query"}]}}})",
       [](const core::APIConnector& c) {
         // The key is carried as a query parameter, so no authentication type is set. Both
         // "APIKEY" and "Query" are matched without regard to case.
         EXPECT_EQ(c.AuthType, "none");
         ASSERT_EQ(c.QueryParams.size(), 1u);
         // With no key name in the document "X-API-Key" is used, and the placeholder follows from
         // it in variable form, "x_api_key".
         EXPECT_EQ(c.QueryParams[0].Name, "X-API-Key");
         EXPECT_EQ(c.QueryParams[0].DefaultValue, "${x_api_key}");
       },
       {"a: API key em query — mapeada como query param (preencher por grupo)."}},
      {"a raw body without language; other auth types",
       R"({"name": "a", "request": {"body": {"mode": "raw", "raw": "{\"a\": {{v}}}"}, "auth": {"type": "oauth2"}}})",
       [](const core::APIConnector& c) {
         EXPECT_EQ(c.BodyType, "raw");
         EXPECT_EQ(c.BodyFormat, "json");
         // The body is copied character for character. With {{v}} inside it is not valid JSON, so
         // it can't have been parsed and written out again, even though its format is given as
         // json.
         EXPECT_EQ(c.BodyTemplate, "{\"a\": {{v}}}");
         EXPECT_EQ(c.AuthType, "none");
       },
       {}},
      {"headers: later keys win", R"({"name": "a", "request": {"header": [{"key": "K", "value": "1"}, {"key": "K", "value": "2"}]}})",
       [](const core::APIConnector& c) { EXPECT_EQ(c.Headers, (core::StringMap{{"K", "2"}})); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wrapper has no "info" member, so these rows also show that a collection loads without
    // one.
    auto m = mapPostmanContent(std::string(R"({"item": [)") + c.item + "]}");
    ASSERT_TRUE(m.ok()) << m.error().Text();
    ASSERT_EQ(m->connectors.size(), 1u);
    c.check(m->connectors[0]);
    EXPECT_EQ(m->warnings, c.warnings);
  }
}

TEST(PostmanMapping, UnreadableCollections) {
  // A wrong kind anywhere in these rows fails the whole collection, and the message gives the
  // dotted path to the member and the type it expected. Some rows check just the end of that path.
  // The last row is YAML, which the OpenAPI loader would read but which is refused here at its
  // first character.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"item": [{"name": "a", "request": {"description": {"content": "x"}}}]})",
       "Postman Collection inválida: json: cannot unmarshal object into Go struct field "
       "postmanCollection.item.request.description of type string"},
      {R"({"item": {"name": "a"}})", "cannot unmarshal object into Go struct field postmanCollection.item"},
      {R"({"info": {"schema": 2}})", "postmanCollection.info.schema of type string"},
      {R"({"item": [{"request": {"header": [{"key": "a", "disabled": "yes"}]}}]})", "header.disabled of type bool"},
      {R"({"item": [{"request": {"auth": {"type": "bearer", "bearer": {"token": "t"}}}}]})", "auth.bearer"},
      {"[]", "Postman Collection inválida: json: cannot unmarshal array into Go value"},
      {"items:\n - a\n", "Postman Collection inválida: invalid character 'i' looking for beginning of value"},
  };
  for (const auto& [text, want] : cases) {
    auto m = mapPostmanContent(text);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_THAT(m.error().Text(), HasSubstr(want)) << text;
  }
}

// ---- large documents ------------------------------------------------------------------------

// 240 operations over 120 paths, bodies through 12-step $ref chains and allOf.
std::string LargeOpenAPI() {
  std::string paths, schemas;
  for (int i = 0; i < 120; ++i) {
    if (i > 0) paths += ",";
    // Doubled braces are fmt's escape for a literal brace, so "{{id}}" comes out as "{id}".
    // Argument 0 is the index and argument 1 is the index modulo 10, which spreads the resources
    // over ten tags.
    paths += fmt::format(R"("/api/v1/res{0}/{{id}}": {{
      "get": {{"operationId": "getRes{0}", "tags": ["Res{1}"], "parameters": [
        {{"name": "id", "in": "path", "schema": {{"$ref": "#/components/schemas/Chain0"}}}},
        {{"name": "page", "in": "query", "schema": {{"type": "integer", "default": 1}}}}]}},
      "post": {{"operationId": "postRes{0}", "requestBody": {{"content": {{"application/json": {{"schema":
        {{"allOf": [{{"$ref": "#/components/schemas/Body{0}"}}, {{"$ref": "#/components/schemas/Base"}}]}}}}}}}}}}}})",
                         i, i % 10);
    // Each body is reached through one more reference, and its "child" points back at the schema
    // that contains it, so a mapper that expanded references without limit would never finish. The
    // trailing comma is needed because more schemas always follow.
    schemas += fmt::format(R"("Body{0}": {{"$ref": "#/components/schemas/BodyImpl{0}"}},
      "BodyImpl{0}": {{"type": "object", "required": ["f0"], "properties": {{
        "f0": {{"type": "string"}}, "f1": {{"$ref": "#/components/schemas/Chain0"}}, "f2": {{"type": "boolean"}},
        "child": {{"$ref": "#/components/schemas/BodyImpl{0}"}}}}}},)",
                           i);
  }
  // Chain0 refers to Chain1 and so on up to Chain11, which refers to Chain12. That is twelve steps
  // before the integer type defined in the next statement.
  for (int i = 0; i < 12; ++i) schemas += fmt::format(R"("Chain{}": {{"$ref": "#/components/schemas/Chain{}"}},)", i, i + 1);
  schemas += R"("Chain12": {"type": "integer"}, "Base": {"properties": {"created": {"type": "string"}}})";
  return R"({"openapi": "3.0.3", "servers": [{"url": "https://big.example"}], "paths": {)" + paths +
         R"(}, "components": {"schemas": {)" + schemas + "}}}";
}

TEST(DescriptorLargeDocuments, MapEveryOperation) {
  auto m = mapOpenAPIContent(LargeOpenAPI());
  ASSERT_TRUE(m.ok()) << m.error().Text();
  ASSERT_EQ(m->connectors.size(), 240u);
  // "/api/v1/res0/{id}" sorts before the other paths and GET before POST, so indexes 0 and 1 are
  // the two operations of resource 0.
  const auto& get = m->connectors[0];  // "/api/v1/res0/{id}" GET
  EXPECT_EQ(get.Name, "getRes0");
  EXPECT_EQ(get.Category, "Res0");
  ASSERT_EQ(get.PathParams.size(), 1u);
  EXPECT_EQ(get.PathParams[0].Type, "number");  // through the 12-step chain
  const auto& post = m->connectors[1];
  // The four are child, f0, f1 and f2, in name order. "created" from Base is absent because the
  // first allOf member with properties supplies them all.
  ASSERT_EQ(post.BodyParams.size(), 4u);
  EXPECT_EQ(post.BodyParams[2].Name, "f1");
  EXPECT_EQ(post.BodyParams[2].Type, "number");
  // Number and boolean placeholders stand bare, while strings are quoted. The nested object
  // "child" is quoted as well, which is why the note below asks for the template to be looked
  // over.
  EXPECT_EQ(post.BodyTemplate, "{\n  \"child\": \"{{.child}}\",\n  \"f0\": \"{{.f0}}\",\n  \"f1\": {{.f1}},\n  \"f2\": {{.f2}}\n}");
  // Each body's "child" refers back to its own object schema: one nested-fields note per POST.
  ASSERT_EQ(m->warnings.size(), 120u);
  EXPECT_EQ(m->warnings[0], "postRes0: body com campos aninhados (object/array) — revisar o template gerado.");

  // The same shape as a Postman collection of 300 requests in 30 folders.
  std::string items;
  for (int f = 0; f < 30; ++f) {
    std::string requests;
    for (int r = 0; r < 10; ++r) {
      if (r > 0) requests += ",";
      // The folder number goes into the host, so the ten requests of a folder share one base URL,
      // while the request names repeat from folder to folder.
      requests += fmt::format(R"({{"name": "req {}", "request": {{"method": "get", "url": {{"host": ["h{}", "example"],
        "path": ["items", ":id"], "query": [{{"key": "q", "value": "1"}}]}}}}}})",
                              r, f);
    }
    if (f > 0) items += ",";
    items += fmt::format(R"({{"name": "Folder {}", "item": [{}]}})", f, requests);
  }
  auto p = mapPostmanContent(R"({"item": [)" + items + "]}");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->connectors.size(), 300u);
  // 300 requests give 30 entries, so base URLs are listed once each here, whereas the OpenAPI
  // server list keeps its duplicates.
  EXPECT_EQ(p->base_urls.size(), 30u);
  // Names are unique across the whole collection, not per folder: "req 9" occurs once in each
  // folder, and the last folder holds its 30th use.
  EXPECT_EQ(p->connectors.back().Name, "req_9_30");
}

TEST(DescriptorLargeDocuments, RepeatedNamesAreNumberedWithoutRetryingEverySuffix) {
  // Thousands of requests or operations under one name (a collection of unnamed GETs, a copied
  // operationId): each takes the next free suffix; a name already taken literally is skipped.
  constexpr std::size_t kCount = 8000;
  // This item comes first and takes "a_3" literally, so the numbering of the plain "a" items has
  // to step over 3.
  std::string items = R"({"name": "a_3", "request": {}})";
  for (std::size_t i = 0; i < kCount; ++i) items += R"(, {"name": "a", "request": {}})";
  std::string paths;
  for (std::size_t i = 0; i < kCount; ++i) {
    paths += fmt::format(R"({}"/p{}": {{"get": {{"operationId": "same"}}}})", i > 0 ? "," : "", i);
  }
  // The clock starts after the input texts are built, so just the two mappings are timed.
  const auto start = std::chrono::steady_clock::now();
  auto postman = mapPostmanContent(R"({"item": [)" + items + "]}");
  auto openapi = mapOpenAPIContent(R"({"openapi": "3.0.3", "paths": {)" + paths + "}}");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(postman.ok()) << postman.error().Text();
  ASSERT_TRUE(openapi.ok()) << openapi.error().Text();
  ASSERT_EQ(postman->connectors.size(), kCount + 1);
  const std::vector<std::string> first = {postman->connectors[0].Name, postman->connectors[1].Name,
                                          postman->connectors[2].Name, postman->connectors[3].Name};
  EXPECT_EQ(first, (std::vector<std::string>{"a_3", "a", "a_2", "a_4"}));
  // The first "a" has no suffix, the second gets 2, and from the third on the suffix is one more
  // than the position because 3 was taken. The 8000th is therefore "a_8001".
  EXPECT_EQ(postman->connectors.back().Name, "a_" + std::to_string(kCount + 1));
  ASSERT_EQ(openapi->connectors.size(), kCount);
  EXPECT_EQ(openapi->connectors.front().Name, "same");
  // Nothing occupies a suffix in advance here, so the number equals the position: the 8000th is
  // "same_8000".
  EXPECT_EQ(openapi->connectors.back().Name, "same_" + std::to_string(kCount));
  // Trying suffixes from 2 upwards for each name would cost about 8000 * 8000 / 2, or 32 million,
  // lookups per document. The limit is generous so that a slow machine passes.
  EXPECT_LT(took, std::chrono::seconds(10));  // seconds at most, not minutes
}

}  // namespace
}  // namespace connector::apiconnectors
