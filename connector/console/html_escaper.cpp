/*
 * Writes an HTML page piece by piece and escapes printed values by the place they land in. Fixed
 * page text goes to Text, which copies it, drops HTML comments, adds the nonce to script tags and
 * moves a state machine through tags, attributes and scripts. Print reads that state to choose an
 * escaping or to refuse the value, so calls must come in page order on one object. The state
 * outlives a call, so a tag or a string may be split around a Print. Finish comes last: it
 * releases held-back text and fails if the page stops inside a tag.
 */
#include "connector/console/html_escaper.hpp"

#include <array>
#include <cstring>

#include "connector/support/strings.hpp"

namespace connector::console {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Digits count as word characters, so a slash after a number is read as a division. Bytes from
// 0x80 up belong to UTF-8 letters and keep a non-ASCII name in one word.
bool isWordChar(char c) {
  return isAlpha(c) || isDigit(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Attributes whose value is a URL.
AttrKind attrKind(std::string_view name) {
  // Prefixes go first, so "data-src" is judged as "src", "xlink:href" as "href" and "data-onclick"
  // as an event handler. The comparisons expect lower case, which is how Step collects attr_name_.
  if (name.substr(0, 5) == "data-") name.remove_prefix(5);
  if (name.substr(0, 6) == "xlink:") name.remove_prefix(6);
  if (name.size() > 2 && name.substr(0, 2) == "on") return AttrKind::kJS;
  if (name == "style") return AttrKind::kCSS;
  static constexpr std::array<std::string_view, 16> kURLAttrs = {
      "action", "archive", "background", "cite", "classid", "codebase", "data", "formaction",
      "href", "icon", "longdesc", "manifest", "poster", "profile", "src", "usemap"};
  for (auto u : kURLAttrs) {
    if (name == u) return AttrKind::kURL;
  }
  // This has to stand before the substring tests below: "srcset" contains "src" and would
  // otherwise be taken for a single URL.
  if (name == "srcset") return AttrKind::kCSS;  // a list of URLs and sizes: nothing printed there
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos)
    return AttrKind::kURL;
  return AttrKind::kNormal;
}

bool isJsKeywordBeforeExpression(std::string_view w) {
  static constexpr std::array<std::string_view, 13> kWords = {
      "return", "typeof", "case", "do", "else", "in", "instanceof", "new", "throw", "void", "delete",
      "yield", "await"};
  for (auto k : kWords) {
    if (w == k) return true;
  }
  return false;
}

constexpr char kHex[] = "0123456789ABCDEF";

void appendUnicodeEscape(std::string& out, unsigned cp) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(cp >> shift) & 15];
}

// Percent-encodes what may not stand in a URL. `keep_reserved`: a whole address is being
// normalised, so its separators (/ ? # & = ...) stay; otherwise a part is being encoded.
std::string urlProcess(std::string_view s, bool keep_reserved) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = isAlpha(ch) || isDigit(ch) || c == '-' || c == '.' || c == '_' || c == '~';
    // strchr also finds the terminating zero of its list, hence the test of c; without it a NUL
    // byte would count as reserved.
    bool reserved = std::strchr("!#$&*+,/:;=?@[]", ch) != nullptr && c != 0;
    // "%" stays only while a whole address is normalised, so "a%20b" is not encoded twice; encoded
    // as a part it becomes "a%2520b".
    if (unreserved || (keep_reserved && (reserved || c == '%'))) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Error refuse(std::string_view where) {
  return Error::Make(Errc::kInvalidInput, "html/template: cannot print a value " + std::string(where));
}

}  // namespace

// Serves element text and quoted attribute values alike, since both kinds of quote are replaced. A
// NUL byte becomes the UTF-8 form of U+FFFD.
std::string htmlEscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string jsStringEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\f': out += "\\f"; continue;
      case '\b': out += "\\b"; continue;
      case '/': out += "\\/"; continue;
      case '"': case '\'': case '`': case '<': case '>': case '&': case '=': case '+':
        appendUnicodeEscape(out, c);
        continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      appendUnicodeEscape(out, c);
      continue;
    }
    // U+2028 and U+2029 end a line in older script parsers.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      appendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      // Two bytes are skipped here and the loop's own increment takes the first, so the three-byte
      // sequence is consumed as one character.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Encodes separators too: "a&b=c" becomes "a%26b%3Dc" and remains one query value.
