/*
 * Splits SQL text into tokens under one or more sets of reading rules and searches the tokens for
 * things a read-only run must not do. The three public checks share one path: readingsOf lists the
 * ways a server may read the text, a fresh Scanner turns the text into tokens for each way, and
 * the check stops at the first reading that gives a finding. Comments leave no token and a literal
 * leaves a single "'" token, so the checks see code and names but not literal contents. No state
 * outlives a call; the rule tables are constants.
 */
#include "connector/datasources/sql_guard.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "connector/support/utf8.hpp"

namespace connector::datasources {

namespace {

// ---- Reading the text

// One way a server may read a text. Several apply where a server setting decides.
struct ScanRules {
  // The flags are independent and off by default, so a reading turns on just what its server
  // understands. A character whose flag is off falls through to the word or punctuation case in
  // Scanner::Step.
  bool postgres = false;             // dollar quotes, E'' literals, nested comments, U&"" names
  bool mysql = false;                // "#" comments, "--" + blank, /*! */ code, `names`
  bool backslash_escapes = false;    // "\'" does not end a '...' literal (or a "..." string)
  bool double_quote_is_string = false;  // "..." is a literal (MySQL without ANSI_QUOTES)
  bool brackets_are_names = false;   // [name] (SQL Server)
  bool q_literals = false;           // q'{...}' with a delimiter of the writer's choice (Firebird)
};

constexpr ScanRules kPgStandard{.postgres = true};
constexpr ScanRules kPgBackslash{.postgres = true, .backslash_escapes = true};  // standard_conforming_strings off
// Two server settings change how MySQL reads quotes, so the four entries are the four on/off pairs
// of backslash_escapes and double_quote_is_string.
constexpr ScanRules kMySqlReadings[] = {
    {.mysql = true, .backslash_escapes = true, .double_quote_is_string = true},   // the default
    {.mysql = true, .backslash_escapes = false, .double_quote_is_string = true},  // NO_BACKSLASH_ESCAPES
    {.mysql = true, .backslash_escapes = true, .double_quote_is_string = false},  // ANSI_QUOTES
    {.mysql = true, .backslash_escapes = false, .double_quote_is_string = false},
};
constexpr ScanRules kSqlServer{.brackets_are_names = true};
constexpr ScanRules kFirebird{.q_literals = true};

// One text can be harmless in one reading and not in another. In SELECT '\'; SET a = 1 --' the
// standard PostgreSQL reading ends the literal at the second quote and sees a SET statement, while
// the backslash reading takes everything up to the last quote as one literal. kOther collects all
// eight readings. The order only decides whose finding is reported first.
std::vector<ScanRules> readingsOf(SqlDialect d) {
  std::vector<ScanRules> out;
  if (d == SqlDialect::kPostgres || d == SqlDialect::kOther) {
    out.push_back(kPgStandard);
    out.push_back(kPgBackslash);
  }
  if (d == SqlDialect::kMySql || d == SqlDialect::kOther) out.insert(out.end(), std::begin(kMySqlReadings), std::end(kMySqlReadings));
  if (d == SqlDialect::kSqlServer || d == SqlDialect::kOther) out.push_back(kSqlServer);
  if (d == SqlDialect::kFirebird || d == SqlDialect::kOther) out.push_back(kFirebird);
  return out;
}

// A finished literal becomes a kPunct token holding "'", whichever quoting it used, so its
// contents can never match a rule. The end offset lets the scanner tell a prefix that touches its
// quote, as in E'x', from a separate word, as in e 'x'.
struct Token {
  enum Type { kWord, kName, kPunct } type;
  std::string text;  // kWord: lower-cased; kName: the quoted name as the server reads it; kPunct: one character
  std::size_t end = 0;  // offset just after the token in the text
};

// "$" counts, so rdb$set_context stays one word and can match its rule. Bytes from 0x80 up count
// too, which keeps a multi-byte UTF-8 letter inside its word.
bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c >= 0x80;
}
bool isTagStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool isTagByte(unsigned char c) { return isTagStart(c) || (c >= '0' && c <= '9'); }
// Changes ASCII letters only and does not depend on the locale; the rule tables are compared with
// text lowered this way.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns -1 for a character that is not a hex digit, which decodeUnicodeName takes as the end of
// a valid escape.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// PostgreSQL's U&"..." name: "\XXXX" and "\+XXXXXX" (or the UESCAPE character) stand for code points.
std::string decodeUnicodeName(std::string_view raw, char esc) {
  // With the default escape character, \0073et becomes "set": four digits are read from offset 1,
  // 0x73 is "s", and i moves to the last digit so that the loop goes on at "e". Without this
  // decoding a function name spelled with escapes would not match its rule.
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != esc) {
      out.push_back(raw[i]);
      continue;
    }
    // A doubled escape character stands for the character itself and must be tested before the
    // digits are read.
    if (i + 1 < raw.size() && raw[i + 1] == esc) {
      out.push_back(esc);
      ++i;
      continue;
    }
    const bool plus = i + 1 < raw.size() && raw[i + 1] == '+';
    const std::size_t digits = plus ? 6 : 4, from = i + 1 + (plus ? 1 : 0);
    std::uint32_t cp = 0;
    // The length is checked before any digit is read, so a name cut off inside an escape never
    // reads past its end. The loop stops at the first character that is not a hex digit.
    bool ok = from + digits <= raw.size();
    for (std::size_t k = 0; ok && k < digits; ++k) {
      const int h = hexDigit(raw[from + k]);
      ok = h >= 0;
      cp = cp * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    if (!ok || cp > 0x10FFFF) {
      out.push_back(raw[i]);  // not an escape the server accepts: it refuses the text anyway
      continue;
    }
    AppendUtf8(out, static_cast<char32_t>(cp));
    i = from + digits - 1;
  }
  return out;
}

