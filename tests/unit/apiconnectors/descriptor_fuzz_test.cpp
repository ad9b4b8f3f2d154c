// A deterministic random-mutation fuzz run of the descriptor loaders: the fixture documents (JSON,
// YAML, Swagger 2.0, Postman) are damaged in many ways (bytes changed, cut, repeated, YAML and
// JSON tokens, anchors, aliases and references spliced in) and handed to detection and to every
// mapper; each body template a mapping proposes is parsed and rendered by the template engine.
// Every run must end with a result or an error: no crash, no hang, no escaped exception. A fixed
// seed and budget keep the run short and repeatable.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connector/apiconnectors/descriptor_import.hpp"
#include "connector/apiconnectors/openapi_mapping.hpp"
#include "connector/apiconnectors/postman_mapping.hpp"
#include "connector/support/gotemplate.hpp"
#include "connector/support/log.hpp"

namespace connector::apiconnectors {
namespace {

namespace bj = boost::json;

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(CONNECTOR_SOURCE_DIR) + "/tests/fixtures/descriptors/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : seed_(seed) {}
  std::size_t Next(std::size_t bound) {
    seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return bound == 0 ? 0 : static_cast<std::size_t>(seed_ >> 33) % bound;
  }

  std::string Mutate(std::string s) {
    static const char* const kTokens[] = {
        "{", "}", "[", "]", ":", ",", "\"", "'", "\n", "\n  ", "- ", "? ", "&a ", "*a", "&b [*a, *a, *a, *a]", "*b",
        "<<: *a\n", "!!str ", "!!int ", "!!binary ", "|\n", ">-\n", "---\n", "...\n", "%YAML 1.2\n", "#", "~", "null",
        "\"$ref\": \"#/\"", "\"$ref\": \"#/paths\"", "\"$ref\": \"#/components/schemas/Order\"", "$ref: '#'",
        "\"$ref\": \"http://x/\"", "\"allOf\": [{}]", "\"properties\": {\"a\": {\"$ref\": \"#\"}}", "\\u0000",
        "\\ud800", "\xff\xfe", "1e400", "-0", "0x", "{{", "}}", "{{.a}}", "{{range .}}", ":id", "{{baseUrl}}",
        "%zz", "http://", "\t", "\r"};
    const std::size_t edits = 1 + Next(6);
    for (std::size_t e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = Next(s.size());
      switch (Next(6)) {
        case 0:
          s[at] = static_cast<char>(Next(256));
          break;
        case 1:
          s.insert(at, kTokens[Next(std::size(kTokens))]);
          break;
        case 2:
          s.erase(at, 1 + Next(32));
          break;
        case 3:
          s.resize(at);
          break;
        case 4: {  // repeat a piece
          const std::size_t len = 1 + Next(std::min<std::size_t>(64, s.size() - at));
          const std::string piece = s.substr(at, len);
          s.insert(at, piece + piece);
          break;
        }
        default: {  // swap two pieces
          const std::size_t other = Next(s.size());
          std::swap(s[at], s[other]);
          break;
        }
      }
    }
    return s;
  }