std::string urlEscapePart(std::string_view s) { return urlProcess(s, false); }

std::string filterAndNormalizeURL(std::string_view s) {
  // A scheme is what stands before the first ":" unless a "/" comes first (a relative path).
  std::size_t colon = s.find(':');
  // "/a:b" has a slash before its colon and passes as a path, while "javascript:x" is replaced by
  // a bare fragment. A leading colon gives an empty scheme, which is replaced as well.
  if (colon != std::string_view::npos && s.substr(0, colon).find('/') == std::string_view::npos) {
    std::string scheme = ToLowerAscii(s.substr(0, colon));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return "#ZgotmplZ";
  }
  return urlProcess(s, true);
}

HtmlContextEscaper::HtmlContextEscaper(std::string nonce) : nonce_(std::move(nonce)) {}

void HtmlContextEscaper::Text(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  // A round copies the run that cannot change the state, then gives one character to Step. States
  // without a case below go through Step character by character.
  while (i < text.size()) {
    switch (state_) {
      case HtmlState::kText: {  // element text without markup goes through in one piece
        std::size_t lt = text.find('<', i);
        std::size_t end = lt == std::string_view::npos ? text.size() : lt;
        out.append(text.substr(i, end - i));
        i = end;
        break;
      }
      case HtmlState::kAttrValue:
        if (quote_ != 0) {  // a quoted value up to its quote, noting where a URL's query starts
          // The closing zero is needed because find_first_of takes this array as a C string. "?"
          // and "#" are stops so that Step sees them and sets url_in_query_.
          const char stops[] = {quote_, '?', '#', '\0'};
          std::size_t stop = text.find_first_of(stops, i);
          std::size_t end = stop == std::string_view::npos ? text.size() : stop;
          // Leading spaces do not start a value, so a URL printed after them still has its scheme
          // checked.
          if (!value_started_) {
            for (std::size_t k = i; k < end; ++k) {
              if (!isSpace(text[k])) {
                value_started_ = true;
                break;
              }
            }
          }
          out.append(text.substr(i, end - i));
          i = end;
        }
        break;
      case HtmlState::kRawText: {
        std::size_t end = ScanRawText(text, i);
        out.append(text.substr(i, end - i));
        i = end;
        break;
      }
      default: break;
    }
    if (i < text.size()) {
      Step(text[i], out);
      ++i;
    }
  }
}

// Returns the index of the character after a complete end tag name, or text.size() when there is
// none. The progress of the match is kept in members, so "</scr" and "ipt>" may arrive in separate
// calls.
std::size_t HtmlContextEscaper::ScanRawText(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const char c = text[i];
    // "</scripts" matches the name but goes on, so it is ordinary content. The reset also keeps
    // raw_match_ a valid index into raw_end_ for the comparison below.
    if (raw_after_match_) {
      if (isSpace(c) || c == '/' || c == '>') return i;  // the element's end tag: Step takes it
      raw_after_match_ = false;
      raw_match_ = 0;
    }
    if (raw_match_ == 0 && raw_kind_ != RawKind::kScript && c != '<') {
      // Style sheets and text areas: nothing matters until the next "<".
      std::size_t lt = text.find('<', i);
      if (lt == std::string_view::npos) return text.size();
      i = lt;
      continue;
    }
    if (ToLowerAscii(c) == raw_end_[raw_match_]) {
      if (++raw_match_ == raw_end_.size()) raw_after_match_ = true;
    } else {
      // The character that breaks a match may begin the next one: in "<</script" the second "<"
      // already counts as the first matched character.
      raw_match_ = c == '<' ? 1 : 0;
    }
    // Scripts do not take the jump to the next "<" above, because StepJs has to see every
    // character to keep track of strings, comments and braces.
    if (raw_kind_ == RawKind::kScript) StepJs(c);
    ++i;
  }
  return i;
}

