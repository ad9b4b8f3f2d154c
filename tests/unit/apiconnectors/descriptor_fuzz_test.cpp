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

}  // namespace
}  // namespace connector::apiconnectors