// One pass over the text under one ScanRules value. Each Step consumes at least one byte, which is
// what ends the loop in Tokens. The text is only viewed, so it must stay alive while the scanner
// runs; the tokens own their strings.
class Scanner {
 public:
  Scanner(std::string_view s, const ScanRules& r) : s_(s), r_(r) {}

  std::vector<Token> Tokens() {
    while (i_ < s_.size()) Step();
    // The tokens are moved out, so a scanner serves one call. The vector is returned by value
    // because callers loop over the result of a temporary Scanner, which is gone before the loop
    // body runs.
    return std::move(tokens_);
  }

 private:
  // Needs i_ to be within the text, which the loop in Tokens ensures before each Step.
  bool At(std::string_view what) const { return s_.substr(i_, what.size()) == what; }
  // Past the end this gives a NUL, which counts as a blank in the "--" test, so a "--" that ends a
  // MySQL text is still a comment.
  char Peek(std::size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  // The last token ends right here and is the word `w` (a prefix such as E'', U&"").
  bool Adjacent(std::size_t back, const char* w) const {
    // Compares only the kind and text of the token `back` places from the end; callers check the
    // end offsets themselves. A quoted name is excluded because "e" in quotes is an identifier,
    // not a prefix.
    if (tokens_.size() < back) return false;
    const Token& t = tokens_[tokens_.size() - back];
    return t.type != Token::kName && t.text == w;
  }

  // The order of the tests matters. Comments come before punctuation, or "/" and "-" would be
  // taken as operators; prefixed literals come before plain ones; dollar quotes come before words,
  // since "$" is also a word byte. QLiteral and DollarQuote leave the position alone when they
  // return false, so the later tests see the same character.
  void Step() {
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i_;
      return;
    }
    if (in_code_comment_ && At("*/")) {  // the end of a MySQL executable comment
      in_code_comment_ = false;
      i_ += 2;
      return;
    }
    if (At("/*")) return BlockComment();
    // MySQL reads 5--1 as five minus minus one, so there "--" opens a comment only before a blank,
    // a control character or the end of the text. The other readings need no blank.
    if (At("--") && (!r_.mysql || static_cast<unsigned char>(Peek(2)) <= ' ')) return LineComment();
    if (c == '#' && r_.mysql) return LineComment();
    if (c == '\'' && r_.q_literals && QLiteral()) return;
    // EPrefix runs only when backslashes are not already escapes, because it removes the E token
    // as it answers.
    if (c == '\'') return Literal('\'', r_.backslash_escapes || EPrefix());
    if (c == '"') {
      if (r_.double_quote_is_string) return Literal('"', r_.backslash_escapes);
      return QuotedName('"', '"');
    }
    if (c == '`' && r_.mysql) return QuotedName('`', '`');
    if (c == '[' && r_.brackets_are_names) return QuotedName('[', ']');
    if (c == '$' && r_.postgres && DollarQuote()) return;
    if (isWordByte(c)) return Word();
    Push(Token::kPunct, std::string(1, static_cast<char>(c)), i_ + 1);
    ++i_;
  }

