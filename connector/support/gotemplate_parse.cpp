// Lexer and parser of the template engine: Go's text/template/parse, item for item, so that
// templates parse (and fail) as they do in Go, with Go's error texts.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "connector/support/gofmt.hpp"
#include "connector/support/gotemplate.hpp"
#include "connector/support/gotemplate_internal.hpp"
#include "connector/support/gotemplate_tree.hpp"
#include "connector/support/utf8.hpp"

namespace connector::tmpl {

namespace bj = boost::json;

// ---------------------------------------------------------------------------------------------
// Unicode helpers

namespace detail {

// Turns template text into trees for the engine. Template::Parse, or ParseCached in front of it,
// calls ParseInto, whose Parser pulls items one at a time from a Lexer and builds nodes by
// recursive descent, collecting the main text and its define and block bodies in one TreeSet. A
// syntax error is thrown as ParseFailure and becomes an Error in ParseInto. Freeze then makes the
// trees const, so that the cache can hand the same template to several threads. Node::String
// rebuilds source text from nodes for error messages.
int BuiltinIndex(std::string_view name) {
  for (std::size_t i = 0; i < kBuiltinNames.size(); ++i)
    if (kBuiltinNames[i] == name) return static_cast<int>(i);
  return -1;
}

// ASCII is decided without a lookup; the rest goes by ICU's general category, whose five letter
// categories are consecutive values. A caller must rule out kEof first, because -1 would arrive
// here as a huge code point.
bool IsAlphaNumeric(char32_t r) {
  if (r < 0x80) return r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  const auto cat = u_charType(static_cast<UChar32>(r));
  return (cat >= U_UPPERCASE_LETTER && cat <= U_OTHER_LETTER) || cat == U_DECIMAL_DIGIT_NUMBER;
}

// Beyond ASCII, letters, marks, numbers, punctuation and symbols print, and the rest does not.
// Space separators such as U+00A0 belong to the rest, so the blank at 0x20 is the one printable
// space.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER: case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION: case U_END_PUNCTUATION: case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

std::string UnicodeSharp(char32_t r) {
  std::string out = fmt::format("U+{:04X}", static_cast<std::uint32_t>(r));
  if (IsPrint(r)) {
    out += " '";
    AppendUtf8(out, r);
    out += "'";
  }
  return out;
}

// Stops on a character boundary, so no UTF-8 sequence is split: "héllo" cut to 2 characters keeps
// 3 bytes and returns true. A string with no more than that many characters is left as it is.
bool TruncateRunes(std::string& s, std::size_t runes) {
  std::size_t i = 0, n = 0;
  while (i < s.size() && n < runes) {
    char32_t cp = 0;
    i += DecodeUtf8OrReplacement(s, i, cp);
    ++n;
  }
  if (i >= s.size()) return false;
  s.resize(i);
  return true;
}

std::string QuotePrefix(std::string_view s, std::size_t runes) {
  std::string head(s);
  TruncateRunes(head, runes);
  return gofmt::Quote(head);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Node texts (Go's String()), used in error messages

namespace {

void WriteNode(std::string& out, const Node* n);

// A field prints with a dot in front (.A.B), while a variable starts with its own name, which
// includes the '$' ($x.A).
void WriteIdent(std::string& out, const std::vector<std::string>& ident, bool leading_dot) {
  for (std::size_t i = 0; i < ident.size(); ++i) {
    if (i > 0 || leading_dot) out.push_back('.');
    out += ident[i];
  }
}

void WritePipe(std::string& out, const PipeNode* p) {
  if (!p->decl.empty()) {
    for (std::size_t i = 0; i < p->decl.size(); ++i) {
      if (i > 0) out += ", ";
      WriteNode(out, p->decl[i].get());
    }
    out += p->is_assign ? " = " : " := ";
  }
  for (std::size_t i = 0; i < p->cmds.size(); ++i) {
    if (i > 0) out += " | ";
    WriteNode(out, p->cmds[i].get());
  }
}

void WriteBranch(std::string& out, const BranchNode* b, const char* name) {
  out += "{{";
  out += name;
  out += ' ';
  WritePipe(out, b->pipe.get());
  out += "}}";
  WriteNode(out, b->list.get());
  if (b->else_list) {
    out += "{{else}}";
    WriteNode(out, b->else_list.get());
  }
  out += "{{end}}";
}

void WriteNode(std::string& out, const Node* n) {
  if (n == nullptr) return;
  switch (n->type) {
    case NodeType::kText: out += static_cast<const TextNode*>(n)->text; break;
    case NodeType::kAction:
      out += "{{";
      WritePipe(out, static_cast<const ActionNode*>(n)->pipe.get());
      out += "}}";
      break;
    case NodeType::kBool: out += static_cast<const BoolNode*>(n)->value ? "true" : "false"; break;
    case NodeType::kChain: {
      const auto* c = static_cast<const ChainNode*>(n);
      // A pipe under a field access came from parentheses, and without them (.A | f).B would read
      // as a different expression.
      if (c->node->type == NodeType::kPipe) {
        out.push_back('(');
        WriteNode(out, c->node.get());
        out.push_back(')');
      } else {
        WriteNode(out, c->node.get());
      }
      WriteIdent(out, c->field, true);
      break;
    }
    case NodeType::kCommand: {
      const auto* c = static_cast<const CommandNode*>(n);
      for (std::size_t i = 0; i < c->args.size(); ++i) {
        if (i > 0) out.push_back(' ');
        if (c->args[i]->type == NodeType::kPipe) {
          out.push_back('(');
          WriteNode(out, c->args[i].get());
          out.push_back(')');
        } else {
          WriteNode(out, c->args[i].get());
        }
      }
      break;
    }
    case NodeType::kDot: out.push_back('.'); break;
    case NodeType::kField: WriteIdent(out, static_cast<const FieldNode*>(n)->ident, true); break;
    case NodeType::kIdentifier: out += static_cast<const IdentifierNode*>(n)->ident; break;
    case NodeType::kIf: WriteBranch(out, static_cast<const BranchNode*>(n), "if"); break;
    case NodeType::kRange: WriteBranch(out, static_cast<const BranchNode*>(n), "range"); break;
    case NodeType::kWith: WriteBranch(out, static_cast<const BranchNode*>(n), "with"); break;
    case NodeType::kList:
      for (const auto& c : static_cast<const ListNode*>(n)->nodes) WriteNode(out, c.get());
      break;
    case NodeType::kNil: out += "nil"; break;
    case NodeType::kNumber: out += static_cast<const NumberNode*>(n)->text; break;
    case NodeType::kPipe: WritePipe(out, static_cast<const PipeNode*>(n)); break;
    case NodeType::kString: out += static_cast<const StringNode*>(n)->quoted; break;
    case NodeType::kTemplate: {
      const auto* t = static_cast<const TemplateNode*>(n);
      out += "{{template " + gofmt::Quote(t->name);
      if (t->pipe) {
        out.push_back(' ');
        WritePipe(out, t->pipe.get());
      }
      out += "}}";
      break;
    }
    case NodeType::kVariable: WriteIdent(out, static_cast<const VariableNode*>(n)->ident, false); break;
    case NodeType::kBreak: out += "{{break}}"; break;
    case NodeType::kContinue: out += "{{continue}}"; break;
    case NodeType::kEnd: out += "{{end}}"; break;
    case NodeType::kElse: out += "{{else}}"; break;
  }
}

}  // namespace

std::string Node::String() const {
  std::string out;
  WriteNode(out, this);
  return out;
}

// True for a tree made of nothing but white space. Comments and definitions leave no node, so a
// file that holds just those and line breaks has an empty main tree. Add and ParseFiles use this
// to decide which definition of a name stays.
bool IsEmptyTree(const Node* n) {
  if (n == nullptr) return true;
  switch (n->type) {
    case NodeType::kList:
      for (const auto& c : static_cast<const ListNode*>(n)->nodes)
        if (!IsEmptyTree(c.get())) return false;
      return true;
    case NodeType::kText: {
      const std::string& t = static_cast<const TextNode*>(n)->text;
      return std::all_of(t.begin(), t.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
      });
    }
    default:
      return false;
  }
}

namespace {

// ---------------------------------------------------------------------------------------------
// Lexer

enum class It : std::uint8_t {
  // The order matters: Item::String treats whatever comes after kKeyword as a keyword, so a new
  // keyword belongs below it and other items above.
  kError, kBool, kChar, kCharConstant, kComment, kComplex, kAssign, kDeclare, kEOF, kField, kIdentifier,
  kLeftDelim, kLeftParen, kNumber, kPipe, kRawString, kRightDelim, kRightParen, kSpace, kString, kText,
  kVariable,
  kKeyword,  // keywords follow
  kBlock, kBreak, kContinue, kDot, kDefine, kElse, kEnd, kIf, kNil, kRange, kTemplate, kWith,
};

// One token: its source text, or the message when typ is kError, with the byte offset and line
// where it starts.
struct Item {
  It typ = It::kEOF;
  int pos = 0;
  std::string val;
  int line = 1;

  // How the parser names the item in its errors.
  std::string String() const {
    if (typ == It::kEOF) return "EOF";
    if (typ == It::kError) return val;
    if (typ > It::kKeyword) return "<" + val + ">";
    if (val.size() > 10) return detail::QuotePrefix(val, 10) + "...";
    return gofmt::Quote(val);
  }
};

It KeywordOf(std::string_view w) {
  if (w == "block") return It::kBlock;
  if (w == "break") return It::kBreak;
  if (w == "continue") return It::kContinue;
  if (w == "define") return It::kDefine;
  if (w == "else") return It::kElse;
  if (w == "end") return It::kEnd;
  if (w == "if") return It::kIf;
  if (w == "range") return It::kRange;
  if (w == "nil") return It::kNil;
  if (w == "template") return It::kTemplate;
  if (w == "with") return It::kWith;
  return It::kError;
}

constexpr int kEof = -1;
constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";

bool IsSpace(int r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

// The marker is '-' plus white space, so {{- 3}} trims while {{-3}} holds the number -3.
bool HasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && IsSpace(s[1]); }
bool HasRightTrimMarker(std::string_view s) { return s.size() >= 2 && IsSpace(s[0]) && s[1] == '-'; }

std::size_t RightTrimLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && IsSpace(static_cast<unsigned char>(s[s.size() - 1 - n]))) ++n;
  return n;
}
std::size_t LeftTrimLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && IsSpace(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

// A state machine that runs on demand. start_ marks where the current item begins and pos_ how far
// reading has come; Emit cuts the item between the two and moves start_ up. Bytes that should
// appear in no item, such as trim markers, are dropped with Ignore. The input is a view, so its
// owner must outlive the lexer.
class Lexer {
 public:
  explicit Lexer(std::string_view input) : in_(input) {}

  Item NextItem() {
    has_item_ = false;
    while (!has_item_) state_ = Step(state_);
    return std::move(item_);
  }

 private:
  enum class St {
    kText, kLeftDelim, kComment, kRightDelim, kInsideAction, kSpace, kIdentifier, kField, kVariable, kChar,
    kNumber, kQuote, kRawQuote, kDone,
  };

  St Step(St s) {
    switch (s) {
      case St::kText: return LexText();
      case St::kLeftDelim: return LexLeftDelim();
      case St::kComment: return LexComment();
      case St::kRightDelim: return LexRightDelim();
      case St::kInsideAction: return LexInsideAction();
      case St::kSpace: return LexSpace();
      case St::kIdentifier: return LexIdentifier();
      case St::kField: return LexFieldOrVariable(It::kField);
      case St::kVariable: return LexVariable();
      case St::kChar: return LexQuoted('\'', It::kCharConstant, "unterminated character constant");
      case St::kNumber: return LexNumber();
      case St::kQuote: return LexQuoted('"', It::kString, "unterminated quoted string");
      case St::kRawQuote: return LexRawQuote();
      // Reached after an error or the end of the text. The state does not change again, so further
      // calls keep giving EOF.
      case St::kDone: Emit(It::kEOF); return St::kDone;
    }
    return St::kDone;
  }

  // ---- positions
  int Next() {
    // Nothing is consumed at the end of input; at_eof_ records this so that the Backup that
    // follows does not step over the last real character.
    if (pos_ >= in_.size()) {
      at_eof_ = true;
      return kEof;
    }
    char32_t cp = 0;
    pos_ += DecodeUtf8OrReplacement(in_, pos_, cp);
    return static_cast<int>(cp);
  }
  void Backup() {
    if (!at_eof_ && pos_ > 0) {
      // Step back over one UTF-8 sequence (continuation bytes first).
      std::size_t back = 1;
      while (back < 4 && pos_ >= back + 1 && (static_cast<unsigned char>(in_[pos_ - back]) & 0xC0) == 0x80) ++back;
      char32_t cp = 0;
      // If the bytes passed do not decode as one sequence, a single byte is given back.
      if (DecodeUtf8(in_, pos_ - back, cp) != back) back = 1;
      pos_ -= back;
    }
    at_eof_ = false;
  }
  int Peek() {
    const int r = Next();
    Backup();
    return r;
  }
  // Takes the next character if it is in the set, else leaves it. The ASCII test comes before the
  // search, since the cast to char would make larger code points match by chance.
  bool Accept(std::string_view valid) {
    const int r = Next();
    if (r != kEof && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) return true;
    Backup();
    return false;
  }
  void AcceptRun(std::string_view valid) {
    for (;;) {
      const int r = Next();
      if (r == kEof || r >= 0x80 || valid.find(static_cast<char>(r)) == std::string_view::npos) break;
    }
    Backup();
  }
  // Line of a position; positions asked for never go backwards.
  int LineAt(std::size_t p) {
    // Counting goes on from the last position asked for, so the text is scanned for line breaks
    // once and not again for each item.
    for (; counted_ < p && counted_ < in_.size(); ++counted_)
      if (in_[counted_] == '\n') ++line_;
    return line_;
  }
  Item ThisItem(It t) {
    Item i{t, static_cast<int>(start_), std::string(in_.substr(start_, pos_ - start_)), LineAt(start_)};
    start_ = pos_;
    return i;
  }
  void Emit(It t) { EmitItem(ThisItem(t)); }
  void EmitItem(Item i) {
    item_ = std::move(i);
    has_item_ = true;
  }
  void Ignore() { start_ = pos_; }
  // An error ends lexing: the message travels as an item of its own, and the parser raises it when
  // Unexpected meets that item.
  St Errorf(std::string msg) {
    EmitItem(Item{It::kError, static_cast<int>(start_), std::move(msg), LineAt(start_)});
    return St::kDone;
  }
  // A position beyond the end gives an empty view, where substr would throw; callers look two
  // bytes ahead without checking the length.
  std::string_view Rest(std::size_t from) const { return from <= in_.size() ? in_.substr(from) : std::string_view(); }
  static bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

  // Whether the input is at a right delimiter, possibly preceded by a trim marker.
  std::pair<bool, bool> AtRightDelim() const {
    if (HasRightTrimMarker(Rest(pos_)) && StartsWith(Rest(pos_ + 2), kRightDelim)) return {true, true};
    if (StartsWith(Rest(pos_), kRightDelim)) return {true, false};
    return {false, false};
  }
  bool AtTerminator() {
    const int r = Peek();
    if (IsSpace(r)) return true;
    // These may follow a word directly; '}' is here for the closing delimiter, as in {{x}}. kEof
    // counts as well, so that a missing delimiter is reported afterwards as an unclosed action.
    switch (r) {
      case kEof: case '.': case ',': case '|': case ':': case ')': case '(': case '}':
        return true;
      default:
        return false;
    }
  }

  // ---- states
  St LexText() {
    const std::size_t x = in_.find(kLeftDelim, pos_);
    if (x != std::string_view::npos) {
      if (x > pos_) {
        pos_ = x;
        std::size_t trim = 0;
        // A "{{- " reaches back into the text before it: in "ab  {{- x}}" pos_ steps back by two
        // for the item "ab", then forward again so that Ignore drops the blanks.
        if (HasLeftTrimMarker(Rest(pos_ + kLeftDelim.size()))) trim = RightTrimLength(in_.substr(start_, pos_ - start_));
        pos_ -= trim;
        Item i = ThisItem(It::kText);
        pos_ += trim;
        Ignore();
        if (!i.val.empty()) {
          EmitItem(std::move(i));
          return St::kLeftDelim;
        }
      }
      return LexLeftDelim();
    }
    pos_ = in_.size();
    if (pos_ > start_) {
      Emit(It::kText);
      return St::kText;  // next: EOF
    }
    Emit(It::kEOF);
    return St::kDone;
  }

  St LexLeftDelim() {
    pos_ += kLeftDelim.size();
    const bool trim = HasLeftTrimMarker(Rest(pos_));
    const std::size_t after = trim ? 2 : 0;
    // The test looks past a trim marker. The opening delimiter of a comment yields no item, so for
    // the parser the comment does not exist.
    if (StartsWith(Rest(pos_ + after), kLeftComment)) {
      pos_ += after;
      Ignore();
      return St::kComment;
    }
    Item i = ThisItem(It::kLeftDelim);
    pos_ += after;
    Ignore();
    paren_depth_ = 0;
    EmitItem(std::move(i));
    return St::kInsideAction;
  }

  St LexComment() {
    pos_ += kLeftComment.size();
    const std::size_t x = in_.find(kRightComment, pos_);
    if (x == std::string_view::npos) return Errorf("unclosed comment");
    pos_ = x + kRightComment.size();
    const auto [delim, trim] = AtRightDelim();
    if (!delim) return Errorf("comment ends before closing delimiter");
    if (trim) pos_ += 2;
    pos_ += kRightDelim.size();
    if (trim) pos_ += LeftTrimLength(Rest(pos_));
    Ignore();
    return St::kText;
  }

  St LexRightDelim() {
    const auto [delim, trim] = AtRightDelim();
    (void)delim;
    if (trim) {
      // The marker is dropped before the item is cut, and the white space behind the delimiter
      // after it, so the item holds just "}}".
      pos_ += 2;
      Ignore();
    }
    pos_ += kRightDelim.size();
    Item i = ThisItem(It::kRightDelim);
    if (trim) {
      pos_ += LeftTrimLength(Rest(pos_));
      Ignore();
    }
    EmitItem(std::move(i));
    return St::kText;
  }

  // The hub of an action: it looks at the next character and either emits a short item or picks
  // the state that reads a longer one. The delimiter must be tested first; otherwise " -}}" would
  // send this state and LexSpace back and forth without end.
  St LexInsideAction() {
    const auto [delim, trim] = AtRightDelim();
    (void)trim;
    if (delim) {
      // paren_depth_ is raised by '(' and lowered by ')', so a delimiter inside parentheses is
      // reported here and does not reach the parser.
      if (paren_depth_ == 0) return LexRightDelim();
      return Errorf("unclosed left paren");
    }
    const int r = Next();
    if (r == kEof) return Errorf("unclosed action");
    if (IsSpace(r)) {
      Backup();  // a space may start " -}}"
      return St::kSpace;
    }
    switch (r) {
      case '=': Emit(It::kAssign); return St::kInsideAction;
      case ':':
        if (Next() != '=') return Errorf("expected :=");
        Emit(It::kDeclare);
        return St::kInsideAction;
      case '|': Emit(It::kPipe); return St::kInsideAction;
      case '"': return St::kQuote;
      case '`': return St::kRawQuote;
      case '$': return St::kVariable;
      case '\'': return St::kChar;
      case '.':
        // A dot followed by a digit is a number such as .5; before other characters it starts a
        // field or stands alone.
        if (pos_ < in_.size() && (in_[pos_] < '0' || in_[pos_] > '9')) return St::kField;
        Backup();  // '.' starts a number
        return St::kNumber;
      case '(':
        Emit(It::kLeftParen);
        ++paren_depth_;
        return St::kInsideAction;
      case ')':
        --paren_depth_;
        if (paren_depth_ < 0) return Errorf("unexpected right paren " + detail::UnicodeSharp(static_cast<char32_t>(r)));
        Emit(It::kRightParen);
        return St::kInsideAction;
      default:
        break;
    }
    if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
      Backup();
      return St::kNumber;
    }
    if (detail::IsAlphaNumeric(static_cast<char32_t>(r))) {
      Backup();
      return St::kIdentifier;
    }
    if (r < 0x80 && r >= 0x20 && r < 0x7F) {
      // Other printable ASCII goes out as a plain character. The parser accepts the comma of
      // "range $i, $e" and refuses the others.
      Emit(It::kChar);
      return St::kInsideAction;
    }
    return Errorf("unrecognized character in action: " + detail::UnicodeSharp(static_cast<char32_t>(r)));
  }

  St LexSpace() {
    int spaces = 0;
    while (IsSpace(Peek())) {
      Next();
      ++spaces;
    }
    // A trim-marked right delimiter starts with a space: leave that space to it.
    if (HasRightTrimMarker(Rest(pos_ - 1)) && StartsWith(Rest(pos_ - 1 + 2), kRightDelim)) {
      // The last blank belongs to " -}}". With one blank there is nothing left to emit; with
      // three, an item of two blanks goes out first and the delimiter is found next.
      Backup();
      if (spaces == 1) return St::kInsideAction;
    }
    Emit(It::kSpace);
    return St::kInsideAction;
  }

  St LexIdentifier() {
    for (;;) {
      const int r = Next();
      if (r != kEof && detail::IsAlphaNumeric(static_cast<char32_t>(r))) continue;
      Backup();
      const std::string_view word = in_.substr(start_, pos_ - start_);
      if (!AtTerminator()) return Errorf("bad character " + detail::UnicodeSharp(static_cast<char32_t>(r)));
      // The whole run of letters and digits is read before the comparison, so "ending" is an
      // identifier and not the keyword end.
      if (const It k = KeywordOf(word); k != It::kError) {
        Emit(k);
      } else if (word == "true" || word == "false") {
        Emit(It::kBool);
      } else {
        Emit(It::kIdentifier);
      }
      return St::kInsideAction;
    }
  }

  St LexVariable() {
    if (AtTerminator()) {  // "$" alone
      Emit(It::kVariable);
      return St::kInsideAction;
    }
    return LexFieldOrVariable(It::kVariable);
  }

  // Reads the name after a '.' or '$' that has been consumed already. The run stops at the next
  // dot, so .A.B comes out as two field items and $x.A as a variable and a field; Operand joins
  // them again.
  St LexFieldOrVariable(It typ) {
    if (AtTerminator()) {  // "." or "$" alone
      Emit(typ == It::kVariable ? It::kVariable : It::kDot);
      return St::kInsideAction;
    }
    int r = 0;
    for (;;) {
      r = Next();
      if (r == kEof || !detail::IsAlphaNumeric(static_cast<char32_t>(r))) {
        Backup();
        break;
      }
    }
    if (!AtTerminator()) {
      return Errorf("bad character " + detail::UnicodeSharp(static_cast<char32_t>(r == kEof ? 0xFFFD : r)));
    }
    Emit(typ);
    return St::kInsideAction;
  }

  // A character constant or an interpreted string: up to the closing quote, backslash escapes
  // skipped, no line break.
  St LexQuoted(char quote, It typ, const char* unterminated) {
    for (;;) {
      int r = Next();
      if (r == '\\') {
        // The character after a backslash is skipped unseen, so \" does not close the string.
        // Whether the escape is valid is decided later by Unquote or UnquoteRune.
        r = Next();
        if (r != kEof && r != '\n') continue;
      }
      if (r == kEof || r == '\n') return Errorf(unterminated);
      if (r == quote) break;
    }
    Emit(typ);
    return St::kInsideAction;
  }

  // Finds where a number ends and accepts more than valid numbers on the way; NewNumber makes the
  // finer checks.
  bool ScanNumber() {
    Accept("+-");
    std::string_view digits = "0123456789_";
    if (Accept("0")) {
      if (Accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (Accept("oO")) {
        digits = "01234567_";
      } else if (Accept("bB")) {
        digits = "01_";
      }
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    // The length tells the digit sets apart: 11 is the decimal one and 23 the hexadecimal one. So
    // e opens an exponent in 1e3 but is a digit in 0x1e3, where p does that job.
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 23 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    Accept("i");
    const int r = Peek();
    // A letter or digit right after the number, as in 3x, spoils it; it is consumed so that the
    // error text shows it.
    if (r != kEof && detail::IsAlphaNumeric(static_cast<char32_t>(r))) {
      Next();
      return false;
    }
    return true;
  }

  St LexNumber() {
    if (!ScanNumber()) return Errorf("bad number syntax: " + gofmt::Quote(in_.substr(start_, pos_ - start_)));
    // A sign directly after a number must begin the second half of a complex constant such as
    // 1+2i, so 1+2 is bad number syntax.
    if (const int sign = Peek(); sign == '+' || sign == '-') {
      if (!ScanNumber() || in_[pos_ - 1] != 'i') {
        return Errorf("bad number syntax: " + gofmt::Quote(in_.substr(start_, pos_ - start_)));
      }
      Emit(It::kComplex);
    } else {
      Emit(It::kNumber);
    }
    return St::kInsideAction;
  }

  St LexRawQuote() {
    for (;;) {
      const int r = Next();
      if (r == kEof) return Errorf("unterminated raw quoted string");
      if (r == '`') break;
    }
    Emit(It::kRawString);
    return St::kInsideAction;
  }

  std::string_view in_;
  std::size_t pos_ = 0, start_ = 0;
  bool at_eof_ = false;
  int paren_depth_ = 0;
  std::size_t counted_ = 0;
  int line_ = 1;
  St state_ = St::kText;
  Item item_;
  bool has_item_ = false;
};

// ---------------------------------------------------------------------------------------------
// Go's strconv.Unquote / UnquoteChar

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character of a quoted literal at s[i]; false on invalid syntax. `value` is a code point, or
// a byte when `is_byte` (\x and octal escapes).
bool UnquoteChar(std::string_view s, std::size_t& i, char quote, char32_t& value, bool& is_byte) {
  is_byte = false;
  const char c = s[i];
  if (c == quote && (quote == '\'' || quote == '"')) return false;
  if (static_cast<unsigned char>(c) >= 0x80) {
    const std::size_t w = DecodeUtf8(s, i, value);
    if (w == 0) {
      value = static_cast<unsigned char>(c);
      is_byte = true;
      ++i;
      return true;
    }
    i += w;
    return true;
  }
  if (c != '\\') {
    value = static_cast<unsigned char>(c);
    ++i;
    return true;
  }
  if (i + 1 >= s.size()) return false;
  const char e = s[i + 1];
  i += 2;
  switch (e) {
    case 'a': value = '\a'; return true;
    case 'b': value = '\b'; return true;
    case 'f': value = '\f'; return true;
    case 'n': value = '\n'; return true;
    case 'r': value = '\r'; return true;
    case 't': value = '\t'; return true;
    case 'v': value = '\v'; return true;
    case '\\': value = '\\'; return true;
    case '\'': case '"':
      if (e != quote) return false;
      value = static_cast<unsigned char>(e);
      return true;
    case 'x': case 'u': case 'U': {
      const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      char32_t v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const int h = HexVal(s[i + k]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<char32_t>(h);
      }
      i += n;
      if (e == 'x') {
        value = v;
        is_byte = true;
        return true;
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      value = v;
      return true;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      char32_t v = static_cast<char32_t>(e - '0');
      // An octal escape has exactly three digits, one of them already read; \400 is 256 and so too
      // large for a byte.
      if (i + 2 > s.size()) return false;
      for (int k = 0; k < 2; ++k) {
        const char d = s[i + static_cast<std::size_t>(k)];
        if (d < '0' || d > '7') return false;
        v = (v << 3) | static_cast<char32_t>(d - '0');
      }
      i += 2;
      if (v > 255) return false;
      value = v;
      is_byte = true;
      return true;
    }
    default:
      return false;
  }
}

// strconv.Unquote for "..." and `...`.
bool Unquote(std::string_view q, std::string& out) {
  out.clear();
  if (q.size() < 2 || q.front() != q.back()) return false;
  const char quote = q.front();
  const std::string_view body = q.substr(1, q.size() - 2);
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return false;
    // Go drops carriage returns from raw strings, so a text with Windows line ends gives the same
    // value.
    for (char c : body)
      if (c != '\r') out.push_back(c);
    return true;
  }
  if (quote != '"') return false;
  if (body.find('\n') != std::string_view::npos) return false;
  for (std::size_t i = 0; i < body.size();) {
    char32_t v = 0;
    bool is_byte = false;
    if (!UnquoteChar(body, i, '"', v, is_byte)) return false;
    if (is_byte) {
      out.push_back(static_cast<char>(v));
    } else {
      AppendUtf8(out, v);
    }
  }
  return true;
}

// The rune of a character constant 'x'.
bool UnquoteRune(std::string_view q, char32_t& r) {
  if (q.size() < 3 || q.front() != '\'' || q.back() != '\'') return false;
  const std::string_view body = q.substr(1, q.size() - 2);
  std::size_t i = 0;
  bool is_byte = false;
  if (!UnquoteChar(body, i, '\'', r, is_byte)) return false;
  return i == body.size();
}

// ---------------------------------------------------------------------------------------------
// Parser

struct ParseFailure {
  std::string text;
};

// End and else markers pass from Action up to the loop that asked for items, which takes them as
// the end of its list. They are not stored in a tree, and one met at the top level is an error.
struct EndNode : Node {
  explicit EndNode(int p) : Node(NodeType::kEnd, p) {}
};
struct ElseNode : Node {
  explicit ElseNode(int p) : Node(NodeType::kElse, p) {}
};

using TreeSet = std::map<std::string, std::shared_ptr<Tree>, std::less<>>;

// Recursive descent over the lexer's items. token_ is a small stack: token_[0] is the newest item
// from the lexer, and peek_count_ says how many are waiting to be read again. Finished trees go
// into set_ as they close, so definitions inside the text arrive there before the main tree.
class Parser {
 public:
  // lex_ views the string owned by the member source_, since the parameter has been moved from. It
  // must therefore be initialised after source_, which the order of the members below ensures.
  Parser(std::string parse_name, std::shared_ptr<const std::string> source, const ParseOptions& opts, TreeSet& set)
      : parse_name_(std::move(parse_name)), source_(std::move(source)), opts_(opts), set_(set), lex_(*source_) {}

  // Parses the whole text as the template `name`.
  void Parse(const std::string& name) {
    auto tree = NewTree(name);
    Scope scope(*this);
    tree->root = std::make_unique<ListNode>(Peek().pos);
    while (Peek().typ != It::kEOF) {
      if (Peek().typ == It::kLeftDelim) {
        // A define is looked for here only, so it is accepted at the top level and not inside
        // other constructs. If the action is something else, the delimiter goes back in front of
        // the item already read and TextOrAction sees both.
        Item delim = Next();
        if (NextNonSpace().typ == It::kDefine) {
          ParseDefinition();
          continue;
        }
        Backup2(std::move(delim));
      }
      NodePtr n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) Errorf("unexpected " + n->String());
      tree->root->nodes.push_back(std::move(n));
    }
    Add(std::move(tree));
  }

 private:
  // Variables in scope and range depth belong to the tree being parsed; a define or block starts
  // its own.
  struct Scope {
    // Takes the outer variables away and starts with "$" alone; the destructor puts them back,
    // also when an exception passes through. A body called by name cannot see variables of the
    // text around it, nor break out of a range around it.
    explicit Scope(Parser& p) : p_(p), vars_(std::move(p.vars_)), range_depth_(p.range_depth_) {
      p.vars_ = {"$"};
      p.range_depth_ = 0;
    }
    ~Scope() {
      p_.vars_ = std::move(vars_);
      p_.range_depth_ = range_depth_;
    }
    Parser& p_;
    std::vector<std::string> vars_;
    int range_depth_;
  };

  std::shared_ptr<Tree> NewTree(const std::string& name) {
    auto t = std::make_shared<Tree>();
    t->name = name;
    t->parse_name = parse_name_;
    t->source = source_;
    return t;
  }

  void Add(std::shared_ptr<Tree> t) {
    // A definition replaces an empty one of the same name, and an empty one does not replace one
    // with content. Two with content in one text are an error.
    auto it = set_.find(t->name);
    if (it == set_.end() || IsEmptyTree(it->second->root.get())) {
      set_[t->name] = std::move(t);
      return;
    }
    if (!IsEmptyTree(t->root.get())) Errorf("template: multiple definition of template " + gofmt::Quote(t->name));
  }

  [[noreturn]] void Errorf(const std::string& msg) {
    // token_[0] is the item read last from the lexer, even when others are waiting to be read
    // before it, so the line is that of the furthest point reached.
    throw ParseFailure{fmt::format("template: {}:{}: {}", parse_name_, token_[0].line, msg)};
  }

  [[noreturn]] void Unexpected(const Item& token, std::string_view context) {
    if (token.typ == It::kError) {
      std::string extra;
      // Tells where the action began if the error turned up on another line. For a message that
      // ends in " action" the repeated words are cut, so the text reads "unclosed action started
      // at t:3" and not "unclosed action in action started at t:3".
      if (action_line_ != 0 && action_line_ != token.line) {
        extra = fmt::format(" in action started at {}:{}", parse_name_, action_line_);
        if (token.val.size() >= 7 && token.val.compare(token.val.size() - 7, 7, " action") == 0) {
          extra = extra.substr(std::string_view(" in action").size());
        }
      }
      Errorf(token.val + extra);
    }
    Errorf(fmt::format("unexpected {} in {}", token.String(), context));
  }

  // ---- tokens (three of look-ahead, as Go's parser has)
  Item Next() {
    if (peek_count_ > 0) {
      --peek_count_;
    } else {
      token_[0] = lex_.NextItem();
    }
    return token_[peek_count_];
  }
  // The item is still in token_, so giving it back is a matter of counting. This holds for the
  // last item read; older ones need Backup2 or Backup3, which store them again.
  void Backup() { ++peek_count_; }
  void Backup2(Item t1) {
    token_[1] = std::move(t1);
    peek_count_ = 2;
  }
  void Backup3(Item t2, Item t1) {
    token_[1] = std::move(t1);
    token_[2] = std::move(t2);
    peek_count_ = 3;
  }
  // The reference points into token_ and is overwritten when another item is read, so a caller
  // that needs the item longer must copy it.
  const Item& Peek() {
    if (peek_count_ > 0) return token_[peek_count_ - 1];
    peek_count_ = 1;
    token_[0] = lex_.NextItem();
    return token_[0];
  }
  Item NextNonSpace() {
    for (;;) {
      Item t = Next();
      if (t.typ != It::kSpace) return t;
    }
  }
  Item PeekNonSpace() {
    Item t = NextNonSpace();
    Backup();
    return t;
  }
  Item Expect(It expected, std::string_view context) {
    Item t = NextNonSpace();
    if (t.typ != expected) Unexpected(t, context);
    return t;
  }
  Item ExpectOneOf(It a, It b, std::string_view context) {
    Item t = NextNonSpace();
    if (t.typ != a && t.typ != b) Unexpected(t, context);
    return t;
  }

  // ---- nesting limit
  struct Depth {
    // Nested controls, blocks and parentheses share one counter. With a limit of 2 the third level
    // fails, which keeps the recursion, and so the stack, bounded for deeply nested text.
    Depth(Parser& p, const char* what) : p_(p) {
      if (++p_.depth_ > p_.opts_.max_nesting) {
        p_.Errorf(fmt::format("max {} depth exceeded ({})", what, p_.opts_.max_nesting));
      }
    }
    ~Depth() { --p_.depth_; }
    Parser& p_;
  };

  // ---- grammar
  void ParseDefinition() {
    constexpr std::string_view context = "define clause";
    Item name = ExpectOneOf(It::kString, It::kRawString, context);
    std::string unquoted;
    if (!Unquote(name.val, unquoted)) Errorf("invalid syntax");
    Expect(It::kRightDelim, context);
    auto tree = NewTree(unquoted);
    Scope scope(*this);
    auto [list, end] = ItemList();
    if (end->type != NodeType::kEnd) Errorf(fmt::format("unexpected {} in {}", end->String(), context));
    tree->root = std::move(list);
    Add(std::move(tree));
  }

  // Collects nodes up to an end or else and returns that marker beside the list, because what may
  // follow differs: a define accepts only end, an if also else. Running out of text here means
  // that a construct is still open.
  std::pair<std::unique_ptr<ListNode>, NodePtr> ItemList() {
    auto list = std::make_unique<ListNode>(PeekNonSpace().pos);
    while (PeekNonSpace().typ != It::kEOF) {
      NodePtr n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) return {std::move(list), std::move(n)};
      list->nodes.push_back(std::move(n));
    }
    Errorf("unexpected EOF");
  }

  NodePtr TextOrAction() {
    Item token = NextNonSpace();
    switch (token.typ) {
      case It::kText: return std::make_unique<TextNode>(token.pos, std::move(token.val));
      case It::kLeftDelim: {
        action_line_ = token.line;
        NodePtr n = Action();
        action_line_ = 0;
        return n;
      }
      default:
        Unexpected(token, "input");
    }
  }

  // Dispatches on the first word. Without a keyword the action is a pipeline, and the item goes
  // back so that Pipeline can read it from the start.
  NodePtr Action() {
    Item token = NextNonSpace();
    switch (token.typ) {
      case It::kBlock: return BlockControl();
      case It::kBreak: return BreakControl(token.pos, true);
      case It::kContinue: return BreakControl(token.pos, false);
      case It::kElse: return ElseControl();
      case It::kEnd: return EndControl();
      case It::kIf: return IfControl();
      case It::kRange: return BranchControl(NodeType::kRange, false, "range");
      case It::kTemplate: return TemplateControl();
      case It::kWith: return BranchControl(NodeType::kWith, false, "with");
      default: break;
    }
    Backup();
    const Item& first = Peek();
    const int pos = first.pos, line = first.line;
    auto pipe = Pipeline("command", It::kRightDelim);
    return std::make_unique<ActionNode>(pos, line, std::move(pipe));
  }

  NodePtr BreakControl(int pos, bool is_break) {
    const char* what = is_break ? "{{break}}" : "{{continue}}";
    if (Item t = NextNonSpace(); t.typ != It::kRightDelim) Unexpected(t, what);
    // range_depth_ counts the range bodies around this point. It is raised for the body alone, so
    // a break in the {{else}} part of an outermost range is refused.
    if (range_depth_ == 0) Errorf(fmt::format("{} outside {{{{range}}}}", what));
    if (is_break) return std::make_unique<BreakNode>(pos);
    return std::make_unique<ContinueNode>(pos);
  }

  // Reads optional declarations, then commands until end. The first loop runs a second time in one
  // case, for the two variables of a range. Names go into vars_ before the commands are read.
  // Those of a control go again at its {{end}}; those of a plain action stay until the construct
  // or template around it ends.
  std::unique_ptr<PipeNode> Pipeline(std::string_view context, It end) {
    const Item first = PeekNonSpace();
    auto pipe = std::make_unique<PipeNode>(first.pos, first.line);
    for (bool again = true; again;) {
      again = false;
      Item v = PeekNonSpace();
      if (v.typ != It::kVariable) break;
      Next();
      // "$x foo" needs three tokens of look-ahead to tell an argument from a declaration.
      Item after_var = Peek();
      Item next = PeekNonSpace();
      if (next.typ == It::kAssign || next.typ == It::kDeclare) {
        pipe->is_assign = next.typ == It::kAssign;
        NextNonSpace();
        pipe->decl.push_back(NewVariable(v.pos, v.val));
        vars_.push_back(v.val);
      } else if (next.typ == It::kChar && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(NewVariable(v.pos, v.val));
        vars_.push_back(v.val);
        // decl holds 1 variable after $i and 2 after a second comma, so a third variable, or a
        // comma outside range, fails with "too many declarations".
        if (context == "range" && pipe->decl.size() < 2) {
          const It t = PeekNonSpace().typ;
          if (t == It::kVariable || t == It::kRightDelim || t == It::kRightParen) {
            again = true;  // the second variable of "range $i, $e :="
            continue;
          }
          Errorf("range can only initialize variables");
        }
        Errorf(fmt::format("too many declarations in {}", context));
      } else if (after_var.typ == It::kSpace) {
        Backup3(std::move(v), std::move(after_var));
      } else {
        Backup2(std::move(v));
      }
    }
    for (;;) {
      Item token = NextNonSpace();
      if (token.typ == end) {
        CheckPipeline(*pipe, context);
        return pipe;
      }
      switch (token.typ) {
        case It::kBool: case It::kCharConstant: case It::kComplex: case It::kDot: case It::kField:
        case It::kIdentifier: case It::kNumber: case It::kNil: case It::kRawString: case It::kString:
        case It::kVariable: case It::kLeftParen:
          // Command reads the item again as its first operand. It swallows a '|' after its
          // operands but gives back a closing item, so this loop sees either the next command or
          // the end.
          Backup();
          pipe->cmds.push_back(Command());
          break;
        default:
          Unexpected(token, context);
      }
    }
  }

  void CheckPipeline(const PipeNode& pipe, std::string_view context) {
    if (pipe.cmds.empty()) Errorf(fmt::format("missing value for {}", context));
    for (std::size_t i = 1; i < pipe.cmds.size(); ++i) {
      // A later stage is handed the previous result, so it cannot be a plain value: {{1 | 2}}
      // fails with "non executable command in pipeline stage 2". args[0] exists, as Command
      // refuses an empty command.
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::kBool: case NodeType::kDot: case NodeType::kNil: case NodeType::kNumber: case NodeType::kString:
          Errorf(fmt::format("non executable command in pipeline stage {}", i + 1));
        default:
          break;
      }
    }
  }

