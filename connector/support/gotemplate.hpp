#pragma once
// Our template engine with Go's text/template syntax: raw API connector bodies and the console's
// pages use it.
//
//   auto t = tmpl::ParseCached("body", R"({"name": "{{.name}}", "n": {{.n}}})");
//   if (!t.ok()) return t.error();                       // "template: body:1: ..."
//   std::string out;
//   auto r = (*t)->Execute(out, tmpl::Value::Ref(data)); // data: a boost::json::value
//
// The language: text and {{actions}}; trim markers ("{{- " and " -}}" drop the blanks before or
// after); comments {{/* ... */}}; {{if}}/{{else if}}/{{else}}/{{end}}; {{range}} over lists and
// maps (keys in ascending byte order), with {{else}}, {{break}} and {{continue}};
// {{with}}/{{else}}; variables ($x := ..., $x = ..., $ for the data, "range $i, $e := ...");
// pipelines (a | f b); parentheses; field chains (.a.b, $x.a, (f).a); named templates
// ({{define "n"}}, {{template "n" pipeline}}, {{block "n" pipeline}}) parsed from one text or a set
// of files; the functions eq ne lt le gt ge and or not len index slice print printf println html
// js urlquery json, plus functions bound per render (FunctionMap) whose names were declared at
// parse time (ParseOptions::functions).
//
// Printing: an action prints its value in Go's default text form (support/gofmt): texts as they
// are, floats in shortest form with an exponent from 1e+06 up, lists "[a b]", maps "map[k:v]" with
// sorted keys; an absent or null value prints "<no value>". Numbers of JSON data are float64, the
// literals of a template are int when written as integers: like Go. Unlike Go, the comparison
// functions compare an int with a float by value, and index accepts a whole float as a list index
// (JSON data has no ints; Go would refuse both with an error).
//
// Errors read as Go's: "template: body:1: unexpected \"}\" in operand" (parsing),
// "template: body:1:2: executing \"body\" at <.a.b>: nil pointer evaluating interface {}.b"
// (execution). Hostile input is bounded: ParseOptions and Limits cap the source size, the nesting
// depth, the output size, range iterations and the depth of template calls.
//
// Escaping is a pluggable step, off by default (body templates print raw text). To escape by
// context, as HTML pages need, implement Escaper and pass a fresh instance per render in
// RenderOptions::escaper. The engine then hands it every piece of output in order:
//   - Text(): the literal text of the template (what the template's author wrote: trusted). An
//     HTML escaper runs its context state machine over it (text, tag, attribute name, quoted or
//     unquoted attribute value, script, style, URL in an attribute, comment) and appends it.
//   - Print(): the value of each printing action ({{.x}}, {{f .y | g}}), after the pipeline ran.
//     The escaper escapes the value for the context it is in now (entity-escape in text, also
//     quotes in attributes, JSON/JS-escape in script, filter unsafe URL schemes, refuse values in
//     places where nothing is safe) and appends the result. Values made with Value::Trusted carry
//     a content kind (kHTML, kURL, ...) that lets the escaper pass known-safe markup through.
//   - Finish(): the end of the render; an escaper may refuse output that ends inside a tag or
//     attribute.
// Because the escaper sees the output of the branch actually taken, {{if}}/{{range}} and called
// templates need no special handling. For a static check instead (as Go's html/template does when
// it rewrites the tree), gotemplate_tree.hpp exposes the parsed trees: Template::Trees().
//
// Thread model: a parsed Template is immutable and may be executed by any number of threads at
// once; each Execute has its own state. The parse cache is thread-safe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "connector/support/error.hpp"

namespace connector::tmpl {

/// What a trusted text is known to be safe as (for an escaper; ignored without one).
enum class Content : std::uint8_t { kPlain, kHTML, kHTMLAttr, kJS, kCSS, kURL };

/// A value inside a render: absent ("no value"), or a JSON value (null, bool, int64, uint64,
/// double, string, array, object) either borrowed from the caller's data or owned. Cheap to copy.
class Value {
 public:
  Value() = default;  // absent
  /// Borrows `v`: it must outlive the render (the data, or a value a function keeps alive).
  static Value Ref(const boost::json::value& v);
  Value(boost::json::value v);  // NOLINT: owned
  Value(bool b);                // NOLINT
  Value(std::int64_t i);        // NOLINT
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}  // NOLINT
  Value(double d);              // NOLINT
  Value(std::string s);         // NOLINT
  Value(std::string_view s) : Value(std::string(s)) {}  // NOLINT
  Value(const char* s) : Value(std::string(s)) {}       // NOLINT
  /// A text the escaper may take as already safe in the given content kind.
  static Value Trusted(std::string s, Content kind);

