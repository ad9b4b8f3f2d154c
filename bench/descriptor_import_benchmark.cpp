// Descriptor import on large documents shaped like real ones: OpenAPI 3 (JSON and block-style
// YAML) with N operations, bodies behind $ref chains and allOf, shared parameters and security
// schemes; the same API as Swagger 2.0; a Postman collection of N requests in folders; and the
// whole intake handler on a pasted document. Aim: a document of 200+ operations maps in well under
// a second.
//
//   descriptor_import_benchmark [--benchmark_filter=...]
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/apiconnectors/descriptor_import.hpp"
#include "connector/apiconnectors/openapi_mapping.hpp"
#include "connector/apiconnectors/postman_mapping.hpp"
#include "connector/support/log.hpp"

namespace {

namespace bj = boost::json;
using namespace connector::apiconnectors;

// Changes only A to Z, whatever the locale; other bytes pass through. The argument is taken by
// value, so the caller's string keeps its case: Res7 gives res7.
std::string ToLowerCopy(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Each resource contributes one path with a GET and a PUT, so the document has operations rounded
// down to an even number: 241 still gives 240.
bj::value OpenAPIDoc(int operations) {
  bj::object paths, schemas;
  const int resources = operations / 2;
  for (int i = 0; i < resources; ++i) {
    const std::string res = fmt::format("Res{}", i);
    // The path for Res7 becomes /api/v1/res7/{id}. The Id parameter is listed on the path and
    // again on both operations, so a mapper has to merge the duplicates. PUT names its own
    // security scheme, while GET falls back to the document-wide one.
    paths[fmt::format("/api/v1/{}/{{id}}", ToLowerCopy(res))] = bj::parse(fmt::format(R"({{
      "parameters": [{{"$ref": "#/components/parameters/Id"}}],
      "get": {{"operationId": "get{0}", "tags": ["{0}"], "summary": "Read one {0}",
        "parameters": [{{"$ref": "#/components/parameters/Id"}}, {{"$ref": "#/components/parameters/Page"}},
                       {{"name": "X-Request-Id", "in": "header", "schema": {{"type": "string"}}}}],
        "responses": {{"200": {{"description": "ok", "content": {{"application/json": {{"schema": {{"$ref": "#/components/schemas/{0}"}}}}}}}}}}}},
      "put": {{"operationId": "put{0}", "tags": ["{0}"], "security": [{{"key": []}}],
        "parameters": [{{"$ref": "#/components/parameters/Id"}}],
        "requestBody": {{"content": {{"application/json": {{"schema": {{"allOf": [{{"$ref": "#/components/schemas/{0}"}},
          {{"$ref": "#/components/schemas/Audit"}}]}}}}}}}}}}}})",
                                                                                      res));
    // An alias that only points to the Impl schema. A PUT body is therefore reached through allOf,
    // then this reference, then the object itself.
    schemas[res] = bj::parse(fmt::format(R"({{"$ref": "#/components/schemas/{}Impl"}})", res));
    // The parent property refers back to the schema that contains it, so code that expands
    // references must stop at a cycle. The size property leads into the chain of L schemas below.
    schemas[res + "Impl"] = bj::parse(fmt::format(R"({{"type": "object", "required": ["name"], "properties": {{
      "name": {{"type": "string", "description": "Name of the {0}"}}, "size": {{"$ref": "#/components/schemas/L0"}},
      "active": {{"type": "boolean", "default": true}}, "tags": {{"type": "array", "items": {{"type": "string"}}}},
      "parent": {{"$ref": "#/components/schemas/{0}Impl"}}, "limit": {{"type": "integer", "default": 1000000}}}}}})",
                                                  res));
  }
  // L0 to L15 each point to the next, so resolving L0 takes 16 steps before it arrives at the
  // integer type of L16. The Id parameter uses this chain too, which makes every operation go
  // through it.
  for (int i = 0; i < 16; ++i) schemas[fmt::format("L{}", i)] = bj::parse(fmt::format(R"({{"$ref": "#/components/schemas/L{}"}})", i + 1));
  schemas["L16"] = bj::parse(R"({"type": "integer"})");
  // Has properties but no type, so the mapper gets no explicit statement that this part of allOf
  // is an object.
  schemas["Audit"] = bj::parse(R"({"properties": {"by": {"type": "string"}}})");
  // paths and schemas are moved into the result and must not be used after this point. The server
  // address holds an {env} variable that only becomes concrete through its default, prod.
  return bj::object{
      {"openapi", "3.0.3"},
      {"info", bj::object{{"title", "Big"}, {"version", "1"}}},
      {"servers", bj::parse(R"([{"url": "https://{env}.big.example/", "variables": {"env": {"default": "prod"}}}])")},
      {"security", bj::parse(R"([{"bearer": []}])")},
      {"paths", std::move(paths)},
      {"components", bj::object{{"schemas", std::move(schemas)},
                                {"parameters", bj::parse(R"({"Id": {"name": "id", "in": "path", "required": true, "schema": {"$ref": "#/components/schemas/L0"}},
                                  "Page": {"name": "page", "in": "query", "schema": {"type": "integer", "default": 1}}})")},
                                {"securitySchemes", bj::parse(R"({"bearer": {"type": "http", "scheme": "bearer"},
                                  "key": {"type": "apiKey", "in": "query", "name": "api-key"}})")}}}};
}

// Block-style YAML, every key and text quoted as JSON (a valid YAML form).
void EmitYaml(std::string& out, const bj::value& v, int indent) {
  // The caller has just written a key with its colon, or a dash, and no space or line break after
  // it. Each branch therefore starts with a space or a new line and ends with a new line.
  // {"a":[1]} at indent 0 gives a line with "a": and below it, two spaces in, - 1.
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  if (const auto* o = v.if_object()) {
    // An empty container needs the inline form; a key followed by nothing would be read as null in
    // YAML. Arrays are treated the same way below.
    if (o->empty()) {
      out += " {}\n";
      return;
    }
    out += "\n";
    for (const auto& kv : *o) {
      // Serializing the key as a JSON value puts it in quotes and escapes it, so a key such as 200
      // stays text.
      out += pad + bj::serialize(bj::value(kv.key())) + ":";
      EmitYaml(out, kv.value(), indent + 2);
    }
  } else if (const auto* a = v.if_array()) {
    if (a->empty()) {
      out += " []\n";
      return;
    }
    out += "\n";
    for (const auto& e : *a) {
      out += pad + "-";
      EmitYaml(out, e, indent + 2);
    }
  } else {
    // Text keeps its JSON quotes, so a version "1" remains a string while numbers and booleans
    // stay bare.
    out += " " + bj::serialize(v) + "\n";
  }
}

// Every path has a GET and a POST, so an odd count is rounded down as in OpenAPIDoc. Only the
// paths grow with the count: all POST bodies refer to the one Item definition, passed in the
// Swagger 2.0 way as a parameter located in the body.
std::string Swagger2Doc(int operations) {
  bj::object paths;
  for (int i = 0; i < operations / 2; ++i) {
    paths[fmt::format("/res{}/{{id}}", i)] = bj::parse(fmt::format(R"({{
      "get": {{"operationId": "get{0}", "parameters": [{{"$ref": "#/parameters/Id"}}, {{"name": "q", "in": "query", "type": "string"}}]}},
      "post": {{"operationId": "post{0}", "parameters": [{{"$ref": "#/parameters/Id"}},
        {{"name": "body", "in": "body", "schema": {{"$ref": "#/definitions/Item"}}}}]}}}})",
                                                                  i));
  }
  bj::object doc{{"swagger", "2.0"},
                 {"host", "api.big.example"},
                 {"basePath", "/v2"},
                 {"schemes", bj::array{"https"}},
                 {"consumes", bj::array{"application/json"}},
                 {"securityDefinitions", bj::parse(R"({"basic": {"type": "basic"}})")},
                 {"security", bj::parse(R"([{"basic": []}])")},
                 {"parameters", bj::parse(R"({"Id": {"name": "id", "in": "path", "required": true, "type": "integer"}})")},
                 {"definitions", bj::parse(R"({"Item": {"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "number"}}}})")},
                 {"paths", std::move(paths)}};
  return bj::serialize(doc);
}

