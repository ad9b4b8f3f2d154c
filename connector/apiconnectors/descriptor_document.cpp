/*
 * Turns the text of an API description into one boost::json tree and offers the lookups that walk
 * it. ReadDescriptorText tries JSON, falls back to YAML through YamlConverter, then checks the
 * depth and makes the numbers doubles, so both forms give the same kind of tree. CheckRefs tests
 * the reference chains of a finished tree once, and Deref follows a single chain later under the
 * same hop limit. The lookups return pointers into the tree they are given, so that tree must
 * outlive them and stay unchanged meanwhile. No mutable state outlasts a call.
 */
#include "connector/apiconnectors/descriptor_document.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "connector/support/gofmt.hpp"
#include "connector/support/json.hpp"
#include "connector/support/strings.hpp"

namespace connector::apiconnectors {

namespace bj = boost::json;

namespace {

// Shared by CheckRefs and Deref so that they agree: a chain of 64 references resolves in both, a
// 65th fails in both. It doubles as the cycle test, since no visited nodes are remembered along a
// chain.
constexpr int kMaxRefHops = 64;

// ---- YAML

// The nodes a YAML document may expand to: generous for anchors that real documents share, far
// below what an alias bomb would produce.
std::size_t NodeBudget(std::size_t text_bytes) { return std::min<std::size_t>(100'000 + 8 * text_bytes, 4'000'000); }

// An empty `s` needs its own test, because find_first_not_of finds nothing wrong with it.
bool AllOf(std::string_view s, std::string_view set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// A plain scalar resolved as YAML 1.2's core schema does: null, booleans, numbers, else text.
bj::value PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  // Words such as "yes" and "off" are not booleans in the core schema and end up as text.
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view body = s;
  const bool negative = !body.empty() && body.front() == '-';
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
  // Hex and octal take no sign. In "-0x1F" the sign was cut off, the sizes differ, and the decimal
  // rules below stop at the "x" and give text; "0x1F" gives 31 and "0o17" gives 15.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o') && s.size() == body.size()) {
    const bool hex = body[1] == 'x';
    if (AllOf(body.substr(2), hex ? "0123456789abcdefABCDEF" : "01234567")) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(body.data() + 2, body.data() + body.size(), n, hex ? 16 : 8);
      // A number too large for 64 bits leaves an error in `ec`, and the scalar stays text.
      if (ec == std::errc()) return static_cast<double>(n);
    }
    return bj::string(s);
  }
  // [0-9]+ | [0-9]+.[0-9]* | .[0-9]+, then an optional exponent.
  std::size_t i = 0;
  const std::size_t int_start = i;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
  bool digits = i > int_start;
  if (i < body.size() && body[i] == '.') {
    ++i;
    const std::size_t frac = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    // Digits on either side of the point are enough: "5." and ".5" are numbers, "." is text.
    digits = digits || i > frac;
  }
  if (!digits) return bj::string(s);
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exp = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    // An "e" without digits after it, as in "12e+", makes the whole scalar text.
    if (i == exp) return bj::string(s);
  }
  // Anything left over means text: "1.2.3" stops at its second point, a date at its first dash.
  if (i != body.size()) return bj::string(s);
  const double d = std::strtod(std::string(body).c_str(), nullptr);
  // "1e999" overflows to infinity, which JSON cannot express, so the text is kept.
  if (!std::isfinite(d)) return bj::string(s);
  return negative ? -d : d;
}

// Copies a YAML node graph into a JSON tree by value. An aliased node is copied and counted again
// at each place it is used, which is the growth the budget limits. The count is never reset, so
// one converter serves one document.
class YamlConverter {
 public:
  explicit YamlConverter(std::size_t budget) : budget_(budget) {}