 private:
  std::uint64_t seed_;
};

void CheckTemplates(const DescriptorMapping& m) {
  const bj::value data = bj::parse(R"({"a": 1, "name": "x", "age": 3, "tags": ["t"]})");
  for (const auto& c : m.connectors) {
    auto t = tmpl::Template::Parse("body", c.BodyTemplate);
    if (!t.ok()) continue;
    std::string out;
    (void)(*t)->Execute(out, tmpl::Value::Ref(data));
  }
}

TEST(DescriptorFuzz, DamagedDocumentsGiveResultsOrErrors) {
  log::SetStderrEnabled(false);
  const std::vector<std::string> seeds = {Fixture("shop-openapi.json"), Fixture("shop-openapi.yaml"),
                                          Fixture("shop-swagger2.json"), Fixture("shop-postman.json")};
  for (const auto& s : seeds) ASSERT_FALSE(s.empty());
  Mutator mutate(20261217);
  int mapped = 0;
  for (int n = 0; n < 2400; ++n) {
    const std::string text = mutate.Mutate(seeds[static_cast<std::size_t>(n) % seeds.size()]);
    SCOPED_TRACE(n);
    (void)detectFormat(text);
    for (auto* mapper : {&mapOpenAPIContent, &mapSwagger2Content, &mapPostmanContent}) {
      auto m = mapper(text);
      if (m.ok()) {
        ++mapped;
        CheckTemplates(*m);
      } else {
        ASSERT_FALSE(m.error().Text().empty());
      }
    }
  }
  EXPECT_GT(mapped, 100);  // the damage leaves many documents readable
}

TEST(DescriptorFuzz, ExpansionBombsAreRefused) {
  // Aliases nested nine deep: ten to the ninth nodes if expanded.
  std::string laughs = "openapi: 3.0.0\nl0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) laughs += (k ? ", *l" : "*l") + std::to_string(i - 1);
    laughs += "]\n";
  }
  // The same through merge keys.
  std::string merges = "swagger: '2.0'\nm0: &m0 {a: 1, b: 2}\n";
  for (int i = 1; i < 20; ++i) {
    merges += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {x: [*m" + std::to_string(i - 1) + ", *m" +
              std::to_string(i - 1) + "], <<: *m" + std::to_string(i - 1) + "}\n";
  }
  for (const std::string& text : {laughs, merges}) {
    for (auto* mapper : {&mapOpenAPIContent, &mapSwagger2Content}) {
      auto m = mapper(text);
      ASSERT_FALSE(m.ok());
      EXPECT_NE(m.error().Text().find("documento YAML expande para nós demais"), std::string::npos) << m.error().Text();
    }
  }
  // Deep nesting in YAML's flow and block forms.
  std::string flow = "openapi: " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  std::string block = "openapi: 3.0.0\n";
  for (int i = 0; i < 400; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  for (const std::string& text : {flow, block}) {
    auto m = mapOpenAPIContent(text);
    ASSERT_FALSE(m.ok());
  }
}

TEST(DescriptorFuzz, ReferencesAndVariablesCannotMultiplyAProposal) {
  // Small documents that name one large part many times: what they would propose (or convert to)
  // is hundreds of megabytes or more, so they are refused before it is built.
  log::SetStderrEnabled(false);
  const std::string long_text(200'000, 'x');

  // One schema of ten properties with long descriptions, the body of forty operations: each
  // proposal repeats all ten descriptions.
  std::string big = R"({"type": "object", "properties": {)";
  for (int i = 0; i < 10; ++i) {
    big += (i ? "," : "") + fmt::format(R"("p{}": {{"type": "string", "description": "{}"}})", i, long_text);
  }
  big += "}}";
  std::string shared_body = R"({"openapi": "3.0.3", "components": {"schemas": {"Big": )" + big + R"(}}, "paths": {)";
  for (int i = 0; i < 40; ++i) {
    shared_body += fmt::format(R"({}"/p{}": {{"post": {{"requestBody": {{"content": {{"application/json": {{"schema":
      {{"$ref": "#/components/schemas/Big"}}}}}}}}}}}})", i ? "," : "", i);
  }
  shared_body += "}}";

  // Server variables whose defaults name the next variable ten times: nine levels make 10^9.
  std::string variables;
  for (char v = 'a'; v < 'j'; ++v) {
    std::string def;
    for (int k = 0; k < 10; ++k) def += fmt::format("{{{}}}", static_cast<char>(v + 1));
    variables += fmt::format(R"({}"{}": {{"default": "{}"}})", v == 'a' ? "" : ",", v, def);
  }
  variables += R"(, "j": {"default": "x"})";
  const std::string server_variables = R"({"openapi": "3.0.3", "servers": [{"url": "https://{a}", "variables": {)" +
                                       variables + R"(}}], "paths": {"/a": {"get": {}}}})";

  // A Swagger path item with a long response, named by two hundred paths: the conversion would
  // copy the response once per path.
  std::string shared_item = R"({"swagger": "2.0", "host": "h", "paths": {"/base": {"get": {"responses": {"200":
    {"description": ")" + std::string(512'000, 'r') + R"("}}}})";
  for (int i = 0; i < 200; ++i) shared_item += fmt::format(R"(, "/p{}": {{"$ref": "#/paths/~1base"}})", i);
  shared_item += "}}";

  struct Case {
    const char* name;
    const std::string& text;
    Result<DescriptorMapping> (*mapper)(std::string_view);
    const char* error;
  };
  const Case cases[] = {
      {"a schema shared by many operations", shared_body, &mapOpenAPIContent,
       "OpenAPI inválido: proposta de conectores grande demais"},
      {"a Swagger path item shared by many paths", shared_item, &mapSwagger2Content,
       "erro ao converter Swagger 2.0 → OpenAPI 3: documento convertido grande demais"},
      {"server variables naming each other", server_variables, &mapOpenAPIContent,
       "OpenAPI inválido: proposta de conectores grande demais"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.text.size(), std::size_t{5} << 20);  // each fits the intake's limit
    auto m = c.mapper(c.text);
    EXPECT_FALSE(m.ok());
    if (!m.ok()) {
      EXPECT_NE(m.error().Text().find(c.error), std::string::npos) << m.error().Text();
    }
  }
}

}  // namespace
}  // namespace connector::apiconnectors