  void Push(Token::Type type, std::string text, std::size_t end) { tokens_.push_back(Token{type, std::move(text), end}); }

  // E'...' (PostgreSQL): the E written right before the quote.
  bool EPrefix() {
    // The E has been pushed as a word by the time the quote is reached. Comparing its end with i_
    // demands that nothing stands between them, and taking it off leaves one value token for the
    // whole literal.
    if (!r_.postgres || tokens_.empty() || tokens_.back().end != i_ || !Adjacent(1, "e")) return false;
    tokens_.pop_back();
    return true;
  }

  // q'<delimiter>...<closing>' (Firebird): the q written right before the quote; the closing
  // delimiter is the opening one's pair for ( [ { <, else the same character.
  bool QLiteral() {
    if (tokens_.empty() || tokens_.back().end != i_ || tokens_.back().type != Token::kWord || tokens_.back().text != "q" ||
        i_ + 1 >= s_.size())
      return false;
    const char open = s_[i_ + 1];
    if (static_cast<unsigned char>(open) <= ' ') return false;
    const char close = open == '(' ? ')' : open == '[' ? ']' : open == '{' ? '}' : open == '<' ? '>' : open;
    // The search starts after the opening delimiter and wants the closing delimiter and a quote
    // side by side, so the inner quote in q'{it's}' does not end the literal. An empty q'!!' is
    // found too, because the second "!" is at the first position searched.
    const std::size_t end = s_.find(std::string{close, '\''}, i_ + 2);
    if (end == std::string_view::npos) return false;  // never ends: read as an ordinary literal
    tokens_.pop_back();
    i_ = end + 2;
    Push(Token::kPunct, "'", i_);
    return true;
  }

  void BlockComment() {
    if (r_.mysql && (Peek(2) == '!' || (Peek(2) == 'M' && Peek(3) == '!'))) {
      // Executable comment: its text is code (a version number may follow the "!").
      i_ += Peek(2) == '!' ? 3 : 4;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      in_code_comment_ = true;
      return;
    }
    std::size_t j = i_ + 2;
    int depth = 1;
    while (j < s_.size() && depth > 0) {
      if (s_.substr(j, 2) == "*/") {
        --depth;
        j += 2;
      } else if (r_.postgres && s_.substr(j, 2) == "/*") {
        ++depth;
        j += 2;
      } else {
        ++j;
      }
    }
    if (depth > 0) {  // never ends: not taken as hiding what follows
      Push(Token::kPunct, "/", i_ + 1);
      ++i_;
      return;
    }
    i_ = j;
  }

  // Stops before the line break, which the next Step skips as a blank. No token is left, so words
  // on both sides of a comment become neighbours.
  void LineComment() {
    while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
  }

  void Literal(char quote, bool backslash) {
    std::size_t j = i_ + 1;
    while (j < s_.size()) {
      // The escaped byte is skipped unseen, whatever it is. A backslash as the last byte moves j
      // past the end, and the literal then counts as one that never ends.
      if (backslash && s_[j] == '\\') {
        j += 2;
        continue;
      }
      // A doubled quote is one quote inside the literal, so 'it''s' is a single value; only a
      // quote that stands alone ends it.
      if (s_[j] == quote) {
        if (j + 1 < s_.size() && s_[j + 1] == quote) {
          j += 2;
          continue;
        }
        i_ = j + 1;
        Push(Token::kPunct, "'", i_);  // a literal stands where a value stands
        return;
      }
      ++j;
    }
    Push(Token::kPunct, std::string(1, quote), i_ + 1);  // never ends: the rest is read as code
    ++i_;
  }