  /// True for an absent value and for JSON null (both print "<no value>").
  bool IsNil() const;
  bool IsAbsent() const { return tag_ == Tag::kAbsent; }
  /// The JSON value; null for an absent value.
  const boost::json::value& Json() const;
  /// A value inside this one (an element or a member of Json()), sharing this one's storage.
  Value Member(const boost::json::value& inside) const;
  Content content() const { return content_; }

 private:
  enum class Tag : std::uint8_t { kAbsent, kRef, kInline, kShared };
  Tag tag_ = Tag::kAbsent;
  Content content_ = Content::kPlain;
  const boost::json::value* ref_ = nullptr;             // kRef
  boost::json::value inline_;                           // kInline: scalars only (no allocation)
  std::shared_ptr<const boost::json::value> shared_;    // kShared: texts and containers
};

/// A function bound per render. Its error becomes "error calling NAME: <text>".
using Function = std::function<Result<Value>(std::span<const Value> args)>;
using FunctionMap = std::map<std::string, Function, std::less<>>;

/// Sees each piece of output in order; see the file comment. One instance per render.
class Escaper {
 public:
  virtual ~Escaper() = default;
  virtual void Text(std::string_view text, std::string& out) { out.append(text); }
  virtual Result<void> Print(const Value& v, std::string& out) = 0;
  virtual Result<void> Finish(std::string& out) { return Ok(); }
};

struct Limits {
  std::size_t max_output_bytes = std::size_t{16} << 20;  // of one render
  std::size_t max_range_iterations = 1'000'000;         // all ranges of one render together
  int max_template_depth = 100;                         // nested {{template}} calls
  int max_exec_depth = 1'000;                            // nested blocks, calls and pipelines
};

struct RenderOptions {
  const FunctionMap* functions = nullptr;  // looked up before the built-in functions
  Escaper* escaper = nullptr;
  Limits limits;
};

struct ParseOptions {
  /// Names of the functions renders will bind; a call of any other unknown name fails the parse
  /// ("function \"x\" not defined"), as in Go.
  std::vector<std::string> functions;
  std::size_t max_source_bytes = std::size_t{8} << 20;  // of one text
  int max_nesting = 200;                                 // nested blocks and parentheses
};

struct SourceFile {
  std::string name;  // the template's name and the name in error texts
  std::string text;
};

struct Tree;  // gotemplate_tree.hpp

/// A set of named templates parsed together. Immutable; shared between threads.
class Template {
 public:
  /// Parses one text as the template `name` (plus the templates it defines).
  static Result<std::shared_ptr<const Template>> Parse(std::string_view name, std::string_view text,
                                                       const ParseOptions& opts = {});
  /// Parses several files into one set (like Go's ParseFiles): each file is a template named after
  /// the file; {{define}}s of a later file replace earlier ones of the same name, but an empty
  /// definition never replaces a non-empty one. The first file is the one Execute runs.
  static Result<std::shared_ptr<const Template>> ParseFiles(std::span<const SourceFile> files,
                                                            const ParseOptions& opts = {});

  /// Renders the first template, appending to `out` (on failure `out` holds a partial render).
  Result<void> Execute(std::string& out, const Value& data, const RenderOptions& opts = {}) const;
  /// Renders the template of that name.
  Result<void> ExecuteTemplate(std::string& out, std::string_view name, const Value& data,
                               const RenderOptions& opts = {}) const;

  const std::string& Name() const { return name_; }
  bool Has(std::string_view name) const;
  /// The parsed trees by name, for static passes over the set (gotemplate_tree.hpp).
  const std::map<std::string, std::shared_ptr<const Tree>, std::less<>>& Trees() const { return trees_; }

  Template(std::string name, std::map<std::string, std::shared_ptr<const Tree>, std::less<>> trees);
  ~Template();

 private:
  std::string name_;
  std::map<std::string, std::shared_ptr<const Tree>, std::less<>> trees_;
};

/// Parse once, render many: the template parsed from exactly this name, text and options, taken
/// from a process-wide cache when it was parsed before (a failed parse is cached too). The cache
/// holds a bounded number of texts; the oldest entries leave first.
Result<std::shared_ptr<const Template>> ParseCached(std::string_view name, std::string_view text,
                                                    const ParseOptions& opts = {});

/// Appends the default text form of `v` as an action prints it ("<no value>" for nil).
void AppendPrinted(std::string& out, const Value& v);

/// Go's template.HTMLEscapeString, JSEscapeString and url.QueryEscape.
std::string HTMLEscapeString(std::string_view s);
std::string JSEscapeString(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace connector::tmpl
