#pragma once
// Contextual escaping of HTML pages while they are rendered. The template's own text is trusted
// and passes through a state machine that follows where the output stands (text, inside a tag, an
// attribute value, a script, a style sheet, a comment); each printed value is escaped for the
// place it lands in, or refused where no escaping makes it safe:
//
//   place                                   a printed text becomes
//   element text, <title>, <textarea>        HTML-escaped (& < > " ' + and NUL)
//   quoted attribute value                   HTML-escaped, quotes included
//   quoted URL attribute (href, src, ...)    at the start: only http, https, mailto or a relative
//                                            address ("#ZgotmplZ" otherwise), then
//                                            percent-normalised; after "?" or "#" fully
//                                            percent-encoded; then HTML-escaped
//   quoted JS string inside <script>         JS-escaped (\u0022 \u0027 \u003c \u003e \u0026 ...)
//   JS expression inside <script>            only a trusted script value (TrustedJS), unchanged
//   anywhere else (tag and attribute names, unquoted values, event handlers, style, template
//   literals, regular expressions, JS comments) -> refused with an error
//
// HTML comments of the template are left out of the output. Every <script> start tag of the
// template gets the page's CSP nonce attribute, so a Content-Security-Policy can allow the
// template's scripts and nothing that data might smuggle in.
// One instance per render; not thread-safe.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connector/support/error.hpp"

namespace connector::console {

enum class HtmlState : std::uint8_t {
  kText,          // element content
  kLessThan,      // after "<" in text, not yet known to start a tag
  kTagName,       // reading a start or end tag's name
  kTag,           // inside a tag, between attributes
  kAttrName,      // reading an attribute name
  kAfterName,     // after an attribute name, before "=" or the next attribute
  kBeforeValue,   // after "="
  kAttrValue,     // inside an attribute value (see the quote)
  kRawText,       // element content of <script>, <style>, <textarea>, <title>
  kComment,       // inside <!-- -->, dropped
  kDeclaration,   // <!doctype ...> and similar, passed through
};

enum class AttrKind : std::uint8_t { kNormal, kURL, kJS, kCSS };
enum class RawKind : std::uint8_t { kScript, kStyle, kRCData };
enum class JsState : std::uint8_t {
  kExpr, kDqString, kSqString, kTemplate, kRegexp, kRegexpClass, kLineComment, kBlockComment
};

/// What is being printed.
enum class PrintKind : std::uint8_t {
  kText,       // an ordinary value (a translation, data): escaped for its place
  kTrustedJS,  // a script value the caller vouches for (JSON it wrote): inserted unchanged, and
               // only where a JS expression may stand
  kNothing,    // a missing value: prints nothing in any place
};

class HtmlContextEscaper {
 public:
  /// `nonce`: the value of the nonce attribute added to each <script> start tag (none if empty).
  explicit HtmlContextEscaper(std::string nonce = {});

  /// Appends the template's own text, tracking the context (comments are dropped).
  void Text(std::string_view text, std::string& out);
  /// Appends `value` escaped for the current context, or fails without appending.
  Result<void> Print(std::string_view value, PrintKind kind, std::string& out);
  /// Ends the render: flushes what is pending; fails when the page ends inside a tag.
  Result<void> Finish(std::string& out);

  /// A short name of the current context, as error texts show it ("text", "attribute value").
  std::string ContextName() const;
  HtmlState state() const { return state_; }

 private:
  void Step(char c, std::string& out);
  /// Follows raw element text from `i` (script state, the end tag) and returns where it stops:
  /// the end of `text`, or the character after a complete "</name" that ends the element.
  std::size_t ScanRawText(std::string_view text, std::size_t i);
  void StepJs(char c);
  void EndJsLiteral();
  void EndOfTagName(std::string& out);
  void EndOfAttrName();
  void EnterTagContent();
  bool RegexpMayFollow() const;

  std::string nonce_;
  HtmlState state_ = HtmlState::kText;

  // the tag being read
  std::string tag_name_;       // lower case
  bool end_tag_ = false;
  bool tag_has_slash_ = false;  // "/>" seen
  std::string attr_name_;      // lower case
  AttrKind attr_kind_ = AttrKind::kNormal;
  char quote_ = 0;             // '"', '\'' or 0 for an unquoted value
  bool value_started_ = false;  // the value holds a non-blank character
  bool url_in_query_ = false;   // a URL value passed "?" or "#"

  // raw text elements
  RawKind raw_kind_ = RawKind::kScript;
  std::string raw_end_;       // "</script" etc.
  std::size_t raw_match_ = 0;  // characters of raw_end_ matched so far
  bool raw_after_match_ = false;  // raw_end_ matched, waiting for the character after it

  // "<!--" and "-->" detection
  std::string lookahead_;  // characters after "<" or "<!" held back until known
  int comment_dashes_ = 0;

  // script state
  JsState js_ = JsState::kExpr;
  std::string js_word_;          // the identifier being read, or the last one
  bool js_in_word_ = false;      // reading js_word_ now
  bool js_word_last_ = false;    // js_word_ is the last token of the expression
  bool js_div_ = false;          // a value just ended: a "/" divides
  bool js_slash_ = false;        // a "/" seen, the next character decides what it starts
  bool js_slash_regexp_ = false;  // that "/" starts a regexp unless it starts a comment
  bool js_escape_ = false;       // a backslash inside a string, template or regexp
  bool js_dollar_ = false;       // "$" inside a template literal
  bool js_star_ = false;         // "*" inside a block comment
  std::vector<int> js_braces_;   // brace depth per open "${" of template literals
};

/// The escapers one by one, for other code and tests.
std::string htmlEscapeText(std::string_view s);
std::string jsStringEscape(std::string_view s);
/// Percent-encodes everything but unreserved characters (a path segment or a query value).
std::string urlEscapePart(std::string_view s);
/// A URL for an attribute value's start: an unsafe scheme gives "#ZgotmplZ"; the result is
/// percent-normalised (not yet HTML-escaped).
std::string filterAndNormalizeURL(std::string_view s);

}  // namespace connector::console