  struct Control {
    std::unique_ptr<PipeNode> pipe;
    std::unique_ptr<ListNode> list, else_list;
  };

  Control ParseControl(bool allow_else_if, std::string_view context) {
    Depth depth(*this, "nesting");
    // Variables declared in the pipeline, the body or the else part end with the construct; the
    // resize at the bottom drops them.
    const std::size_t vars_mark = vars_.size();
    Control c;
    c.pipe = Pipeline(context, It::kRightDelim);
    if (context == "range") ++range_depth_;
    auto [list, next] = ItemList();
    if (context == "range") --range_depth_;
    c.list = std::move(list);
    if (next->type == NodeType::kElse) {
      if (allow_else_if && Peek().typ == It::kIf) {
        // {{if a}}_{{else if b}}_{{end}} is {{if a}}_{{else}}{{if b}}_{{end}}{{end}}: the inner
        // if consumes the one {{end}}.
        Next();
        c.else_list = std::make_unique<ListNode>(next->pos);
        // The inner if is parsed while depth still counts this one, so an if with n else-ifs uses
        // n + 1 levels of nesting.
        c.else_list->nodes.push_back(IfControl());
      } else {
        auto [else_list, end] = ItemList();
        if (end->type != NodeType::kEnd) Errorf("expected end; found " + end->String());
        c.else_list = std::move(else_list);
      }
    }
    vars_.resize(vars_mark);
    return c;
  }

