/*
 * Exercises a Go-style template engine from parsing to output: recorded vectors, tables of sources
 * with expected text or errors, file sets, caller-supplied functions, escaping, limits and the
 * parse cache. Most cases go through one helper that parses, executes and hands back either the
 * output or the first error, so parse and execution failures are told apart by their message. JSON
 * data has its numbers turned into doubles before it reaches a template, and the expected texts
 * depend on that. The later tests call the engine's own entry points, where function names are
 * declared at parse time and bound at execution.
 */
#include "connector/support/gotemplate.hpp"

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/support/json.hpp"

namespace connector::tmpl {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Data as the engine gets it from a call: JSON numbers are float64.
bj::value Data(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  // Changes the parsed value in place. Without it 1234567 would reach the template as an integer,
  // while the tables expect the float64 form 1.234567e+06.
  json::NumbersToDouble(*v);
  return *v;
}

// The template name is fixed as "body", which is why expected messages begin with "template:
// body:". If execution fails, whatever was already written to out is dropped and the caller sees
// the error alone.
Result<std::string> Render(std::string_view text, const bj::value& data, const RenderOptions& ropts = {},
                           const ParseOptions& popts = {}) {
  auto t = Template::Parse("body", text, popts);
  if (!t.ok()) return t.error();
  std::string out;
  if (auto r = (*t)->Execute(out, Value::Ref(data), ropts); !r.ok()) return r.error();
  return out;
}

// ---- reference vectors of Go's text/template ----------------------------------------------

TEST(TemplateVectors, MatchGo) {
  std::ifstream in(std::string(CONNECTOR_SOURCE_DIR) + "/tests/fixtures/vectors/go-text-forms.jsonl");
  ASSERT_TRUE(in.good());
  // Holds the data record seen last; vectors are rendered with it, so the order of lines in the
  // file matters.
  std::optional<bj::value> data;
  int checked = 0;
  std::string line;
  while (std::getline(in, line)) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v.ok()) << line;
    const bj::object& o = v->as_object();
    const std::string kind(o.at("kind").as_string());
    if (kind == "template data") {
      data = o.at("input");
      json::NumbersToDouble(*data);
      continue;
    }
    // rfind with position 0 is a prefix test. It lets through both the plain vectors and the parse
    // error ones, and skips kinds that belong to other tests.
    if (kind.rfind("text/template", 0) != 0) continue;
    ASSERT_TRUE(data.has_value()) << "the data line comes first";
    // The template source is stored under "note"; "output" is the rendered text or, for a parse
    // error, the full message.
    const std::string source(o.at("note").as_string());
    const std::string want(o.at("output").as_string());
    SCOPED_TRACE(source);
    auto got = Render(source, *data);
    if (kind == "text/template parse error") {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), want);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, want);
    }
    ++checked;
  }
  // Catches a file with no matching records, where the loop would otherwise pass without testing a
  // thing.
  EXPECT_GT(checked, 0);
}

// ---- the language --------------------------------------------------------------------------

constexpr std::string_view kData = R"({
  "name": "Ana", "n": 1234567, "f": 12.5, "i": 3, "t": true, "nul": null, "empty": [],
  "list": [1, "x"], "m": {"b": 1, "a": "z"}, "html": "<b>&</b>",
  "items": [{"id": 1, "tag": "a"}, {"id": 2, "tag": "b"}, {"id": 3, "tag": "c"}]
})";

// In the error tests, want holds the message, or part of it, instead of the output.
struct RenderCase {
  const char* source;
  const char* want;
};