// Consumes one character. A branch that finds the character belongs to the next state switches
// first and calls Step again with it, so it is neither lost nor written twice.
void HtmlContextEscaper::Step(char c, std::string& out) {
  switch (state_) {
    case HtmlState::kText:
      if (c == '<') {
        // The "<" is held back instead of written, since it may open a comment, and comments leave
        // no trace in the output.
        state_ = HtmlState::kLessThan;
        lookahead_.clear();
        return;
      }
      out += c;
      return;

    case HtmlState::kLessThan:
      if (lookahead_.empty()) {
        if (isAlpha(c)) {
          out += '<';
          out += c;
          tag_name_.assign(1, ToLowerAscii(c));
          end_tag_ = false;
          state_ = HtmlState::kTagName;
          return;
        }
        if (c == '/' || c == '!') {
          lookahead_ += c;
          return;
        }
        // In "a < b" the space shows that no tag begins, so the held "<" is written and the space
        // is handled as text.
        out += '<';
        state_ = HtmlState::kText;
        Step(c, out);
        return;
      }
      if (lookahead_ == "/") {
        if (isAlpha(c)) {
          out += "</";
          out += c;
          tag_name_.assign(1, ToLowerAscii(c));
          end_tag_ = true;
          state_ = HtmlState::kTagName;
          return;
        }
        out += "</";
        state_ = HtmlState::kText;
        Step(c, out);
        return;
      }
      // after "<!"
      lookahead_ += c;
      // Two dashes are needed before anything is dropped. For "<!DOCTYPE" the "D" settles the
      // matter: "<!D" is written and the rest is copied as a declaration.
      if (lookahead_ == "!-") return;
      if (lookahead_ == "!--") {
        state_ = HtmlState::kComment;
        comment_dashes_ = 0;
        lookahead_.clear();
        return;
      }
      out += '<';
      out += lookahead_;
      lookahead_.clear();
      state_ = c == '>' ? HtmlState::kText : HtmlState::kDeclaration;
      return;

    case HtmlState::kDeclaration:
      out += c;
      if (c == '>') state_ = HtmlState::kText;
      return;

    case HtmlState::kComment:
      if (c == '-') {
        ++comment_dashes_;
      } else {
        // Counting dashes instead of comparing with "-->" lets "--->" end the comment too; another
        // character in between starts the count again.
        if (c == '>' && comment_dashes_ >= 2) state_ = HtmlState::kText;
        comment_dashes_ = 0;
      }
      return;

    case HtmlState::kTagName:
      if (isAlpha(c) || isDigit(c) || c == '-' || c == ':') {
        out += c;
        tag_name_ += ToLowerAscii(c);
        return;
      }
      // This runs before the ending character is written, so a nonce lands between the tag name
      // and the space or ">" that follows it.
      EndOfTagName(out);
      Step(c, out);
      return;

    case HtmlState::kTag:
      out += c;
      if (isSpace(c) || c == '/') return;
      if (c == '>') {
        EnterTagContent();
        return;
      }
      attr_name_.assign(1, ToLowerAscii(c));
      state_ = HtmlState::kAttrName;
      return;

    case HtmlState::kAttrName:
      out += c;
      if (isSpace(c)) {
        EndOfAttrName();
        state_ = HtmlState::kAfterName;
      } else if (c == '=') {
        EndOfAttrName();
        state_ = HtmlState::kBeforeValue;
      } else if (c == '>') {
        EndOfAttrName();
        EnterTagContent();
      } else if (c == '/') {
        EndOfAttrName();
        state_ = HtmlState::kTag;
      } else {
        attr_name_ += ToLowerAscii(c);
      }
      return;

    // The name may still get its value after spaces, as in "href = ...", so attr_kind_ is kept.
    // Any other character starts a new attribute, as after "disabled" in "disabled value=...".
    case HtmlState::kAfterName:
      out += c;
      if (isSpace(c) || c == '/') return;
      if (c == '=') {
        state_ = HtmlState::kBeforeValue;
      } else if (c == '>') {
        EnterTagContent();
      } else {
        attr_name_.assign(1, ToLowerAscii(c));
        state_ = HtmlState::kAttrName;
      }
      return;

    case HtmlState::kBeforeValue:
      out += c;
      if (isSpace(c)) return;
      if (c == '>') {
        EnterTagContent();
        return;
      }
      state_ = HtmlState::kAttrValue;
      // Both flags describe one value; left over from the attribute before, they would skip the
      // scheme check or encode a path as a query.
      value_started_ = false;
      url_in_query_ = false;
      if (c == '"' || c == '\'') {
        quote_ = c;
      } else {
        // Without a quote, the character just written is already the first of the value.
        quote_ = 0;
        value_started_ = true;
      }
      return;

    case HtmlState::kAttrValue:
      out += c;
      if (quote_ != 0 ? c == quote_ : isSpace(c)) {
        state_ = HtmlState::kTag;
        return;
      }
      if (quote_ == 0 && c == '>') {
        EnterTagContent();
        return;
      }
      if (!isSpace(c)) value_started_ = true;
      if (c == '?' || c == '#') url_in_query_ = true;
      return;

    case HtmlState::kRawText: {
      if (raw_after_match_ && (isSpace(c) || c == '/' || c == '>')) {  // the element's end tag
        raw_after_match_ = false;
        raw_match_ = 0;
        // "</script" without its first two characters is the tag name. With end_tag_ set, the
        // closing ">" leads back to plain text and not into raw text again.
        tag_name_ = raw_end_.substr(2);
        end_tag_ = true;
        state_ = HtmlState::kTag;
        Step(c, out);
        return;
      }
      const std::string_view one(&c, 1);
      std::size_t end = ScanRawText(one, 0);
      out.append(one.substr(0, end));
      return;
    }
  }
}