  // Recursive, with the root at depth 0. Both limits are tested before a node's children are
  // touched, so neither the recursion nor the output can run far past them; the first error ends
  // the whole conversion.
  Result<bj::value> Convert(const YAML::Node& node, int depth) {
    if (++nodes_ > budget_) {
      return Error::Make(Errc::kInvalidInput,
                         "documento YAML expande para nós demais (aliases/âncoras): limite de " + std::to_string(budget_));
    }
    if (depth > kMaxDescriptorDepth) {
      return Error::Make(Errc::kInvalidInput, fmt::format("documento aninhado demais (mais de {} níveis)", kMaxDescriptorDepth));
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return bj::value(nullptr);
      case YAML::NodeType::Scalar:
        return Scalar(node);
      case YAML::NodeType::Sequence: {
        bj::array out;
        out.reserve(node.size());
        for (const YAML::Node& item : node) {
          auto v = Convert(item, depth + 1);
          if (!v) return v.error();
          out.push_back(std::move(*v));
        }
        return bj::value(std::move(out));
      }
      case YAML::NodeType::Map: {
        bj::object out;
        std::vector<const YAML::Node*> merges;
        std::vector<YAML::Node> merge_holders;
        for (const auto& kv : node) {
          if (!kv.first.IsScalar()) {
            return Error::Make(Errc::kInvalidInput, fmt::format("yaml: line {}: chave de mapa que não é texto",
                                                                kv.first.Mark().line + 1));
          }
          // The key's text is taken as written, whatever type it would resolve to: a response code
          // written as 200 becomes the member "200".
          const std::string& key = kv.first.Scalar();
          if (key == "<<" && kv.first.Tag() == "?") {  // merge key: its maps fill in missing members
            // Set aside until the map's own members are in, so the place of "<<" within the map
            // does not matter. A quoted "<<" carries the tag "!" and stays an ordinary member.
            merge_holders.push_back(kv.second);
            continue;
          }
          auto v = Convert(kv.second, depth + 1);
          if (!v) return v.error();
          // Assignment lets the last of repeated keys win.
          out[key] = std::move(*v);
        }
        for (const YAML::Node& merge : merge_holders) {
          std::vector<YAML::Node> sources;
          if (merge.IsMap()) {
            sources.push_back(merge);
          } else if (merge.IsSequence()) {
            for (const YAML::Node& m : merge) sources.push_back(m);
          }
          for (const YAML::Node& src : sources) {
            if (!src.IsMap()) {
              return Error::Make(Errc::kInvalidInput,
                                 fmt::format("yaml: line {}: '<<' só aceita mapas", merge.Mark().line + 1));
            }
            // Converted anew for each use, so merged maps are charged to the budget too, and a
            // "<<" inside the source is resolved before its members are taken over.
            auto v = Convert(src, depth + 1);
            if (!v) return v.error();
            for (auto& member : v->as_object()) {
              // Members already present win: the map's own first, then those of earlier sources.
              // {a: 1, <<: [{a: 2, b: 3}, {b: 4}]} gives a = 1 and b = 3.
              if (!out.contains(member.key())) out[member.key()] = std::move(member.value());
            }
          }
        }
        return bj::value(std::move(out));
      }
    }
    return bj::value(nullptr);
  }

 private:
  // yaml-cpp tags a plain scalar "?" and a quoted one "!", so 3 becomes a number while "3" stays
  // text. Binary data is kept in its encoded form.
  static Result<bj::value> Scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    if (tag == "?") return PlainScalar(text);
    if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "tag:yaml.org,2002:binary") return bj::value(bj::string(text));
    if (tag == "tag:yaml.org,2002:null") return bj::value(nullptr);
    if (tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float") {
      bj::value v = PlainScalar(text);
      // Integers and floats share one test, because PlainScalar returns a double for both.
      const bool fits = tag == "tag:yaml.org,2002:bool" ? v.is_bool() : v.is_double();
      if (!fits) {
        return Error::Make(Errc::kInvalidInput, fmt::format("yaml: line {}: valor {} não cabe na tag {}",
                                                            node.Mark().line + 1, gofmt::Quote(text), tag));
      }
      return v;
    }
    return bj::value(bj::string(text));  // any other tag: the text as written
  }

  std::size_t budget_;
  std::size_t nodes_ = 0;
};

Result<bj::value> ReadYaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // Marks count lines from 0 and the messages from 1; a null mark has no line to name.
    if (e.mark.is_null()) return Error::Make(Errc::kInvalidInput, "yaml: " + e.msg);
    return Error::Make(Errc::kInvalidInput, fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  // A text of 1,000 bytes may expand to 108,000 nodes; from 487,500 bytes on, the cap of 4,000,000
  // applies.
  YamlConverter conv(NodeBudget(text.size()));
  return conv.Convert(root, 0);
}

// ---- depth of a JSON tree, without recursion