  NodePtr IfControl() { return BranchControl(NodeType::kIf, true, "if"); }

  NodePtr BranchControl(NodeType type, bool allow_else_if, std::string_view context) {
    Control c = ParseControl(allow_else_if, context);
    auto b = std::make_unique<BranchNode>(type, c.pipe->pos, c.pipe->line);
    b->pipe = std::move(c.pipe);
    b->list = std::move(c.list);
    b->else_list = std::move(c.else_list);
    return b;
  }

  NodePtr EndControl() { return std::make_unique<EndNode>(Expect(It::kRightDelim, "end").pos); }

  NodePtr ElseControl() {
    Item peek = PeekNonSpace();
    if (peek.typ == It::kIf) return std::make_unique<ElseNode>(peek.pos);  // "else if": the if stays pending
    return std::make_unique<ElseNode>(Expect(It::kRightDelim, "else").pos);
  }

  std::string TemplateName(const Item& token, std::string_view context) {
    if (token.typ != It::kString && token.typ != It::kRawString) Unexpected(token, context);
    std::string name;
    if (!Unquote(token.val, name)) Errorf("invalid syntax");
    return name;
  }

  // A block is a definition and a call in one. Its pipe is read before Scope starts, so it can use
  // the variables around the block, while the body sees just "$".
  NodePtr BlockControl() {
    constexpr std::string_view context = "block clause";
    Item token = NextNonSpace();
    std::string name = TemplateName(token, context);
    auto pipe = Pipeline(context, It::kRightDelim);
    auto tree = NewTree(name);
    {
      Depth depth(*this, "nesting");
      Scope scope(*this);
      auto [list, end] = ItemList();
      if (end->type != NodeType::kEnd) Errorf(fmt::format("unexpected {} in {}", end->String(), context));
      tree->root = std::move(list);
    }
    Add(std::move(tree));
    auto t = std::make_unique<TemplateNode>(token.pos, token.line, std::move(name));
    t->pipe = std::move(pipe);
    return t;
  }