void HtmlContextEscaper::EndOfTagName(std::string& out) {
  if (!end_tag_ && tag_name_ == "script" && !nonce_.empty()) out += " nonce=\"" + nonce_ + "\"";
  state_ = HtmlState::kTag;
}

// Step calls this at the end of the name, before a value can be printed, because Print picks the
// escaping from attr_kind_.
void HtmlContextEscaper::EndOfAttrName() { attr_kind_ = attrKind(attr_name_); }

void HtmlContextEscaper::EnterTagContent() {
  state_ = HtmlState::kText;
  // An end tag has no content of its own, so the state stays at plain text.
  if (end_tag_) return;
  if (tag_name_ == "script") {
    raw_kind_ = RawKind::kScript;
  } else if (tag_name_ == "style") {
    raw_kind_ = RawKind::kStyle;
  } else if (tag_name_ == "textarea" || tag_name_ == "title") {
    raw_kind_ = RawKind::kRCData;
  } else {
    return;
  }
  state_ = HtmlState::kRawText;
  raw_end_ = "</" + tag_name_;
  raw_match_ = 0;
  raw_after_match_ = false;
  // A script starts as a fresh expression with nothing before it, so a slash at its very beginning
  // opens a regular expression. What an earlier script left behind is cleared.
  js_ = JsState::kExpr;
  js_word_.clear();
  js_in_word_ = false;
  js_word_last_ = false;
  js_div_ = false;
  js_slash_ = false;
  js_slash_regexp_ = false;
  js_escape_ = false;
  js_dollar_ = false;
  js_star_ = false;
  js_braces_.clear();
}

bool HtmlContextEscaper::RegexpMayFollow() const {
  // After a value (a name, a number, a closing bracket, a literal) a slash divides; after an
  // operator or a keyword such as "return" it starts a regular expression.
  if (js_word_last_) return isJsKeywordBeforeExpression(js_word_);
  return !js_div_;
}