TEST(TemplateLanguage, RendersLikeGo) {
  const bj::value data = Data(kData);
  // Some results are easy to misread. A trim marker needs a space after the dash, so {{-3}} is the
  // number -3. Maps are walked in key order, so the values of m come out as z,1. A piped value
  // becomes the last argument, which gives Ana-3. print puts a space between two operands only
  // when neither is a string, hence 1 2ab3. len counts bytes, and eq with several arguments is
  // true if one of them matches.
  const RenderCase cases[] = {
      // text, comments, trim markers
      {"plain text", "plain text"},
      {"a{{/* comment */}}b", "ab"},
      {"a  {{- .name -}}  \n b", "aAnab"},
      {"a {{- /* c */ -}} b", "ab"},
      {"{{- 3}}", "3"},
      {"{{-3}}", "-3"},
      // printing
      {"{{.name}} {{.n}} {{.f}} {{.i}} {{.t}}", "Ana 1.234567e+06 12.5 3 true"},
      {"{{.nul}}|{{.absent}}|{{.absent.deeper}}", "<no value>|<no value>|<no value>"},
      {"{{.list}} {{.m}} {{.empty}}", "[1 x] map[a:z b:1] []"},
      {"{{.items}}", "[map[id:1 tag:a] map[id:2 tag:b] map[id:3 tag:c]]"},
      {"{{1.5}} {{1e6}} {{0x10}} {{'a'}} {{1_000}} {{true}}", "1.5 1e+06 16 97 1000 true"},
      {"{{`raw \\n`}} {{\"q\\n\" | len}} {{\"\\u00e9\"}}", "raw \\n 2 é"},
      {"{{.html}}", "<b>&</b>"},
      // conditions
      {"{{if .t}}yes{{else}}no{{end}}", "yes"},
      {"{{if .nul}}a{{else if .name}}b{{else}}c{{end}}", "b"},
      {"{{if .absent}}a{{else if .empty}}b{{else}}c{{end}}", "c"},
      {"{{if eq .i 3}}int{{end}} {{if eq .i 3.0}}float{{end}}", "int float"},
      {"{{with .name}}hi {{.}}{{end}}|{{with .absent}}x{{else}}none{{end}}", "hi Ana|none"},
      // range
      {"{{range .list}}[{{.}}]{{end}}", "[1][x]"},
      {"{{range $i, $e := .list}}{{$i}}={{$e}};{{end}}", "0=1;1=x;"},
      {"{{range $k, $v := .m}}{{$k}}:{{$v}} {{end}}", "a:z b:1 "},
      {"{{range $v := .m}}{{$v}},{{end}}", "z,1,"},
      {"{{range .empty}}x{{else}}none{{end}}|{{range .absent}}x{{else}}none{{end}}", "none|none"},
      {"{{range .items}}{{if eq .id 2.0}}{{break}}{{end}}{{.tag}}{{end}}", "a"},
      {"{{range .items}}{{if eq .tag \"b\"}}{{continue}}{{end}}{{.tag}}{{end}}", "ac"},
      {"{{range .items}}{{$.name}}{{.id}} {{end}}", "Ana1 Ana2 Ana3 "},
      // variables
      {"{{$x := .name}}{{$x}}", "Ana"},
      {"{{$x := 1}}{{if .t}}{{$x = 2}}{{end}}{{$x}}", "2"},
      {"{{with $x := .m}}{{$x.a}}{{end}}", "z"},
      // pipelines, parentheses, chains
      {"{{.name | printf \"%q\"}}", "\"Ana\""},
      {"{{(.m).a}} {{(index .items 1).tag}}", "z b"},
      {"{{.i | printf \"%v-%v\" .name}}", "Ana-3"},
      // functions
      {"{{printf \"%s has %d items costing %.2f\" .name 3 .f}}", "Ana has 3 items costing 12.50"},
      {"{{printf \"%d|%x|%5.1f|%-4s|%04d|%+d\" .i 255 .f \"ab\" 7 5}}", "3|ff| 12.5|ab  |0007|+5"},
      {"{{printf \"%v %v %T %T\" .list .m .name .f}}", "[1 x] map[a:z b:1] string float64"},
      {"{{printf \"%d\"}}|{{printf \"%d\" \"x\"}}|{{printf \"a\" 1}}|{{printf \"%\"}}",
       "%!d(MISSING)|%!d(string=x)|a%!(EXTRA int=1)|%!(NOVERB)"},
      {"{{printf \"%[2]s %[1]s\" \"a\" \"b\"}} {{printf \"%q %c %U\" 65 65 65}}", "b a 'A' A U+0041"},
      {"{{print 1 2 \"a\" \"b\" 3}}|{{println .name 1}}|", "1 2ab3|Ana 1\n|"},
      {"{{len .list}} {{len .name}} {{len .m}}", "2 3 2"},
      {"{{index .list 1}} {{index .m \"a\"}} {{index .items 0 \"tag\"}} {{index .m \"zz\"}}", "x z a <no value>"},
      {"{{slice .name 1 2}} {{slice .list 1}} {{slice .name}}", "n [x] Ana"},
      {"{{html .html}} {{html .absent}}", "&lt;b&gt;&amp;&lt;/b&gt; &lt;no value&gt;"},
      {"{{js \"it's <x> = \\\"y\\\"\"}}", "it\\'s \\u003Cx\\u003E \\u003D \\\"y\\\""},
      {"{{urlquery \"a b&c/d\"}}", "a+b%26c%2Fd"},
      {"{{json .m}} {{json .html}} {{json .absent}}", "{\"a\":\"z\",\"b\":1} \"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\" null"},
      {"{{and .t .name}} {{and .nul .name}} {{or .nul .name}} {{or .nul .empty}} {{not .t}}", "Ana <no value> Ana [] false"},
      {"{{if and .t (gt .f 10.0)}}big{{end}}", "big"},
      {"{{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1 2}} {{ne .name \"Bo\"}} {{eq .i 1 2 3}}", "true true true false true true"},
      {"{{eq .absent .nul}} {{eq .name .absent}}", "true false"},
      // named templates
      {"{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" .name}}{{template \"x\"}}", "[Ana][<no value>]"},
      {"{{block \"b\" .i}}<{{.}}>{{end}}", "<3>"},
      {"{{define \"v\"}}{{$}}{{end}}{{$x := 1}}{{template \"v\" 2}}", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto got = Render(c.source, data);
    // ASSERT ends the whole test here because *got needs a value; a wrong text below marks the
    // failure and lets the other cases run.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TemplateLanguage, ParseErrorsReadAsGo) {
  // Parse messages carry a line but no column. The line is that of the failing action: two
  // newlines before {{if}} give body:3.
  const RenderCase cases[] = {
      {"{{.name}", "template: body:1: unexpected \"}\" in operand"},
      {"{{.first-name}}", "template: body:1: bad character U+002D '-'"},
      {"{{if .t}}x", "template: body:1: unexpected EOF"},
      {"{{end}}", "template: body:1: unexpected {{end}}"},
      {"{{else}}", "template: body:1: unexpected {{else}}"},
      {"{{.name", "template: body:1: unclosed action"},
      {"{{nofunc 1}}", "template: body:1: function \"nofunc\" not defined"},
      {"{{$x}}", "template: body:1: undefined variable \"$x\""},
      {"{{break}}", "template: body:1: {{break}} outside {{range}}"},
      {"a\n{{.x | 1}}", "template: body:2: non executable command in pipeline stage 2"},
      {"line\n\n{{if}}", "template: body:3: missing value for if"},
      {"{{/* open", "template: body:1: unclosed comment"},
      {"{{\"abc}}", "template: body:1: unterminated quoted string"},
      {"{{range $i, $e, $f := .list}}{{end}}", "template: body:1: too many declarations in range"},
      {"{{3.x}}", "template: body:1: bad number syntax: \"3.x\""},
      {"{{\"a\".b}}", "template: body:1: unexpected . after term \"\\\"a\\\"\""},
      {"{{)}}", "template: body:1: unexpected right paren U+0029 ')'"},
      {"{{(1}}", "template: body:1: unclosed left paren"},
      {"{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}",
       "template: body:1: template: multiple definition of template \"a\""},
      {"{{.x}}{{template 3}}", "template: body:1: unexpected \"3\" in template clause"},
      {"{{99999999999999999999}}", "template: body:1: integer overflow: \"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // A null value is enough as data, since each source must fail before execution starts.
    auto got = Render(c.source, bj::value());
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(TemplateLanguage, ExecutionErrorsNamePlaceAndCause) {
  const bj::value data = Data(kData);
  // Execution messages add a column, the byte offset from 0 within the line. In {{.nul.x}} the
  // field .x begins at offset 6, giving 1:6; after a newline the count starts again, giving 2:3
  // for index. For a chain of fields the position is that of the last one, even when an earlier
  // field fails, as in .a.b at 1:18. In the final case printf yields 10 bytes, so index asks for
  // element 10 of a list of two.
  const RenderCase cases[] = {
      {"{{.nul.x}}", "template: body:1:6: executing \"body\" at <.nul.x>: nil pointer evaluating interface {}.x"},
      {"{{.name.x}}", "template: body:1:7: executing \"body\" at <.name.x>: can't evaluate field x in type string"},
      {"x\n {{index .list 5}}",
       "template: body:2:3: executing \"body\" at <index .list 5>: error calling index: index out of range: 5"},
      {"{{template \"nope\"}}",
       "template: body:1:11: executing \"body\" at <{{template \"nope\"}}>: template \"nope\" not defined"},
      {"{{.name 1}}", "template: body:1:2: executing \"body\" at <.name>: name is not a method but has arguments"},
      {"{{lt .t .t}}", "template: body:1:2: executing \"body\" at <lt .t .t>: error calling lt: invalid type for comparison"},
      {"{{eq .name 1}}", "error calling eq: incompatible types for comparison"},
      {"{{range .name}}{{end}}", "range can't iterate over Ana"},
      {"{{len 3}}", "error calling len: len of type int"},
      {"{{nil}}", "nil is not a command"},
      {"{{printf 3}}", "wrong type for value; expected string; got int"},
      {"{{not}}", "wrong number of args for not: want 1 got 0"},
      {"{{1 2}}", "can't give argument to non-function 1"},
      {"{{define \"d\"}}{{.a.b}}{{end}}{{template \"d\" .name}}",
       "template: body:1:18: executing \"d\" at <.a.b>: can't evaluate field a in type string"},
      {"{{.absent | printf \"%s\" | len | index .list}}", "error calling index: index out of range: 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto got = Render(c.source, data);
    ASSERT_FALSE(got.ok()) << *got;
    // An expected text that starts with "template:" is the full message and must match exactly;
    // the others are fragments to be found in it.
    if (std::string_view(c.want).rfind("template:", 0) == 0) {
      EXPECT_EQ(got.error().Text(), c.want);
    } else {
      EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
    }
  }
}

TEST(TemplateSet, FilesShareDefinitionsAndTheFirstIsExecuted) {
  // The order matters twice: the first file gives the set its name and is the one Execute runs,
  // and later files can redefine what earlier ones defined.
  const SourceFile files[] = {
      {"layout.html", "<main>{{template \"content\" .}}</main>{{block \"foot\" .}}default foot{{end}}"},
      {"page.html", "{{define \"content\"}}Hello {{.name}}{{end}}{{define \"foot\"}}{{end}}"},
      {"other.html", "{{define \"content\"}}Bye {{.name}}{{end}}"},
  };
  auto set = Template::ParseFiles(files);
  ASSERT_TRUE(set.ok()) << set.error().Text();
  const bj::value data = Data(R"({"name": "Ana"})");
  std::string out;
  ASSERT_TRUE((*set)->Execute(out, Value::Ref(data)).ok());
  // The later file's "content" wins; the empty "foot" does not replace the block's body.
  EXPECT_EQ(out, "<main>Bye Ana</main>default foot");

  out.clear();
  // page.html contains nothing but definitions, so running it by name succeeds and writes no text.
  ASSERT_TRUE((*set)->ExecuteTemplate(out, "page.html", Value::Ref(data)).ok());
  EXPECT_EQ(out, "");
  // An unknown name is reported against the first file, which stands for the whole set.
  auto missing = (*set)->ExecuteTemplate(out, "nope", Value::Ref(data));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "template: no template \"nope\" associated with template \"layout.html\"");

  // One file that doesn't parse fails the whole set, and the message names that file, b.html, not
  // the first.
  const SourceFile broken[] = {{"a.html", "ok"}, {"b.html", "{{if}}"}};
  auto bad = Template::ParseFiles(broken);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "template: b.html:1: missing value for if");
}

TEST(TemplateFunctions, BoundPerRenderAndDeclaredAtParse) {
  ParseOptions popts;
  // Parsing checks just the names, so a template can be parsed before the functions exist. "len"
  // is listed although it is a built-in, because the test later replaces it.
  popts.functions = {"upper", "len", "fail"};
  auto t = Template::Parse("page", "{{upper .name}} {{.name | upper}} {{len .name}}", popts);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  const bj::value data = Data(R"({"name": "ana"})");

  // A piped value arrives as an ordinary argument, so {{upper .name}} and {{.name | upper}} both
  // find it in args[0].
  auto upper = [](std::span<const Value> args) -> Result<Value> {
    std::string s(args[0].Json().as_string());
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value(s);
  };
  FunctionMap fns{{"upper", upper}, {"len", [](std::span<const Value>) -> Result<Value> { return Value("own len"); }}};
  RenderOptions ropts;
  // The options hold a pointer to the map, so fns must outlive each Execute that uses them.
  ropts.functions = &fns;
  std::string out;
  ASSERT_TRUE((*t)->Execute(out, Value::Ref(data), ropts).ok());
  EXPECT_EQ(out, "ANA ANA own len");  // a bound function replaces a built-in of the same name

  // Not bound at render time.
  out.clear();
  // The same parsed template runs without options here: parsing accepted "upper", so the gap shows
  // up at execution and as an error.
  auto unbound = (*t)->Execute(out, Value::Ref(data));
  ASSERT_FALSE(unbound.ok());
  EXPECT_THAT(unbound.error().Text(), HasSubstr("\"upper\" is not a defined function"));

  // A function's error is the call's error.
  FunctionMap failing{{"fail", [](std::span<const Value>) -> Result<Value> { return Error::Make("boom"); }}};
  // Points the same options at another map; "fail" was already among the names declared in popts,
  // so the new template parses.
  ropts.functions = &failing;
  auto t2 = Template::Parse("page", "{{fail 1}}", popts);
  ASSERT_TRUE(t2.ok());
  auto failed = (*t2)->Execute(out, Value::Ref(data), ropts);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "template: page:1:2: executing \"page\" at <fail 1>: error calling fail: boom");
}

// A small contextual escaper: it follows '<' ... '>' and quotes in the template's own text and
// escapes printed values for text or for a quoted attribute value; a value inside a tag but
// outside quotes is refused, and output may not end inside a tag.
class TagEscaper : public Escaper {
 public:
  // Template text passes through unchanged; it is scanned just to learn where the next value will
  // land. After <a title=" both flags are set, so the value that follows counts as quoted. A '>'
  // inside quotes doesn't close the tag, and a quote outside a tag is ignored.
  void Text(std::string_view text, std::string& out) override {
    for (char c : text) {
      if (!in_tag_ && c == '<') in_tag_ = true;
      else if (in_tag_ && !quote_ && c == '>') in_tag_ = false;
      else if (in_tag_ && c == '"') quote_ = !quote_;
    }
    out.append(text);
  }
  Result<void> Print(const Value& v, std::string& out) override {
    // Text marked as HTML is written as it is only between tags. Inside a tag it falls through to
    // the checks below, so in a quoted attribute it is escaped like other values.
    if (v.content() == Content::kHTML && !in_tag_) {
      out += v.Json().as_string();
      return Ok();
    }
    if (in_tag_ && !quote_) return Error::Make("value in an unquoted tag position");
    std::string text;
    AppendPrinted(text, v);
    // Escaping comes after printing, so lists, maps and numbers are covered as well as strings. A
    // double quote becomes &#34; and can't end the attribute.
    out += HTMLEscapeString(text);
    return Ok();
  }
  // Writes nothing itself; it only reports whether the text seen so far left a tag open.
  Result<void> Finish(std::string&) override {
    if (in_tag_) return Error::Make("output ends inside a tag");
    return Ok();
  }

 private:
  // Carried from one Text or Print call to the next, and not reset by Finish, so one object serves
  // one render.
  bool in_tag_ = false, quote_ = false;
};

TEST(TemplateEscaping, EscaperSeesTextAndValuesInOrder) {
  const bj::value data = Data(R"({"v": "\"><script>x</script>", "items": ["<i>", "&"]})");
  ParseOptions popts;
  popts.functions = {"safe"};
  // Returns its argument marked as kHTML, which is what makes Print skip the escaping for the <em>
  // case.
  FunctionMap fns{{"safe", [](std::span<const Value> a) -> Result<Value> {
                     return Value::Trusted(std::string(a[0].Json().as_string()), Content::kHTML);
                   }}};
  struct Case {
    const char* source;
    const char* want;  // empty: an error is expected
    const char* error;
  };
  // The cases cover a quoted attribute, plain text, values printed inside a range and inside a
  // named template, and the two refusals. Text and values from a named template pass through the
  // same escaper in output order.
  const Case cases[] = {
      {"<a title=\"{{.v}}\">{{.v}}</a>",
       "<a title=\"&#34;&gt;&lt;script&gt;x&lt;/script&gt;\">&#34;&gt;&lt;script&gt;x&lt;/script&gt;</a>", ""},
      {"<ul>{{range .items}}<li>{{.}}</li>{{end}}</ul>", "<ul><li>&lt;i&gt;</li><li>&amp;</li></ul>", ""},
      {"{{define \"x\"}}<b>{{.}}</b>{{end}}{{template \"x\" .v}}",
       "<b>&#34;&gt;&lt;script&gt;x&lt;/script&gt;</b>", ""},
      {"<p>{{safe \"<em>ok</em>\"}}</p>", "<p><em>ok</em></p>", ""},
      {"<a {{.v}}>", "", "value in an unquoted tag position"},
      {"<a href=\"x\"", "", "output ends inside a tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // Made anew for each case: a refused render ends with in_tag_ still set, and the next one
    // would start as if inside a tag.
    TagEscaper escaper;
    RenderOptions ropts;
    ropts.escaper = &escaper;
    ropts.functions = &fns;
    auto got = Render(c.source, data, ropts, popts);
    // Tests the first character, so an empty want selects the error branch.
    if (*c.want) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
    }
  }
}

TEST(TemplateLimits, HostileTemplatesFailClearlyOrStayBounded) {
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  bj::value data = Data(R"({"name": "Ana"})");
  // A thousand elements let a few nested ranges reach huge counts, while the 1 MiB string below
  // makes output grow fast with few iterations. The two limits can thus be hit separately.
  bj::array thousand;
  for (int i = 0; i < 1000; ++i) thousand.emplace_back(static_cast<double>(i));
  data.as_object()["l"] = thousand;
  data.as_object()["big"] = std::string(std::size_t{1} << 20, 'x');

  // Deep nesting of blocks and of parentheses.
  auto nested = Render(repeat("{{if .name}}", 5000) + repeat("{{end}}", 5000), data);
  ASSERT_FALSE(nested.ok());
  EXPECT_THAT(nested.error().Text(), HasSubstr("max nesting depth exceeded (200)"));
  // Parentheses are counted on their own, with a separate message from the one for nested blocks.
  auto parens = Render("{{" + repeat("(", 5000) + "1" + repeat(")", 5000) + "}}", data);
  ASSERT_FALSE(parens.ok());
  EXPECT_THAT(parens.error().Text(), HasSubstr("max expression depth exceeded (200)"));
  // Within the limit it works.
  auto fine = Render(repeat("{{if .name}}", 150) + "in" + repeat("{{end}}", 150), data);
  ASSERT_TRUE(fine.ok()) << fine.error().Text();
  EXPECT_EQ(*fine, "in");

  // Recursion through named templates.
  auto recursive = Render("{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}", data);
  ASSERT_FALSE(recursive.ok());
  EXPECT_THAT(recursive.error().Text(), HasSubstr("exceeded maximum template depth (100)"));

  // A billion iterations from three nested ranges stop at the iteration limit.
  auto loops = Render("{{range .l}}{{range $.l}}{{range $.l}}{{end}}{{end}}{{end}}", data);
  ASSERT_FALSE(loops.ok());
  EXPECT_THAT(loops.error().Text(), HasSubstr("range: more than 1000000 iterations"));

  // Output beyond the limit.
  auto huge = Render("{{range .l}}{{$.big}}{{end}}", data);
  ASSERT_FALSE(huge.ok());
  EXPECT_THAT(huge.error().Text(), HasSubstr("output larger than 16777216 bytes"));
  RenderOptions small;
  small.limits.max_output_bytes = 10;
  // Three names make 9 bytes and still fit; the fourth would bring the output to 12.
  auto over = Render("{{.name}}{{.name}}{{.name}}{{.name}}", data, small);
  ASSERT_FALSE(over.ok());
  EXPECT_THAT(over.error().Text(), HasSubstr("output larger than 10 bytes"));

  // Unterminated actions, and a mebibyte of text: parsed and rendered, or refused, quickly.
  for (const char* src : {"{{", "{{.name", "{{if", "{{\"", "{{/*", "{{(", "{{range $i, "}) {
    SCOPED_TRACE(src);
    auto r = Render(src, data);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), StartsWith("template: body:1: "));
  }
  const std::string mib(std::size_t{1} << 20, 'a');
  auto plain = Render(mib + "{{.name}}", data);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->size(), mib.size() + 3);
  // {{.name}} is 9 bytes long, so about 1 MiB of source holds 116508 actions; each prints 3 bytes,
  // 349524 in all.
  auto actions = Render(repeat("{{.name}}", (std::size_t{1} << 20) / 9), data);
  ASSERT_TRUE(actions.ok());
  EXPECT_EQ(actions->size(), 3 * ((std::size_t{1} << 20) / 9));
  // Half a million opening delimiters and not one closing: about 1 MiB that has to end in an
  // error.
  auto opens = Render(repeat("{{", std::size_t{1} << 19), data);
  ASSERT_FALSE(opens.ok());
  // One byte more than 8 MiB, refused for its size although it is plain text without actions.
  auto too_big = Render(std::string((std::size_t{8} << 20) + 1, 'a'), data);
  ASSERT_FALSE(too_big.ok());
  EXPECT_THAT(too_big.error().Text(), HasSubstr("text larger than"));
}