  NodePtr TemplateControl() {
    constexpr std::string_view context = "template clause";
    Item token = NextNonSpace();
    std::string name = TemplateName(token, context);
    auto t = std::make_unique<TemplateNode>(token.pos, token.line, std::move(name));
    if (NextNonSpace().typ != It::kRightDelim) {
      Backup();
      t->pipe = Pipeline(context, It::kRightDelim);
    }
    return t;
  }

  // Reads operands separated by blanks. Each turn tries for an operand, then looks at what
  // follows: a blank goes on, a '|' is consumed and ends the command, and a closing item is put
  // back for Pipeline.
  std::unique_ptr<CommandNode> Command() {
    auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();  // skip leading spaces
      if (NodePtr operand = Operand()) cmd->args.push_back(std::move(operand));
      Item token = Next();
      if (token.typ == It::kSpace) continue;
      if (token.typ == It::kRightDelim || token.typ == It::kRightParen) {
        Backup();
      } else if (token.typ != It::kPipe) {
        Unexpected(token, "operand");
      }
      break;
    }
    if (cmd->args.empty()) Errorf("empty command");
    return cmd;
  }

  // Reads a term and the fields attached to it without a blank. Fields simply lengthen a field or
  // variable; after a function name or parentheses a ChainNode holds both. Null means that no term
  // was there.
  NodePtr Operand() {
    NodePtr node = Term();
    if (!node) return nullptr;
    if (Peek().typ == It::kField) {
      // Further fields extend a field or variable (which then takes the position of the first
      // added field, as in Go) or make a chain.
      auto chain = std::make_unique<ChainNode>(Peek().pos, nullptr);
      while (Peek().typ == It::kField) {
        Item f = Next();
        chain->field.push_back(f.val.substr(1));
      }
      switch (node->type) {
        case NodeType::kField: {
          auto* field = static_cast<FieldNode*>(node.get());
          for (auto& f : chain->field) field->ident.push_back(std::move(f));
          field->pos = chain->pos;
          return node;
        }
        case NodeType::kVariable: {
          auto* var = static_cast<VariableNode*>(node.get());
          for (auto& f : chain->field) var->ident.push_back(std::move(f));
          var->pos = chain->pos;
          return node;
        }
        case NodeType::kBool: case NodeType::kString: case NodeType::kNumber: case NodeType::kNil: case NodeType::kDot:
          Errorf("unexpected . after term " + gofmt::Quote(node->String()));
        default:
          chain->node = std::move(node);
          return chain;
      }
    }
    return node;
  }