  void QuotedName(char open, char close) {
    // Recognises U&"..." from the two tokens before the quote: "u" must end one byte before the
    // quote and "&" right at it. They are removed only once the closing quote is found, so an
    // unfinished name leaves them in place.
    const bool unicode = r_.postgres && open == '"' && tokens_.size() >= 2 && tokens_.back().text == "&" &&
                         tokens_.back().end == i_ && Adjacent(2, "u") && tokens_[tokens_.size() - 2].end == i_ - 1;
    std::string name;
    std::size_t j = i_ + 1;
    while (j < s_.size()) {
      if (s_[j] == close) {
        // A doubled closing character stands for one in the name, so [a]]b] is the name a]b. The
        // opening character has no such meaning inside the brackets.
        if (j + 1 < s_.size() && s_[j + 1] == close) {
          name.push_back(close);
          j += 2;
          continue;
        }
        break;
      }
      name.push_back(s_[j++]);
    }
    if (j >= s_.size()) {  // never ends
      Push(Token::kPunct, std::string(1, open), i_ + 1);
      ++i_;
      return;
    }
    // The position must be past the closing quote before UescapeChar runs, because it looks for
    // the clause from there and may move the position further.
    i_ = j + 1;
    if (unicode) {
      tokens_.pop_back();
      tokens_.pop_back();
      const char esc = UescapeChar();
      name = decodeUnicodeName(name, esc);
    }
    Push(Token::kName, std::move(name), i_);
  }

  // After U&"...": an optional UESCAPE 'c' names the escape character (default backslash); the
  // clause is taken in with the name.
  char UescapeChar() {
    // Looks ahead with a local index and moves i_ only when the whole clause is present. In every
    // other case the default backslash is returned and what follows is scanned as ordinary tokens.
    std::size_t j = i_;
    auto blanks = [&] {
      while (j < s_.size() && static_cast<unsigned char>(s_[j]) <= ' ') ++j;
    };
    blanks();
    if (j + 7 > s_.size()) return '\\';
    std::string word;
    for (std::size_t k = 0; k < 7; ++k) word.push_back(lower(s_[j + k]));
    // The byte after the seven letters must not continue the word, so a longer word that merely
    // begins with "uescape" is not taken for the clause.
    if (word != "uescape" || (j + 7 < s_.size() && isWordByte(static_cast<unsigned char>(s_[j + 7])))) return '\\';
    j += 7;
    blanks();
    if (j + 3 > s_.size() || s_[j] != '\'' || s_[j + 2] != '\'') return '\\';
    i_ = j + 3;
    return s_[j + 1];
  }

  // $tag$ ... $tag$ (PostgreSQL). "$1" is a parameter; a "$" inside a word belongs to the word.
  bool DollarQuote() {
    std::size_t j = i_ + 1;
    // The tag may be empty, which gives $$. For $1 the digit cannot start a tag and is not a "$",
    // so the function returns false and Word reads the parameter.
    if (j < s_.size() && isTagStart(static_cast<unsigned char>(s_[j]))) {
      while (j < s_.size() && isTagByte(static_cast<unsigned char>(s_[j]))) ++j;
    }
    if (j >= s_.size() || s_[j] != '$') return false;
    // The tag includes both dollar signs and is searched for byte by byte, so in $a$ x $b$ y $a$
    // the inner $b$ does not end the literal.
    const std::string_view tag = s_.substr(i_, j - i_ + 1);
    const std::size_t close = s_.find(tag, j + 1);
    if (close == std::string_view::npos) return false;  // never ends: read on as code
    i_ = close + tag.size();
    Push(Token::kPunct, "'", i_);
    return true;
  }

  void Word() {
    // Words are lowered here, once, so the rule tables can be compared directly. Quoted names keep
    // their case, and the checks lower them when needed.
    std::string w;
    while (i_ < s_.size() && isWordByte(static_cast<unsigned char>(s_[i_]))) w.push_back(lower(s_[i_++]));
    Push(Token::kWord, std::move(w), i_);
  }

  std::string_view s_;
  ScanRules r_;
  std::size_t i_ = 0;
  bool in_code_comment_ = false;
  std::vector<Token> tokens_;
};

// ---- What is refused

struct NameRule {
  // Has to be lower case, because it is compared with text that was already lowered; an entry with
  // a capital letter would never match.
  const char* name;  // lower case
  bool prefix;       // any name starting with it
  const char* shown;  // as documented; nullptr: the name found, as written in lower case
};