// Token soup: whatever the text, parsing and rendering end with output or a "template: " error.
TEST(TemplateLimits, RandomTokenSoupNeverCrashes) {
  // Whole tokens instead of random bytes, so that a fair share of the sources parses and gets
  // executed. Keywords carry their trailing space to stay apart from the next token.
  static const char* const kTokens[] = {
      "{{", "}}", "{{- ", " -}}", "if ", "else ", "end", "range ", "with ", "define ", "template ", "block ",
      "break", "continue", "$x", "$", ":=", "=", ".a", ".b", ".", "(", ")", "|", ",", " ", "\n", "\"s\"", "`r`",
      "'c'", "1", "-2.5e3", "0x1F", "nil", "true", "and ", "or ", "not ", "len ", "index ", "slice ", "printf ",
      "print ", "eq ", "lt ", "json ", "html ", "\"%d %s %v %q %x %[2]d %*d\"", "/*", "*/", "text", "}", "{"};
  const bj::value data = Data(R"({"a": {"b": [1, "x", null, {"b": 2}]}, "b": "text"})");
  RenderOptions ropts;
  // Low limits keep each of the many runs short, even if a source happens to nest ranges.
  ropts.limits.max_output_bytes = 4096;
  ropts.limits.max_range_iterations = 1000;
  // A fixed seed gives the same sources on each run, so a failure can be repeated.
  std::uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The generator works modulo 2^64, where the low bits repeat after short periods; the shift
    // keeps the upper 31 bits.
    return static_cast<std::size_t>(seed >> 33);
  };
  int rendered = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string src;
    // Between 1 and 24 tokens.
    const std::size_t len = 1 + next() % 24;
    for (std::size_t k = 0; k < len; ++k) src += kTokens[next() % std::size(kTokens)];
    auto t = Template::Parse("body", src);
    if (!t.ok()) {
      ASSERT_THAT(t.error().Text(), StartsWith("template: ")) << src;
      continue;
    }
    std::string out;
    auto r = (*t)->Execute(out, Value::Ref(data), ropts);
    // An execution error is an accepted outcome as long as it has the usual prefix; the source is
    // printed to make a failure reproducible.
    if (!r.ok()) ASSERT_THAT(r.error().Text(), StartsWith("template: ")) << src;
    // Counts sources that parsed and were executed, including those that ended in an error.
    ++rendered;
  }
  EXPECT_GT(rendered, 100);  // the soup does reach execution
}