  NodePtr Term() {
    Item token = NextNonSpace();
    switch (token.typ) {
      case It::kIdentifier: {
        // An unknown function is a parse error and not left for evaluation, so opts_.functions
        // must already name the caller's functions. A builtin is stored by its index; -1 marks one
        // of the caller's.
        const int builtin = detail::BuiltinIndex(token.val);
        const bool bound = std::find(opts_.functions.begin(), opts_.functions.end(), token.val) != opts_.functions.end();
        if (builtin < 0 && !bound) Errorf(fmt::format("function {} not defined", gofmt::Quote(token.val)));
        return std::make_unique<IdentifierNode>(token.pos, std::move(token.val), builtin);
      }
      case It::kDot: return std::make_unique<DotNode>(token.pos);
      case It::kNil: return std::make_unique<NilNode>(token.pos);
      case It::kVariable: return UseVar(token.pos, token.val);
      case It::kField: return std::make_unique<FieldNode>(token.pos, SplitIdent(std::string_view(token.val).substr(1)));
      case It::kBool: return std::make_unique<BoolNode>(token.pos, token.val == "true");
      case It::kCharConstant: case It::kComplex: case It::kNumber: return NewNumber(token);
      case It::kLeftParen: {
        Depth depth(*this, "expression");
        return Pipeline("parenthesized pipeline", It::kRightParen);
      }
      case It::kString: case It::kRawString: {
        std::string s;
        if (!Unquote(token.val, s)) Errorf("invalid syntax");
        return std::make_unique<StringNode>(token.pos, std::move(token.val), std::move(s));
      }
      default:
        // Not a term: the item goes back and null tells Command that there was no operand, so that
        // it can judge the item itself.
        Backup();
        return nullptr;
    }
  }