void HtmlContextEscaper::StepJs(char c) {
  switch (js_) {
    case JsState::kExpr:
      if (js_slash_) {  // the character after a "/" tells a comment, a regexp or a division apart
        js_slash_ = false;
        if (c == '/') {
          js_ = JsState::kLineComment;
          return;
        }
        if (c == '*') {
          js_ = JsState::kBlockComment;
          js_star_ = false;
          return;
        }
        // The character is fed in again because it belongs to the expression's body: a "\" or "["
        // there changes how the next characters are read.
        if (js_slash_regexp_) {
          js_ = JsState::kRegexp;
          StepJs(c);
          return;
        }
        // A division is an operator, so what follows is a new operand: in "a / /x/" the second
        // slash opens a regular expression.
        js_div_ = false;
        js_word_last_ = false;
      }
      if (c == '/') {
        js_slash_ = true;
        js_slash_regexp_ = RegexpMayFollow();
        js_in_word_ = false;
        return;
      }
      if (isWordChar(c)) {
        // The old word is kept until a new one begins, so "return /x/" can still be recognised
        // after the space.
        if (!js_in_word_) js_word_.clear();
        js_word_ += c;
        js_in_word_ = true;
        js_word_last_ = true;
        return;
      }
      js_in_word_ = false;
      // Spaces end a word but leave js_word_last_ and js_div_ alone: the slash in "a /b" still
      // divides.
      if (isSpace(c)) return;
      js_word_last_ = false;
      js_div_ = false;
      switch (c) {
        case '"': js_ = JsState::kDqString; return;
        case '\'': js_ = JsState::kSqString; return;
        case '`': js_ = JsState::kTemplate; return;
        case ')':
        case ']': js_div_ = true; return;
        case '{':
          // Braces are counted only inside "${...}". In "${ {a:1} }" the count goes 0, 1, 0, and
          // the last "}" finds 0 and returns to the template literal. The stack holds one count
          // for each nested level.
          if (!js_braces_.empty()) ++js_braces_.back();
          return;
        case '}':
          if (!js_braces_.empty()) {
            if (js_braces_.back() == 0) {  // the end of a template literal's ${...}
              js_braces_.pop_back();
              js_ = JsState::kTemplate;
              return;
            }
            --js_braces_.back();
          }
          return;
        default: return;
      }

    case JsState::kDqString:
    case JsState::kSqString:
      if (js_escape_) {
        js_escape_ = false;
      } else if (c == '\\') {
        js_escape_ = true;
      } else if (c == (js_ == JsState::kDqString ? '"' : '\'')) {
        EndJsLiteral();
      }
      return;

    case JsState::kTemplate: {
      // Taken before the flag is cleared, since an escaped "$" must not open an expression: "\${"
      // stays literal text, while "${" pushes a new brace count.
      const bool escaped = js_escape_;
      if (js_escape_) {
        js_escape_ = false;
      } else if (c == '\\') {
        js_escape_ = true;
      } else if (c == '`') {
        EndJsLiteral();
      } else if (c == '{' && js_dollar_) {
        js_braces_.push_back(0);
        js_ = JsState::kExpr;
        js_div_ = false;
        js_word_last_ = false;
      }
      js_dollar_ = c == '$' && !escaped;
      return;
    }

    case JsState::kRegexp:
      if (js_escape_) {
        js_escape_ = false;
      } else if (c == '\\') {
        js_escape_ = true;
      } else if (c == '[') {
        // Inside "[...]" a slash is an ordinary character, so "/[/]/" ends at its last slash.
        js_ = JsState::kRegexpClass;
      } else if (c == '/') {
        EndJsLiteral();
      }
      return;

    case JsState::kRegexpClass:
      if (js_escape_) {
        js_escape_ = false;
      } else if (c == '\\') {
        js_escape_ = true;
      } else if (c == ']') {
        js_ = JsState::kRegexp;
      }
      return;

    case JsState::kLineComment:
      if (c == '\n' || c == '\r') js_ = JsState::kExpr;
      return;

    case JsState::kBlockComment:
      if (js_star_ && c == '/') {
        js_ = JsState::kExpr;
        js_star_ = false;
        return;
      }
      js_star_ = c == '*';
      return;
  }
}

// A finished string, template literal or regular expression is a value, so the next slash divides.
void HtmlContextEscaper::EndJsLiteral() {
  js_ = JsState::kExpr;
  js_div_ = true;
  js_word_last_ = false;
  js_in_word_ = false;
}

// The wording completes two messages, "cannot print a value ..." and "the page ends ...", so a new
// phrase has to read well after both.
std::string HtmlContextEscaper::ContextName() const {
  switch (state_) {
    case HtmlState::kText: return "in text";
    case HtmlState::kLessThan: return "right after \"<\"";
    case HtmlState::kTagName: return "in a tag name";
    case HtmlState::kTag: return "inside a tag, where attributes stand";
    case HtmlState::kAttrName:
    case HtmlState::kAfterName: return "in an attribute name";
    case HtmlState::kBeforeValue: return "as an unquoted attribute value";
    case HtmlState::kAttrValue:
      if (quote_ == 0) return "in an unquoted attribute value";
      if (attr_kind_ == AttrKind::kJS) return "in an event handler attribute";
      if (attr_kind_ == AttrKind::kCSS) return "in a style attribute";
      return attr_kind_ == AttrKind::kURL ? "in a URL attribute" : "in an attribute value";
    case HtmlState::kComment: return "in a comment";
    case HtmlState::kDeclaration: return "in a declaration";
    case HtmlState::kRawText:
      if (raw_kind_ == RawKind::kStyle) return "in a style sheet";
      if (raw_kind_ == RawKind::kRCData) return "in <" + raw_end_.substr(2) + "> text";
      if (js_slash_ && js_ == JsState::kExpr) return "in a script, after \"/\"";
      switch (js_) {
        case JsState::kExpr: return "as a script expression";
        case JsState::kDqString:
        case JsState::kSqString: return "in a script string";
        case JsState::kTemplate: return "in a script template literal";
        case JsState::kRegexp:
        case JsState::kRegexpClass: return "in a script regular expression";
        case JsState::kLineComment:
        case JsState::kBlockComment: return "in a script comment";
      }
  }
  return "here";
}