// These names count only when a "(" follows. A null third field reports the name as found, which
// lets the prefix entry pg_ls_ report pg_ls_dir. A prefix also matches itself, so dblink covers
// both dblink and dblink_exec.
constexpr NameRule kPgFunctions[] = {
    {"pg_terminate_backend", false, nullptr}, {"pg_cancel_backend", false, nullptr},
    {"pg_reload_conf", false, nullptr},       {"pg_rotate_logfile", true, nullptr},
    {"pg_read_file", false, nullptr},         {"pg_read_binary_file", false, nullptr},
    {"pg_stat_file", false, nullptr},         {"pg_ls_", true, nullptr},
    {"pg_file_", true, nullptr},              {"lo_", true, nullptr},
    {"dblink", true, nullptr},                {"pg_notify", false, nullptr},
    {"pg_advisory_", true, nullptr},          {"pg_try_advisory_", true, nullptr},
    {"set_config", false, nullptr},           {"query_to_xml", true, nullptr},
    {"ts_stat", false, nullptr},              {"ts_rewrite", false, nullptr},
    // Server administration a read-only transaction lets a superuser run: replication slots and
    // origins (files and catalogue rows that outlive the call; a slot keeps WAL without limit),
    // WAL switches, restore points, backups, promotion and replay control, statistics resets,
    // collation import, memory-context dumps to the log, binary-upgrade helpers.
    {"pg_create_", true, nullptr},            {"pg_drop_replication_slot", false, nullptr},
    {"pg_copy_", true, nullptr},              {"pg_replication_slot_advance", false, nullptr},
    {"pg_logical_slot_", true, nullptr},      {"pg_logical_emit_message", false, nullptr},
    {"pg_replication_origin_", true, nullptr}, {"pg_switch_wal", false, nullptr},
    {"pg_switch_xlog", false, nullptr},       {"pg_backup_", true, nullptr},
    {"pg_start_backup", false, nullptr},      {"pg_stop_backup", false, nullptr},
    {"pg_promote", false, nullptr},           {"pg_wal_replay_", true, nullptr},
    {"pg_xlog_replay_", true, nullptr},       {"pg_stat_reset", true, nullptr},
    {"pg_stat_statements_reset", false, nullptr}, {"pg_import_system_collations", false, nullptr},
    {"pg_log_backend_memory_contexts", false, nullptr}, {"binary_upgrade_", true, nullptr},
};
// Tested against the first word of a statement only, so the SET inside UPDATE t SET a = 1 does not
// match. Statement tables need a non-null third field, because refusalIn builds a string from it
// unchecked.
constexpr NameRule kPgStatements[] = {
    {"copy", false, "COPY"},       {"notify", false, "NOTIFY"}, {"listen", false, "LISTEN"},
    {"prepare", false, "PREPARE"}, {"set", false, "SET"},
};
constexpr NameRule kMySqlFunctions[] = {
    {"load_file", false, "LOAD_FILE"},
    {"get_lock", false, "GET_LOCK"},
};
// "LOAD" and "EXECUTE" are the general forms; refusalIn replaces them with a more exact name when
// the next word allows it.
constexpr NameRule kMySqlStatements[] = {
    {"load", false, "LOAD"},       {"execute", false, "EXECUTE"}, {"prepare", false, "PREPARE"},
    {"xa", false, "XA"},           {"handler", false, "HANDLER"}, {"lock", false, "LOCK TABLES"},
    {"set", false, "SET"},
};

// Each entry needs its display name, since firebirdRefusalIn uses it without a null check.
constexpr NameRule kFirebirdFunctions[] = {
    {"gen_id", false, "GEN_ID"},
    {"rdb$set_context", false, "RDB$SET_CONTEXT"},
};

// Returns a pointer into the constant tables, so the result stays valid after the call. `name`
// must already be lower case.
const NameRule* match(std::span<const NameRule> rules, const std::string& name) {
  for (const NameRule& r : rules) {
    if (r.prefix ? name.starts_with(r.name) : name == r.name) return &r;
  }
  return nullptr;
}