  static std::vector<std::string> SplitIdent(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = s.find('.', start);
      out.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return out;
  }

  std::unique_ptr<VariableNode> NewVariable(int pos, std::string_view ident) {
    return std::make_unique<VariableNode>(pos, SplitIdent(ident));
  }

  NodePtr UseVar(int pos, std::string_view name) {
    auto v = NewVariable(pos, name);
    if (std::find(vars_.begin(), vars_.end(), v->ident[0]) == vars_.end()) {
      Errorf("undefined variable " + gofmt::Quote(v->ident[0]));
    }
    return v;
  }

  // Decides the stored type from the spelling: a character constant or a number without fraction
  // or exponent is an integer, the rest a double. An integer too large for 64 bits is an error and
  // does not fall back to a double.
  NodePtr NewNumber(const Item& token) {
    auto n = std::make_unique<NumberNode>(token.pos, token.val);
    const std::string& text = token.val;
    if (token.typ == It::kCharConstant) {
      char32_t r = 0;
      if (!UnquoteRune(text, r)) Errorf("malformed character constant: " + text);
      n->value = static_cast<std::int64_t>(r);
      return n;
    }
    if (token.typ == It::kComplex || (!text.empty() && text.back() == 'i')) {
      Errorf(fmt::format("complex number {} not supported", text));
    }
    // Integers first (so that 0x1F and 0o17 are ints); underscores only between digits.
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '_') {
        digits.push_back(text[i]);
        continue;
      }
      // So 1_000 and 0x_1F pass, while 1__2 and a trailing 1_ fail.
      const bool ok = i > 0 && i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                      (std::isxdigit(static_cast<unsigned char>(text[i - 1])) || std::strchr("xXoObB", text[i - 1]));
      if (!ok) Errorf("illegal number syntax: " + gofmt::Quote(text));
    }
    std::string_view body = digits;
    bool neg = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
    int base = 10;
    std::string_view int_digits = body;
    // A leading zero picks the base: 0x1F is 31, and 0o17 and 017 are both 15. For 0.5 this gives
    // base 8 with the digits ".5" for the moment, which has no effect because the dot makes it a
    // float below.
    if (body.size() > 1 && body[0] == '0') {
      const char p = body[1];
      if (p == 'x' || p == 'X') base = 16, int_digits = body.substr(2);
      else if (p == 'o' || p == 'O') base = 8, int_digits = body.substr(2);
      else if (p == 'b' || p == 'B') base = 2, int_digits = body.substr(2);
      else base = 8, int_digits = body.substr(1);
    }
    // In hexadecimal e is a digit, so 0x1e3 is the integer 483, and it takes a dot or a p to make
    // a float.
    const bool float_form = base == 16 ? body.find_first_of("pP.") != std::string_view::npos
                                       : body.find_first_of(".eE") != std::string_view::npos;
    if (!float_form && !int_digits.empty()) {
      std::uint64_t u = 0;
      auto [ptr, ec] = std::from_chars(int_digits.data(), int_digits.data() + int_digits.size(), u, base);
      // from_chars moves past all matching digits even on overflow, so a stop before the end means
      // a wrong digit, such as the 9 in 09, and not a large number.
      if (ptr == int_digits.data() + int_digits.size()) {
        if (ec == std::errc::result_out_of_range) Errorf("integer overflow: " + gofmt::Quote(text));
        if (ec == std::errc()) {
          if (neg) {
            if (u > static_cast<std::uint64_t>(INT64_MAX) + 1) Errorf("integer overflow: " + gofmt::Quote(text));
            // The negative side reaches one further: -9223372036854775808 is the lowest int64. It
            // is set directly because its magnitude does not fit an int64 that could be negated.
            n->value = u == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(u);
          } else if (u > static_cast<std::uint64_t>(INT64_MAX)) {
            n->value = u;  // fits uint64 only: "overflows int" when evaluated
          } else {
            n->value = static_cast<std::int64_t>(u);
          }
          return n;
        }
      }
      Errorf("illegal number syntax: " + gofmt::Quote(text));
    }
    // Floats (decimal or hexadecimal mantissa).
    if (base == 8 || base == 2) {
      // A fraction after 0b or 0o is refused, but 0.5 and 00.5 get through, as their base 8 came
      // from the zero alone.
      if (base == 2 || (body.size() > 1 && (body[1] == 'o' || body[1] == 'O'))) {
        Errorf("illegal number syntax: " + gofmt::Quote(text));
      }
    }
    const std::string ftext(digits);
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(ftext.c_str(), &end);
    // strtod accepts 0x1.8 without an exponent, but Go does not; with one, 0x1.8p1 is 3.
    if (end != ftext.c_str() + ftext.size() || (base == 16 && body.find_first_of("pP") == std::string_view::npos)) {
      Errorf("illegal number syntax: " + gofmt::Quote(text));
    }
    if (errno == ERANGE && std::isinf(d)) Errorf("illegal number syntax: " + gofmt::Quote(text));
    n->value = d;
    return n;
  }

  std::string parse_name_;
  // The finished trees hold this pointer too, so the source text lives at least as long as a tree
  // made from it.
  std::shared_ptr<const std::string> source_;
  const ParseOptions& opts_;
  TreeSet& set_;
  Lexer lex_;
  Item token_[3];
  int peek_count_ = 0;
  std::vector<std::string> vars_{"$"};
  int range_depth_ = 0;
  int depth_ = 0;
  int action_line_ = 0;
};