TEST(TemplateCache, ParsesOnceAndSharesAcrossThreads) {
  auto a = ParseCached("body", "{{.name}}!");
  auto b = ParseCached("body", "{{.name}}!");
  ASSERT_TRUE(a.ok() && b.ok());
  // Both results are still held, so equal addresses mean one shared template and not a second
  // parse placed at the same spot.
  EXPECT_EQ(a->get(), b->get());
  ParseOptions with_fn;
  with_fn.functions = {"f"};
  // The declared functions are part of what identifies an entry: the same name and text with
  // another function list gives a different template.
  auto c = ParseCached("body", "{{.name}}!", with_fn);
  ASSERT_TRUE(c.ok());
  EXPECT_NE(a->get(), c->get());
  // A failed parse is remembered with its error.
  auto e1 = ParseCached("body", "{{.a");
  auto e2 = ParseCached("body", "{{.a");
  ASSERT_FALSE(e1.ok());
  ASSERT_FALSE(e2.ok());
  EXPECT_EQ(e1.error().Text(), e2.error().Text());

  const bj::value data = Data(R"({"name": "Ana"})");
  std::vector<std::thread> threads;
  // One slot per thread, created before the first thread starts. The vector isn't resized later,
  // so the threads write to separate strings and need no lock.
  std::vector<std::string> outs(8);
  for (std::size_t i = 0; i < outs.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the threads run; the rest
    // is captured by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, i] {
      // Eight threads make 200 lookups each, 1600 in total, so cache access and execution of the
      // shared template overlap.
      for (int k = 0; k < 200; ++k) {
        auto t = ParseCached("body", "{{.name}}!");
        std::string out;
        if (t.ok() && (*t)->Execute(out, Value::Ref(data)).ok()) outs[i] = out;
      }
    });
  }
  // The joins must come before outs is read: they end the writes and make them visible here.
  for (auto& t : threads) t.join();
  for (const auto& o : outs) EXPECT_EQ(o, "Ana!");
}

}  // namespace
}  // namespace connector::tmpl