// Requests come in folders of ten and a remainder is dropped: 305 gives 30 folders and 300
// requests. They differ only in their names.
std::string PostmanDoc(int requests) {
  bj::array folders;
  for (int f = 0; f < requests / 10; ++f) {
    bj::array items;
    for (int r = 0; r < 10; ++r) {
      // Four braces on each side leave two after fmt, the form of a Postman variable: {{token}}.
      // The raw body is JSON text inside a JSON string, so its quotes stay escaped.
      items.push_back(bj::parse(fmt::format(R"({{"name": "Request {}", "request": {{"method": "post",
        "url": {{"raw": "https://api.big.example/v1/items/:id?x=1", "protocol": "https", "host": ["api", "big", "example"],
                "path": ["v1", "items", ":id"], "query": [{{"key": "x", "value": "1"}}]}},
        "header": [{{"key": "X-Token", "value": "{{{{token}}}}"}}],
        "body": {{"mode": "raw", "raw": "{{\"a\": 1}}", "options": {{"raw": {{"language": "json"}}}}}},
        "auth": {{"type": "apikey", "apikey": [{{"key": "key", "value": "X-Key"}}, {{"key": "in", "value": "header"}}]}}}}}})",
                                            r)));
    }
    folders.push_back(bj::object{{"name", fmt::format("Folder {}", f)}, {"item", std::move(items)}});
  }
  return bj::serialize(bj::object{{"info", bj::object{{"name", "Big"}, {"schema", "https://schema.getpostman.com/json/collection/v2.1.0/"}}},
                                  {"item", std::move(folders)}});
}