// Parses one text into `set` (its main tree named `name`). The error text is Go's.
Result<void> ParseInto(const std::string& name, std::string_view text, const ParseOptions& opts, TreeSet& set) {
  if (text.size() > opts.max_source_bytes) {
    return Error::Make(Errc::kInvalidInput, fmt::format("template: {}: text larger than {} bytes", name, opts.max_source_bytes));
  }
  try {
    auto source = std::make_shared<const std::string>(text);
    Parser p(name, source, opts, set);
    p.Parse(name);
    return Ok();
  } catch (const ParseFailure& f) {
    return Error::Make(Errc::kInvalidInput, f.text);
  } catch (const std::bad_alloc&) {
    return Error::Make(Errc::kInvalidInput, fmt::format("template: {}: out of memory while parsing", name));
  }
}

using ConstTreeMap = std::map<std::string, std::shared_ptr<const Tree>, std::less<>>;

// Moves the trees over as pointers to const, so that a Template cannot change them through its
// map. The set is left with empty pointers.
ConstTreeMap Freeze(TreeSet& set) {
  ConstTreeMap out;
  for (auto& [k, v] : set) out.emplace(k, std::move(v));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Template

Template::Template(std::string name, std::map<std::string, std::shared_ptr<const Tree>, std::less<>> trees)
    : name_(std::move(name)), trees_(std::move(trees)) {}
Template::~Template() = default;

bool Template::Has(std::string_view name) const { return trees_.find(name) != trees_.end(); }

Result<std::shared_ptr<const Template>> Template::Parse(std::string_view name, std::string_view text,
                                                        const ParseOptions& opts) {
  TreeSet set;
  const std::string n(name);
  if (auto r = ParseInto(n, text, opts, set); !r.ok()) return r.error();
  return std::make_shared<const Template>(n, Freeze(set));
}

Result<std::shared_ptr<const Template>> Template::ParseFiles(std::span<const SourceFile> files, const ParseOptions& opts) {
  if (files.empty()) return Error::Make(Errc::kInvalidInput, "template: no files named in call to ParseFiles");
  TreeSet merged;
  for (const SourceFile& f : files) {
    TreeSet one;
    // Each file gets a set of its own, so a name defined twice in one file is an error, while a
    // later file may redefine it.
    if (auto r = ParseInto(f.name, f.text, opts, one); !r.ok()) return r.error();
    for (auto& [name, tree] : one) {
      auto it = merged.find(name);
      // An empty definition never replaces a template that has one.
      if (it != merged.end() && IsEmptyTree(tree->root.get())) continue;
      merged[name] = std::move(tree);
    }
  }
  return std::make_shared<const Template>(files.front().name, Freeze(merged));
}

// ---------------------------------------------------------------------------------------------
// Parse cache

namespace {

constexpr std::size_t kCacheMaxEntries = 1024;
constexpr std::size_t kCacheMaxBytes = std::size_t{32} << 20;
constexpr std::size_t kCacheMaxTextBytes = std::size_t{1} << 20;

// Holds either tmpl or error. Failures are kept too, so a bad template is not parsed again on each
// use while its entry lasts.
struct CacheEntry {
  std::shared_ptr<const Template> tmpl;
  std::optional<Error> error;
};

// order lists the keys of entries by insertion, and bytes is the sum of their lengths, so the
// three have to change together.
struct ParseCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, CacheEntry> entries;  // guarded by mu
  std::deque<std::string> order;                        // guarded by mu: oldest first
  std::size_t bytes = 0;                                // guarded by mu
};

ParseCache& Cache() {
  static ParseCache* c = new ParseCache;  // never destroyed: renders may run while the process ends
  return *c;
}

// Holds what can change the result besides the text: the name appears in error messages, and the
// functions and limits decide whether a text is accepted.
std::string CacheKey(std::string_view name, std::string_view text, const ParseOptions& opts) {
  std::string key;
  key.reserve(name.size() + text.size() + 32);
  key.append(name).push_back('\0');
  for (const auto& f : opts.functions) key.append(f).push_back(',');
  key.push_back('\0');
  key += std::to_string(opts.max_source_bytes);
  key.push_back('\0');
  key += std::to_string(opts.max_nesting);
  key.push_back('\0');
  key.append(text);
  return key;
}

}  // namespace