std::string lowerCopy(std::string s) {
  for (char& c : s) c = lower(c);
  return s;
}

// Firebird: the functions called anywhere, and NEXT VALUE FOR and EXECUTE STATEMENT anywhere (also
// inside EXECUTE BLOCK, where they do not begin the text).
std::optional<ReadOnlyRefusal> firebirdRefusalIn(const std::vector<Token>& t) {
  // Gives an empty string past the end or for a token that is not a word, so looking ahead needs
  // no bounds checks and a quoted "value" does not count as the keyword.
  auto wordAt = [&](std::size_t k) -> std::string {
    return k < t.size() && t[k].type == Token::kWord ? t[k].text : std::string();
  };
  for (std::size_t k = 0; k < t.size(); ++k) {
    const Token& tok = t[k];
    if (tok.type == Token::kPunct) continue;
    if (k + 1 < t.size() && t[k + 1].type == Token::kPunct && t[k + 1].text == "(") {
      const std::string name = tok.type == Token::kName ? lowerCopy(tok.text) : tok.text;
      if (const NameRule* r = match(kFirebirdFunctions, name)) return ReadOnlyRefusal{ReadOnlyRefusal::Kind::kFunction, r->shown};
    }
    if (tok.type != Token::kWord) continue;
    if (tok.text == "next" && wordAt(k + 1) == "value" && wordAt(k + 2) == "for")
      return ReadOnlyRefusal{ReadOnlyRefusal::Kind::kClause, "NEXT VALUE FOR"};
    if (tok.text == "execute" && wordAt(k + 1) == "statement")
      return ReadOnlyRefusal{ReadOnlyRefusal::Kind::kStatement, "EXECUTE STATEMENT"};
  }
  return std::nullopt;
}

// Reports the first match in text order. Apart from Firebird, a dialect other than PostgreSQL is
// checked against the MySQL tables, so callers must sort out the remaining dialects first.
std::optional<ReadOnlyRefusal> refusalIn(const std::vector<Token>& t, SqlDialect dialect) {
  if (dialect == SqlDialect::kFirebird) return firebirdRefusalIn(t);
  const bool pg = dialect == SqlDialect::kPostgres;
  const std::span<const NameRule> functions = pg ? std::span<const NameRule>(kPgFunctions) : std::span<const NameRule>(kMySqlFunctions);
  const std::span<const NameRule> statements = pg ? std::span<const NameRule>(kPgStatements) : std::span<const NameRule>(kMySqlStatements);
  auto wordAt = [&](std::size_t k) -> std::string {
    return k < t.size() && t[k].type == Token::kWord ? t[k].text : std::string();
  };
  bool statement_start = true;
  for (std::size_t k = 0; k < t.size(); ++k) {
    const Token& tok = t[k];
    if (tok.type == Token::kPunct) {
      // Only ";" opens a new statement. Other punctuation, including the "'" of a literal, closes
      // the opening position, so the word after it is not tested as a statement.
      statement_start = tok.text == ";";
      continue;
    }
    if (statement_start && tok.type == Token::kWord) {
      if (const NameRule* r = match(statements, tok.text)) {
        std::string shown = r->shown;
        const std::string next = wordAt(k + 1);
        // LOAD DATA and LOAD XML are named in full, while LOAD INDEX keeps the general "LOAD". All
        // of them are refused; only the reported name differs.
        if (!pg && tok.text == "load" && (next == "data" || next == "xml")) shown = next == "data" ? "LOAD DATA" : "LOAD XML";
        if (!pg && tok.text == "execute" && next == "immediate") shown = "EXECUTE IMMEDIATE";
        return ReadOnlyRefusal{ReadOnlyRefusal::Kind::kStatement, shown};
      }
    }
    statement_start = false;
    if (k + 1 < t.size() && t[k + 1].type == Token::kPunct && t[k + 1].text == "(") {
      const std::string name = tok.type == Token::kName ? lowerCopy(tok.text) : tok.text;
      if (const NameRule* r = match(functions, name))
        return ReadOnlyRefusal{ReadOnlyRefusal::Kind::kFunction, r->shown ? r->shown : name};
    }
    // INTO alone is ordinary in INSERT INTO and SELECT ... INTO, so the following word decides.
    if (!pg && tok.type == Token::kWord && tok.text == "into") {
      const std::string next = wordAt(k + 1);
      if (next == "outfile") return ReadOnlyRefusal{ReadOnlyRefusal::Kind::kClause, "INTO OUTFILE"};
      if (next == "dumpfile") return ReadOnlyRefusal{ReadOnlyRefusal::Kind::kClause, "INTO DUMPFILE"};
    }
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 15> kWriteVerbs = {"insert", "update", "delete", "truncate", "merge",
                                                          "replace", "upsert", "create", "drop", "alter",
                                                          "grant", "revoke", "call", "do", "copy"};

// Narrower than isWordByte: "$" and non-ASCII bytes separate words here. A token such as drop$x
// therefore holds the verb "drop", while drop_x and dropped do not.
bool isAsciiWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Any whole word of `text` (runs of ASCII letters, digits and "_") is a write verb.
bool holdsVerb(std::string_view text) {
  // Skips separators, takes the run i to j and compares it whole. For "my delete" the runs are
  // "my" and "delete", and the second one matches. An empty text or one made of separators gives
  // false.
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !isAsciiWordByte(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && isAsciiWordByte(text[j])) ++j;
    if (j > i) {
      const std::string word = lowerCopy(std::string(text.substr(i, j - i)));
      for (std::string_view v : kWriteVerbs)
        if (word == v) return true;
    }
    i = j;
  }
  return false;
}

}  // namespace

