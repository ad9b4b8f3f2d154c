/*
 * Drives an HTML escaper with template text and printed values in turn, and checks that each value
 * is encoded for the place it lands in, or refused where no encoding is accepted. A table of small
 * pages goes through one render helper, which returns the output together with the error text. Two
 * further tests use the same helper: one cuts a page at every inner position to show that parsing
 * state carries over between pieces, the other changes the nonce.
 */
#include "connector/console/html_escaper.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace connector::console {
namespace {

// A render as the engine feeds it: the template's text pieces and the printed values in order.
struct Piece {
  // Chooses the call in render: false sends the piece to Text as template source, true sends it to
  // Print as a value to escape.
  bool print = false;
  std::string text;
  // Read only for printed values. It can change the outcome in the same place: a script expression
  // refuses kText but takes kTrustedJS unescaped, while in element text even kTrustedJS is
  // escaped.
  PrintKind kind = PrintKind::kText;
};
Piece Txt(std::string t) { return {false, std::move(t), PrintKind::kText}; }
Piece Val(std::string v, PrintKind k = PrintKind::kText) { return {true, std::move(v), k}; }

// One row of the table. An empty want_error means the render must succeed and match want exactly;
// otherwise only the error is checked and want is ignored, which is why the refused rows leave it
// empty.
struct EscapeCase {
  std::string name;
  std::vector<Piece> pieces;
  std::string want;        // the whole output, when the render succeeds
  std::string want_error;  // a part of the error text, when a print is refused
  // GoogleTest finds this overload through the argument's type and prints the row's name in
  // messages instead of a dump of the struct.
  friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

// Renders the pieces; the first refused print stops the render, as in the engine.
std::pair<std::string, std::string> render(const std::vector<Piece>& pieces, const std::string& nonce = "N0nce") {
  // The escaper remembers its context from one call to the next, so each render needs a new one
  // and must feed the pieces in page order.
  HtmlContextEscaper e(nonce);
  std::string out;
  for (const auto& p : pieces) {
    if (!p.print) {
      e.Text(p.text, out);
      continue;
    }
    auto r = e.Print(p.text, p.kind, out);
    // Returns what was written before the refusal along with the error, so a failing test can show
    // how far the render got.
    if (!r.ok()) return {out, r.error().Text()};
  }
  // Needed even when each print succeeded: a page that stops inside a tag or attribute value is
  // reported only here, as in the row that ends in an open href.
  auto f = e.Finish(out);
  return {out, f.ok() ? std::string() : f.error().Text()};
}

class Escaping : public ::testing::TestWithParam<EscapeCase> {};

// Reported under the Html prefix given at instantiation, which keeps it apart from the plain tests
// that share the Escaping name.
TEST_P(Escaping, EscapesByContextOrRefuses) {
  const auto& c = GetParam();
  auto [out, err] = render(c.pieces);
  if (c.want_error.empty()) {
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, c.want);
  } else {
    EXPECT_NE(err.find(c.want_error), std::string::npos) << "error: " << err << "\noutput: " << out;
  }
}

const std::string kHostile = "\"'<>&";
const std::string kLS = "\xE2\x80\xA8";  // U+2028

// In a URL attribute the result depends on the text before the value. At the start, a javascript
// or data scheme is replaced by #ZgotmplZ; after /config/ the value can no longer set the scheme,
// so it is kept; after ?q= its separators are encoded too, turning a&b=c into a%26b%3Dc. Script
// rows with slashes check that division, regular expressions and comments are told apart, since a
// quote misread inside one would put the next value in the wrong context. The NUL row passes a
// length of 4, as the string would otherwise stop before that byte.
const std::vector<EscapeCase> kCases = {
    // element text
    {"TextQuotesAndMarkup", {Txt("<p>"), Val(kHostile), Txt("</p>")}, "<p>&#34;&#39;&lt;&gt;&amp;</p>", ""},
    {"TextScriptEndTag", {Txt("<p>"), Val("</script><script>alert(1)</script>"), Txt("</p>")},
     "<p>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>", ""},
    {"TextJavascriptUrlIsJustText", {Txt("<p>"), Val("javascript:alert(1)"), Txt("</p>")},
     "<p>javascript:alert(1)</p>", ""},
    {"TextLineSeparatorKept", {Txt("<p>"), Val("a" + kLS + "b"), Txt("</p>")}, "<p>a" + kLS + "b</p>", ""},
    {"TextPlusAndNul", {Txt("<b>"), Val(std::string("1+1\0", 4)), Txt("</b>")}, "<b>1&#43;1\xEF\xBF\xBD</b>", ""},
    {"TitleIsText", {Txt("<title>"), Val("a</title><script>"), Txt("</title>")},
     "<title>a&lt;/title&gt;&lt;script&gt;</title>", ""},
    {"TextareaIsText", {Txt("<textarea>"), Val(kHostile), Txt("</textarea>")},
     "<textarea>&#34;&#39;&lt;&gt;&amp;</textarea>", ""},
    {"TrustedScriptInTextIsEscaped", {Txt("<p>"), Val("<b>", PrintKind::kTrustedJS), Txt("</p>")}, "<p>&lt;b&gt;</p>", ""},

    // quoted attribute values
    {"DoubleQuotedAttr", {Txt("<a title=\""), Val(kHostile), Txt("\">x</a>")},
     "<a title=\"&#34;&#39;&lt;&gt;&amp;\">x</a>", ""},
    {"SingleQuotedAttr", {Txt("<a title='"), Val(kHostile), Txt("'>x</a>")},
     "<a title='&#34;&#39;&lt;&gt;&amp;'>x</a>", ""},
    {"AttrWithLineSeparator", {Txt("<a title=\""), Val(kLS), Txt("\">")}, "<a title=\"" + kLS + "\">", ""},
    {"MissingValuePrintsNothing", {Txt("<svg width=\""), Val("", PrintKind::kNothing), Txt("\"></svg>")},
     "<svg width=\"\"></svg>", ""},
    {"ValueAfterOtherAttributes", {Txt("<input type=text data-x=1 placeholder=\""), Val("<x>"), Txt("\">")},
     "<input type=text data-x=1 placeholder=\"&lt;x&gt;\">", ""},

    // URL attributes
    {"UrlJavascriptSchemeFiltered", {Txt("<a href=\""), Val("javascript:alert(1)"), Txt("\">x</a>")},
     "<a href=\"#ZgotmplZ\">x</a>", ""},
    {"UrlJavascriptMixedCase", {Txt("<a href=\""), Val("JaVaScRiPt:alert(1)"), Txt("\">")}, "<a href=\"#ZgotmplZ\">", ""},
    {"UrlDataSchemeFiltered", {Txt("<img src=\""), Val("data:text/html,<script>"), Txt("\">")},
     "<img src=\"#ZgotmplZ\">", ""},
    {"UrlHttpsKept", {Txt("<a href=\""), Val("https://example.com/a b?q=1&r=\"2\""), Txt("\">")},
     "<a href=\"https://example.com/a%20b?q=1&amp;r=%222%22\">", ""},
    {"UrlRelativeWithColonLater", {Txt("<a href=\""), Val("/x/y:z"), Txt("\">")}, "<a href=\"/x/y:z\">", ""},
    {"UrlPathPartNoSchemeCheck", {Txt("<a href=\"/config/"), Val("javascript:x"), Txt("\">")},
     "<a href=\"/config/javascript:x\">", ""},
    {"UrlQueryPartFullyEncoded", {Txt("<a href=\"/find?q="), Val("a&b=c #\"<"), Txt("\">")},
     "<a href=\"/find?q=a%26b%3Dc%20%23%22%3C\">", ""},
    {"UrlLineSeparatorEncoded", {Txt("<a href=\"/p?q="), Val(kLS), Txt("\">")}, "<a href=\"/p?q=%E2%80%A8\">", ""},

    // script strings
    {"ScriptDoubleQuoted", {Txt("<script>var s = \""), Val(kHostile), Txt("\";</script>")},
     "<script nonce=\"N0nce\">var s = \"\\u0022\\u0027\\u003c\\u003e\\u0026\";</script>", ""},
    {"ScriptSingleQuoted", {Txt("<script>t('"), Val("</script><script>x()"), Txt("');</script>")},
     "<script nonce=\"N0nce\">t('\\u003c\\/script\\u003e\\u003cscript\\u003ex()');</script>", ""},
    {"ScriptStringLineSeparator", {Txt("<script>var s = '"), Val("a" + kLS + "b\n"), Txt("';</script>")},
     "<script nonce=\"N0nce\">var s = 'a\\u2028b\\n';</script>", ""},
    {"ScriptStringBackslash", {Txt("<script>var s = '"), Val("\\'"), Txt("';</script>")},
     "<script nonce=\"N0nce\">var s = '\\\\\\u0027';</script>", ""},
    {"ScriptTrustedExpression", {Txt("<script>window.I18N = "), Val("{\"a\":\"\\u003c\"}", PrintKind::kTrustedJS),
                                 Txt(";</script>")},
     "<script nonce=\"N0nce\">window.I18N = {\"a\":\"\\u003c\"};</script>", ""},
    {"ScriptStringAfterDivision", {Txt("<script>var r = a / 2; var s = \""), Val("<"), Txt("\";</script>")},
     "<script nonce=\"N0nce\">var r = a / 2; var s = \"\\u003c\";</script>", ""},
    {"ScriptRegexpWithQuote", {Txt("<script>var r = /\"[/']/; var s = '"), Val("'"), Txt("';</script>")},
     "<script nonce=\"N0nce\">var r = /\"[/']/; var s = '\\u0027';</script>", ""},
    {"ScriptRegexpAfterReturn", {Txt("<script>function f(){return /'/.test(x)} var s = \""), Val("\""),
                                 Txt("\";</script>")},
     "<script nonce=\"N0nce\">function f(){return /'/.test(x)} var s = \"\\u0022\";</script>", ""},
    {"ScriptCommentWithQuote", {Txt("<script>// don't\nvar s = \""), Val("'"), Txt("\";</script>")},
     "<script nonce=\"N0nce\">// don't\nvar s = \"\\u0027\";</script>", ""},
    {"ScriptStringAfterTemplateLiteral", {Txt("<script>var a = `x${ {b:1}.b }y`; var s = '"), Val("`"),
                                          Txt("';</script>")},
     "<script nonce=\"N0nce\">var a = `x${ {b:1}.b }y`; var s = '\\u0060';</script>", ""},
    {"ScriptEndsAtEndTagEvenInString", {Txt("<script>var s = \"</script><p>"), Val("<i>"), Txt("</p>")},
     "<script nonce=\"N0nce\">var s = \"</script><p>&lt;i&gt;</p>", ""},

    // structure: comments, nonces, declarations
    {"CommentsLeftOut", {Txt("<!doctype html><!-- a <b> comment --><p>"), Val("x"), Txt("</p><!-- -->")},
     "<!doctype html><p>x</p>", ""},
    {"PrintInCommentDropped", {Txt("<p>a<!-- "), Val("secret"), Txt(" -->b</p>")}, "<p>ab</p>", ""},
    {"NonceOnEveryScriptStartTag", {Txt("<script src=\"/x.js\"></script><SCRIPT>1</SCRIPT><scripts></scripts>")},
     "<script nonce=\"N0nce\" src=\"/x.js\"></script><SCRIPT nonce=\"N0nce\">1</SCRIPT><scripts></scripts>", ""},
    {"LessThanNotATag", {Txt("<p>1 < 2 <3 </ 4</p>")}, "<p>1 < 2 <3 </ 4</p>", ""},
    {"StyleElementPassesThrough", {Txt("<style>a::before{content:\"</p>\"}</style><p>"), Val("<"), Txt("</p>")},
     "<style>a::before{content:\"</p>\"}</style><p>&lt;</p>", ""},

    // refused places
    {"RefusedInTagName", {Txt("<"), Val("script")}, "", "right after \"<\""},
    {"RefusedInsideTagName", {Txt("<scr"), Val("ipt")}, "", "tag name"},
    {"RefusedAsAttributeName", {Txt("<a "), Val("onclick")}, "", "inside a tag"},
    {"RefusedInAttributeName", {Txt("<a on"), Val("click")}, "", "attribute name"},
    {"RefusedUnquotedValue", {Txt("<a title="), Val("x onmouseover=alert(1)")}, "", "unquoted"},
    {"RefusedUnquotedValueStarted", {Txt("<a title=a"), Val("b")}, "", "unquoted"},
    {"RefusedEventHandler", {Txt("<a onclick=\"f('"), Val("x")}, "", "event handler"},
    {"RefusedStyleAttribute", {Txt("<a style=\"color:"), Val("red")}, "", "style attribute"},
    {"RefusedSrcset", {Txt("<img srcset=\""), Val("a.png 1x")}, "", "style attribute"},
    {"RefusedStyleElement", {Txt("<style>p{color:"), Val("red")}, "", "style sheet"},
    {"RefusedScriptExpression", {Txt("<script>var n = "), Val("1;alert(1)")}, "", "script expression"},
    {"RefusedMissingValueAsExpressionIsNothing", {Txt("<script>var n = "), Val("", PrintKind::kNothing), Txt(";</script>")},
     "<script nonce=\"N0nce\">var n = ;</script>", ""},
    {"RefusedTemplateLiteral", {Txt("<script>var s = `"), Val("${alert(1)}")}, "", "template literal"},
    {"RefusedRegexp", {Txt("<script>var r = /a"), Val("b")}, "", "regular expression"},
    {"RefusedScriptComment", {Txt("<script>// "), Val("x")}, "", "script comment"},
    {"RefusedAfterSlash", {Txt("<script>var r = a /"), Val("b")}, "", "after \"/\""},
    {"RefusedCompletingEndTag", {Txt("<script>var s = '</scr"), Val("ipt ")}, "", "right after \"</\""},
    {"RefusedCompletingTitleEndTag", {Txt("<title></tit"), Val("le ")}, "", "right after \"</\""},
    {"PageEndingInsideTagRefused", {Txt("<a href=\"x")}, "", "ends in a URL attribute"},
};

// The row name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Html, Escaping, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// The page mixes constructs whose meaning depends on earlier characters: an end tag inside a
// script string, a slash inside a regular expression class, a comment, and quoted and unquoted
// attributes. A cut between scr and ipt, for example, must still give the start tag its nonce.
TEST(Escaping, ContextSurvivesAnySplitOfTheTemplateText) {
  // The engine hands text over in pieces cut at actions; the result must not depend on the cuts.
  const std::string page =
      "<!doctype html><html><head><!-- c --><title>T</title><script>var a = \"</p>\"; /* x */ var r = /[/]/;"
      "</script></head><body><a href='/x?a=1' title=\"q\">l</a><textarea>"
      "</textarea><p class=x>y</p></body></html>";
  // The uncut render is the reference, so it has to succeed first; otherwise the loop would
  // compare against partial output.
  auto [whole, err] = render({Txt(page)});
  ASSERT_EQ(err, "");
  // Runs from 1 to size minus 1, so both pieces hold at least one character.
  for (std::size_t cut = 1; cut < page.size(); ++cut) {
    auto [split, err2] = render({Txt(page.substr(0, cut)), Txt(page.substr(cut))});
    // A fatal assertion ends the test at the first bad cut, whose position is in the message,
    // instead of repeating the failure for later cuts.
    ASSERT_EQ(err2, "") << "cut at " << cut;
    ASSERT_EQ(split, whole) << "cut at " << cut;
  }
}

TEST(Escaping, WithoutNonceScriptTagsStayAsWritten) {
  // The second argument replaces the default N0nce, which the table's expected script tags carry.
  auto [out, err] = render({Txt("<script>1</script>")}, "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "<script>1</script>");
}

}  // namespace
}  // namespace connector::console