int Depth(const bj::value& root, int limit) {
  struct Item {
    const bj::value* v;
    int depth;
  };
  // The heap holds the pending nodes, because the tree's depth is not yet known to be bounded
  // here. The root counts as 0, so {"a": 1} has depth 1.
  std::vector<Item> stack{{&root, 0}};
  int deepest = 0;
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, it.depth);
    // Past the limit the walk stops, and the result only says that the limit is exceeded, not how
    // deep the tree really is.
    if (deepest > limit) return deepest;
    if (const auto* o = it.v->if_object()) {
      for (const auto& kv : *o) stack.push_back({&kv.value(), it.depth + 1});
    } else if (const auto* a = it.v->if_array()) {
      for (const auto& e : *a) stack.push_back({&e, it.depth + 1});
    }
  }
  return deepest;
}

// ---- references

// A reference's fragment as the keys it walks: "#/paths/~1users" -> {"paths", "/users"}.
std::vector<std::string> PointerTokens(std::string_view fragment) {
  std::vector<std::string> out;
  // Decoding precedes the split, so "%2F" separates keys just as "/" does; a slash inside a key
  // has to be written "~1".
  const std::string decoded = PercentDecode(fragment);
  std::string_view rest(decoded);
  if (rest.empty()) return out;
  rest.remove_prefix(1);  // the leading "/"
  for (;;) {
    const std::size_t slash = rest.find('/');
    std::string token(rest.substr(0, slash));
    std::string unescaped;
    for (std::size_t i = 0; i < token.size(); ++i) {
      // One pass over both escapes keeps them apart: "~01" becomes "~1" and is not unescaped again
      // to "/".
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        unescaped.push_back(token[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        unescaped.push_back(token[i]);
      }
    }
    out.push_back(std::move(unescaped));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// The value a local reference ("#/components/schemas/Pet") names, or null.
const bj::value* ResolvePointer(const bj::value& root, std::string_view ref) {
  if (ref.empty() || ref.front() != '#') return nullptr;
  std::string_view fragment = ref.substr(1);
  // "#" alone names the whole document. A fragment without a leading slash, such as "#Pet", is not
  // a path and gives null.
  if (!fragment.empty() && fragment.front() != '/') return nullptr;
  const bj::value* at = &root;
  // Each key is looked up literally: a "$ref" met halfway along the path is not followed.
  for (const std::string& token : PointerTokens(fragment)) {
    if (const auto* o = at->if_object()) {
      at = o->if_contains(token);
    } else if (const auto* a = at->if_array()) {
      std::size_t index = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // The whole token must be an index within the list; "-1", "1a" and an index equal to the
      // size give null.
      if (ec != std::errc() || p != token.data() + token.size() || index >= a->size()) return nullptr;
      at = &(*a)[index];
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

// Only a "$ref" whose value is text makes an object a reference. An object-valued "$ref", say a
// schema property of that name, is an ordinary member.
const bj::string* RefOf(const bj::value* v) {
  const auto* o = v != nullptr ? v->if_object() : nullptr;
  if (o == nullptr) return nullptr;
  const auto* ref = o->if_contains("$ref");
  return ref != nullptr ? ref->if_string() : nullptr;
}

}  // namespace

Result<bj::value> ReadDescriptorText(std::string_view text) {
  try {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte-order mark
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    // Settles whose error is reported. Text that opens like JSON but fails to parse returns the
    // JSON error without a try as YAML, so flow-style YAML such as {a: 1} is refused.
    const bool looks_json = first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
    auto parsed = json::Parse(text);
    if (!parsed && looks_json) return parsed.error();
    if (!parsed) parsed = ReadYaml(text);
    if (!parsed) return parsed.error();
    // YAML was held to this limit during conversion; the test here catches deep JSON, and does so
    // before NumbersToDouble goes over the tree.
    if (Depth(*parsed, kMaxDescriptorDepth) > kMaxDescriptorDepth) {
      return Error::Make(Errc::kInvalidInput, fmt::format("documento aninhado demais (mais de {} níveis)", kMaxDescriptorDepth));
    }
    json::NumbersToDouble(*parsed);
    return parsed;
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInvalidInput, std::string("documento ilegível: ") + e.what());
  }
}

Result<void> CheckRefs(const bj::value& doc) {
  try {
    // The last value pushed is visited first, so with several bad references the one reported need
    // not be the first in the text.
    std::vector<const bj::value*> stack{&doc};
    std::unordered_set<std::string> checked;
    while (!stack.empty()) {
      const bj::value* v = stack.back();
      stack.pop_back();
      if (const auto* a = v->if_array()) {
        for (const auto& e : *a) stack.push_back(&e);
        continue;
      }
      const auto* o = v->if_object();
      if (o == nullptr) continue;
      if (const bj::string* ref = RefOf(v)) {
        const std::string text(*ref);
        if (text.empty() || text.front() != '#') {
          return Error::Make(Errc::kInvalidInput, "refs externas não são permitidas: " + text);
        }
        // References are resolved from the root, so equal texts have equal outcomes and one check
        // per text is enough.
        if (checked.insert(text).second) {
          // The chain must end at something that is not a reference.
          const bj::value* at = v;
          int hops = 0;
          while (const bj::string* next = RefOf(at)) {
            // An object at "#/a" that holds only {"$ref": "#/a"} comes back to itself until the
            // 65th hop ends it here. A longer chain without a cycle gets the same message.
            if (++hops > kMaxRefHops) {
              return Error::Make(Errc::kInvalidInput, "referência circular: " + text);
            }
            const std::string next_text(*next);
            if (next_text.empty() || next_text.front() != '#') {
              return Error::Make(Errc::kInvalidInput, "refs externas não são permitidas: " + next_text);
            }
            at = ResolvePointer(doc, next_text);
            if (at == nullptr) return Error::Make(Errc::kInvalidInput, "referência não encontrada: " + next_text);
          }
        }
      }
      // Reference objects get here too, so references nested in the members beside a "$ref" are
      // checked as well.
      for (const auto& kv : *o) {
        const std::string_view key = kv.key();
        // Examples and extensions hold free data, not parts of the description.
        if (key == "example" || key == "examples" || key.substr(0, 2) == "x-") continue;
        stack.push_back(&kv.value());
      }
    }
    return Ok();
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, std::string("erro ao verificar referências: ") + e.what());
  }
}

// A null `v`, an unresolved reference and a chain over the hop limit all give null, so callers
// need a single test.
const bj::value* Deref(const bj::value& root, const bj::value* v) {
  for (int hops = 0; v != nullptr; ++hops) {
    const bj::string* ref = RefOf(v);
    if (ref == nullptr) return v;
    if (hops >= kMaxRefHops) return nullptr;
    v = ResolvePointer(root, std::string_view(ref->data(), ref->size()));
  }
  return nullptr;
}

static bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Each lambda cuts one space and reports whether it did, and the loops repeat that until nothing
// matches; this way mixed runs of ASCII and Unicode spaces go too. The result is a view into the
// caller's text.
std::string_view TrimSpace(std::string_view s) {
  auto strip_front = [&]() {
    if (!s.empty() && IsAsciiSpace(s.front())) return s.remove_prefix(1), true;
    for (std::string_view sp : {"\u00A0", "\u0085", "\u2028", "\u2029", "\u3000", "\u2000", "\u2001", "\u2002",
                                "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
                                "\u202F", "\u205F", "\u1680"}) {
      if (s.substr(0, sp.size()) == sp) return s.remove_prefix(sp.size()), true;
    }
    return false;
  };
  auto strip_back = [&]() {
    if (!s.empty() && IsAsciiSpace(s.back())) return s.remove_suffix(1), true;
    for (std::string_view sp : {"\u00A0", "\u0085", "\u2028", "\u2029", "\u3000", "\u2000", "\u2001", "\u2002",
                                "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
                                "\u202F", "\u205F", "\u1680"}) {
      // The size test keeps the subtraction from wrapping around. Comparing whole UTF-8 sequences
      // avoids cutting a character that merely ends in the same byte.
      if (s.size() >= sp.size() && s.substr(s.size() - sp.size()) == sp) return s.remove_suffix(sp.size()), true;
    }
    return false;
  };
  while (strip_front()) {
  }
  while (strip_back()) {
  }
  return s;
}

const bj::value* Member(const bj::value* obj, std::string_view key) {
  const auto* o = obj != nullptr ? obj->if_object() : nullptr;
  if (o == nullptr) return nullptr;
  const bj::value* found = nullptr;
  // The loop runs to the end on purpose, because the last match counts: {"URL": 1, "url": 2} gives
  // 2 for "url".
  for (const auto& kv : *o) {
    if (EqualFold(kv.key(), key)) found = &kv.value();
  }
  return found;
}

// Callers cannot tell an absent member from an empty one; those that must know use Member.
std::string StringMember(const bj::value* obj, std::string_view key) {
  const bj::value* v = Member(obj, key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

}  // namespace connector::apiconnectors