// Compares exact lower-case text, so "MySQL" gives kOther. The choice matters: kOther makes
// HasWriteVerb try all readings, but makes FindReadOnlyRefusal return nothing.
SqlDialect SqlDialectOf(std::string_view kind) {
  if (kind == "postgres" || kind == "postgresql") return SqlDialect::kPostgres;
  if (kind == "mysql") return SqlDialect::kMySql;
  if (kind == "sqlserver" || kind == "mssql") return SqlDialect::kSqlServer;
  if (kind == "firebird") return SqlDialect::kFirebird;
  return SqlDialect::kOther;
}

std::string ReadOnlyRefusal::Text() const {
  switch (kind) {
    case Kind::kStatement:
      return fmt::format("uso do comando {} bloqueado", name);
    case Kind::kFunction:
      return fmt::format("uso da função {} bloqueado", name);
    // Leaves the switch for the return below it, which gives the function a result on every path.
    case Kind::kClause:
      break;
  }
  return fmt::format("uso de {} bloqueado", name);
}

std::optional<ReadOnlyRefusal> FindReadOnlyRefusal(std::string_view sql, SqlDialect dialect) {
  // Must come before the scan: refusalIn would otherwise judge SQL Server and unknown kinds by the
  // MySQL tables.
  if (dialect != SqlDialect::kPostgres && dialect != SqlDialect::kMySql && dialect != SqlDialect::kFirebird)
    return std::nullopt;
  for (const ScanRules& rules : readingsOf(dialect)) {
    if (auto r = refusalIn(Scanner(sql, rules).Tokens(), dialect)) return r;
  }
  return std::nullopt;
}

bool HasWriteVerb(std::string_view sql, SqlDialect dialect) {
  for (const ScanRules& rules : readingsOf(dialect)) {
    for (const Token& t : Scanner(sql, rules).Tokens()) {
      // Where the word stands is not considered, so a call such as replace(a, b, c) counts as a
      // verb too. Literals arrive as punctuation and are passed over.
      if (t.type != Token::kPunct && holdsVerb(t.text)) return true;
    }
  }
  return false;
}

bool HoldsSecondStatement(std::string_view sql, SqlDialect dialect) {
  for (const ScanRules& rules : readingsOf(dialect)) {
    // Starts afresh for each reading. "SELECT 1;;" gives false and "SELECT 1; SELECT 2" gives
    // true; a text that begins with ";" and then holds a statement also gives true, as does a ";"
    // inside a block with more code after it.
    bool after_semicolon = false;
    for (const Token& t : Scanner(sql, rules).Tokens()) {
      const bool semicolon = t.type == Token::kPunct && t.text == ";";
      if (after_semicolon && !semicolon) return true;
      if (semicolon) after_semicolon = true;
    }
  }
  return false;
}

}  // namespace connector::datasources