// Looks up under a shared lock, parses without one, then stores under an exclusive lock. Slow
// parsing thus holds up no other thread. The price is that two threads may parse the same text at
// once; the first to store wins, and the other still returns its own result.
Result<std::shared_ptr<const Template>> ParseCached(std::string_view name, std::string_view text, const ParseOptions& opts) {
  // A text over the limit bypasses the cache and is parsed afresh on each call.
  if (text.size() > kCacheMaxTextBytes) return Template::Parse(name, text, opts);
  std::string key = CacheKey(name, text, opts);
  ParseCache& c = Cache();
  {
    std::shared_lock lock(c.mu);
    if (auto it = c.entries.find(key); it != c.entries.end()) {
      if (it->second.error) return *it->second.error;
      return it->second.tmpl;
    }
  }
  auto parsed = Template::Parse(name, text, opts);
  CacheEntry entry;
  if (parsed.ok()) {
    entry.tmpl = *parsed;
  } else {
    entry.error = parsed.error();
  }
  std::unique_lock lock(c.mu);
  if (c.entries.find(key) == c.entries.end()) {
    // The oldest entries go first, whether or not they were used lately, until there is room. The
    // size counted is that of the keys, which contain the texts, and not of the trees. A template
    // still in use survives eviction, since its users share ownership.
    while (!c.order.empty() && (c.entries.size() >= kCacheMaxEntries || c.bytes + key.size() > kCacheMaxBytes)) {
      c.bytes -= c.order.front().size();
      c.entries.erase(c.order.front());
      c.order.pop_front();
    }
    c.bytes += key.size();
    c.order.push_back(key);
    c.entries.emplace(std::move(key), std::move(entry));
  }
  return parsed;
}

}  // namespace connector::tmpl