// The caller builds the text before this is entered, so generating the document is not timed. The
// mapping result is local to each round, and its destruction is part of the measured time.
template <class F>
void Run(benchmark::State& state, const std::string& text, F map) {
  std::size_t connectors = 0;
  for (auto _ : state) {
    auto m = map(text);
    if (!m.ok()) {
      // After SkipWithError the loop must be left by hand, otherwise the rest of the round would
      // read connectors from a failed result.
      state.SkipWithError(m.error().Text().c_str());
      return;
    }
    // Kept for the counter after the loop, which shows how many connectors the timed work really
    // produced.
    connectors = m->connectors.size();
    benchmark::DoNotOptimize(m->connectors.data());
  }
  state.counters["connectors"] = static_cast<double>(connectors);
  state.counters["KiB"] = static_cast<double>(text.size()) / 1024.0;
}

void BM_OpenAPIJson(benchmark::State& state) {
  Run(state, bj::serialize(OpenAPIDoc(static_cast<int>(state.range(0)))), &mapOpenAPIContent);
}
void BM_OpenAPIYaml(benchmark::State& state) {
  // The comment has no line break on purpose: EmitYaml starts a non-empty object with one, and
  // that ends the comment before the first key.
  std::string yaml = "# generated";
  EmitYaml(yaml, OpenAPIDoc(static_cast<int>(state.range(0))), 0);
  // Passes the same mapping function as the JSON case, so the two differ only in the form of the
  // text.
  Run(state, yaml, &mapOpenAPIContent);
}
void BM_Swagger2(benchmark::State& state) { Run(state, Swagger2Doc(static_cast<int>(state.range(0))), &mapSwagger2Content); }
void BM_Postman(benchmark::State& state) { Run(state, PostmanDoc(static_cast<int>(state.range(0))), &mapPostmanContent); }

// The whole handler: request decoding, detection, mapping and the answer's JSON.
void BM_IntakeHandler(benchmark::State& state) {
  // The document is serialized, placed in a string field and serialized again, so its quotes are
  // escaped in the body. The handler has to undo that layer first, and the KiB counter is larger
  // than in BM_OpenAPIJson for the same argument.
  const std::string body = bj::serialize(bj::object{{"source", "text"}, {"content", bj::serialize(OpenAPIDoc(static_cast<int>(state.range(0))))}});
  for (auto _ : state) {
    auto reply = parseDescriptorHandler(body);
    // The handler reports failure through the status and not through a result object, so the
    // status is checked on every round.
    if (reply.status != 200) {
      state.SkipWithError(reply.body.c_str());
      return;
    }
    benchmark::DoNotOptimize(reply.body.data());
  }
  state.counters["KiB"] = static_cast<double>(body.size()) / 1024.0;
}

// 240 stands for the document of 200+ operations in the aim, and 2000 shows how the cost grows:
// about 8.3 times the time of the small case means linear growth.
BENCHMARK(BM_OpenAPIJson)->Arg(240)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAPIYaml)->Arg(240)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Swagger2)->Arg(240)->Arg(2000)->Unit(benchmark::kMillisecond);
// Multiples of ten, so PostmanDoc drops nothing: 30 and 300 folders.
BENCHMARK(BM_Postman)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntakeHandler)->Arg(240)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the log is silenced once, before any benchmark
// runs. Initialize must come before the run because it reads the --benchmark_ options, such as the
// filter.
int main(int argc, char** argv) {
  connector::log::SetStderrEnabled(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