// Appends the value in the form its place calls for. A refusal returns an error and leaves both
// the output and the state untouched.
Result<void> HtmlContextEscaper::Print(std::string_view value, PrintKind kind, std::string& out) {
  const bool nothing = kind == PrintKind::kNothing;
  switch (state_) {
    case HtmlState::kText:
      if (!nothing) out += htmlEscapeText(value);
      return Ok();

    case HtmlState::kComment:
      return Ok();  // comments are dropped, and what stands in them with them

    case HtmlState::kAttrValue: {
      if (quote_ == 0 || attr_kind_ == AttrKind::kJS || attr_kind_ == AttrKind::kCSS)
        return refuse(ContextName());
      // An empty value leaves value_started_ alone, so the next value printed in the same URL
      // still has its scheme checked.
      if (nothing || value.empty()) return Ok();
      if (attr_kind_ == AttrKind::kURL) {
        std::string url;
        // Only what opens the address can carry a scheme. Later pieces keep their separators in
        // the path but not in the query: after "/s?q=", "a&b" becomes "a%26b".
        if (!value_started_) {
          url = filterAndNormalizeURL(value);
        } else {
          url = urlProcess(value, !url_in_query_);
        }
        // A printed address may bring its own query: after "/a?b=" from one value, the next value
        // is encoded as a part.
        if (url.find_first_of("?#") != std::string::npos) url_in_query_ = true;
        // HTML escaping comes second, because the normalised address may still hold "&", which
        // becomes "&amp;" in the attribute.
        out += htmlEscapeText(url);
      } else {
        out += htmlEscapeText(value);
      }
      value_started_ = true;
      return Ok();
    }

    case HtmlState::kRawText: {
      // A printed value must not complete the element's end tag ("</scr" + "ipt ").
      if (raw_match_ >= 2 || raw_after_match_) return refuse("right after \"</\" inside " + raw_end_.substr(1) + ">");
      if (raw_kind_ == RawKind::kRCData) {
        if (!nothing) out += htmlEscapeText(value);
        raw_match_ = 0;
        return Ok();
      }
      if (raw_kind_ == RawKind::kStyle) return refuse(ContextName());
      // The next character of the page decides between a comment, a regular expression and a
      // division, so no escaping can be chosen yet.
      if (js_slash_ && js_ == JsState::kExpr) return refuse(ContextName());
      if (js_ == JsState::kDqString || js_ == JsState::kSqString) {
        if (!nothing) out += jsStringEscape(value);
        raw_match_ = 0;
        return Ok();
      }
      // Here the text is appended exactly as passed, without escaping; other kinds are refused. It
      // then counts as a value, so a slash after it divides.
      if (js_ == JsState::kExpr && (kind == PrintKind::kTrustedJS || nothing)) {
        out.append(value);
        raw_match_ = 0;
        js_div_ = true;
        js_word_last_ = false;
        js_in_word_ = false;
        return Ok();
      }
      return refuse(ContextName());
    }

    default:
      return refuse(ContextName());
  }
}

// To be called once the last text has been passed in. A held-back "<", "</" or "<!-" at the very
// end turns out to be plain text and is written now.
Result<void> HtmlContextEscaper::Finish(std::string& out) {
  switch (state_) {
    case HtmlState::kLessThan:
      out += '<';
      out += lookahead_;
      lookahead_.clear();
      state_ = HtmlState::kText;
      return Ok();
    case HtmlState::kText:
    case HtmlState::kRawText:
    // A comment left open is no error, as nothing of it was written.
    case HtmlState::kComment:
    case HtmlState::kDeclaration:
      return Ok();
    default:
      return Error::Make(Errc::kInvalidInput, "html/template: the page ends " + ContextName());
  }
}

}  // namespace connector::console
