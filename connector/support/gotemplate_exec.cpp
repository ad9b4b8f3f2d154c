// Execution of parsed templates: Go's text/template exec.go over JSON values.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/support/gofmt.hpp"
#include "connector/support/gotemplate.hpp"
#include "connector/support/gotemplate_internal.hpp"
#include "connector/support/gotemplate_tree.hpp"
#include "connector/support/json.hpp"
#include "connector/support/utf8.hpp"

namespace connector::tmpl {

namespace bj = boost::json;

// ---------------------------------------------------------------------------------------------
// Value

namespace {
// The static object gives Json() something to return by reference when the value holds nothing, so
// the reference stays valid after the call.
const bj::value& NullJson() {
  static const bj::value null;
  return null;
}
}  // namespace

// Borrows the JSON without copying it. The caller must keep v alive and in place for as long as
// this Value or a copy of it is in use; the string and number literals of the tree are handed out
// this way.
Value Value::Ref(const bj::value& v) {
  Value out;
  out.tag_ = Tag::kRef;
  out.ref_ = &v;
  return out;
}

Value::Value(bj::value v) {
  // Strings, arrays and objects go behind a shared pointer, so copying the Value copies only the
  // pointer, and Member can hand out parts of a container that keep it alive. Scalars have no
  // parts and stay inline, which avoids an allocation.
  if (v.is_string() || v.is_array() || v.is_object()) {
    tag_ = Tag::kShared;
    shared_ = std::make_shared<const bj::value>(std::move(v));
  } else {
    tag_ = Tag::kInline;
    inline_ = std::move(v);
  }
}

Value::Value(bool b) : tag_(Tag::kInline), inline_(b) {}
Value::Value(std::int64_t i) : tag_(Tag::kInline), inline_(i) {}
Value::Value(double d) : tag_(Tag::kInline), inline_(d) {}
Value::Value(std::string s) : tag_(Tag::kShared), shared_(std::make_shared<const bj::value>(bj::string(s))) {}

// Builds an ordinary shared string and records the content kind beside it. AppendPrinted does not
// read the kind, so it makes no difference to output written without an escaper.
Value Value::Trusted(std::string s, Content kind) {
  Value v(std::move(s));
  v.content_ = kind;
  return v;
}

// True both for an absent value and for a present JSON null. Code that must tell the two apart,
// such as EvalFieldChain, asks IsAbsent instead.
bool Value::IsNil() const { return tag_ == Tag::kAbsent || Json().is_null(); }

// Gives one view of the four storage forms; an absent value reads as JSON null. For the inline
// form the reference points into this Value and ends with it, and for the shared form it lasts as
// long as some owner does.
const bj::value& Value::Json() const {
  switch (tag_) {
    case Tag::kAbsent: return NullJson();
    case Tag::kRef: return *ref_;
    case Tag::kInline: return inline_;
    case Tag::kShared: return *shared_;
  }
  return NullJson();
}

// Wraps a part of this value's JSON. `inside` must really lie within that JSON, because the
// lifetime of the result is tied to the container and not to `inside` itself.
Value Value::Member(const bj::value& inside) const {
  if (tag_ == Tag::kShared) {
    Value out;
    out.tag_ = Tag::kShared;
    out.shared_ = std::shared_ptr<const bj::value>(shared_, &inside);  // keeps the container alive
    return out;
  }
  // A borrowed container yields a borrowed member, bound by the same lifetime rule as the
  // container. Inline values are scalars and have no members to pass here.
  return Ref(inside);
}

// ---------------------------------------------------------------------------------------------
// Printing and escaping helpers

void AppendPrinted(std::string& out, const Value& v) {
  // Absent and null both arrive as the null kind and print as "<no value>". Strings are appended
  // by length, without quotes, so embedded zero bytes survive.
  const bj::value& j = v.Json();
  switch (j.kind()) {
    case bj::kind::null: out += "<no value>"; break;
    case bj::kind::string: out.append(j.get_string().data(), j.get_string().size()); break;
    case bj::kind::bool_: out += j.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: out += fmt::format_int(j.get_int64()).c_str(); break;
    case bj::kind::uint64: out += fmt::format_int(j.get_uint64()).c_str(); break;
    case bj::kind::double_: out += gofmt::FloatV(j.get_double()); break;
    default: out += gofmt::V(j); break;
  }
}

// Works byte by byte, which leaves multi-byte UTF-8 intact because all the escaped characters are
// ASCII. A zero byte becomes the UTF-8 form of U+FFFD. For example, a<b becomes a&lt;b.
std::string HTMLEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Makes text fit for a JavaScript string literal. ASCII is handled by a table of cases and
// anything from 0x80 up is decoded as a rune first, since whether it can stay as it is depends on
// the whole character.
std::string JSEscapeString(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, pass
    // the ASCII test and index kHex out of range.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t r = 0;
    const std::size_t w = DecodeUtf8OrReplacement(s, i, r);
    // A decode that yields U+FFFD from a single byte marks a malformed byte, since a real U+FFFD
    // takes three bytes in UTF-8. The malformed byte is written as an escape, while a real
    // printable character is copied unchanged.
    if (detail::IsPrint(r) && !(w == 1 && r == 0xFFFD)) {
      out.append(s.substr(i, w));
    } else {
      out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(r));
    }
    i += w;
  }
  return out;
}

// Escapes for a URL query. Letters, digits and - _ . ~ pass through, a space becomes +, and each
// other byte becomes % and two hex digits. For example, "a b/é" in UTF-8 gives a+b%2F%C3%A9.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + 16);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Execution state

struct ExecFailure {
  // The complete message, position included, as ExecuteTemplate will return it. Errorf throws this
  // type to leave the recursive walk from any depth.
  std::string text;
};

// How a node ended. Break and continue travel outward as return values through lists and if/with
// blocks until WalkRange consumes them, so each level still gets to trim its own variables.
enum class Flow { kNormal, kBreak, kContinue };

// Kinds for comparisons (Go's basicKind).
enum class Basic { kInvalid, kBool, kInt, kUint, kFloat, kString };

// Null, arrays and objects all map to kInvalid, so two values of kind kInvalid need not be alike.
// Equal uses IsNil to separate null from the containers.
Basic BasicKind(const Value& v) {
  switch (v.Json().kind()) {
    case bj::kind::bool_: return Basic::kBool;
    case bj::kind::int64: return Basic::kInt;
    case bj::kind::uint64: return Basic::kUint;
    case bj::kind::double_: return Basic::kFloat;
    case bj::kind::string: return Basic::kString;
    default: return Basic::kInvalid;
  }
}

bool IsNumeric(Basic k) { return k == Basic::kInt || k == Basic::kUint || k == Basic::kFloat; }

// Compares two numbers of any kind by value: -1, 0, 1 (2 when a NaN is involved).
int CompareNumbers(const bj::value& a, const bj::value& b) {
  // If either side is a double, both are compared as doubles, so 1 equals 1.0. A NaN gives 2,
  // which is neither 0 nor -1, so Equal and Less both report false for it.
  if (a.is_double() || b.is_double()) {
    const double x = a.to_number<double>(), y = b.to_number<double>();
    if (std::isnan(x) || std::isnan(y)) return 2;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_int64() && b.is_int64()) return a.get_int64() < b.get_int64() ? -1 : a.get_int64() > b.get_int64() ? 1 : 0;
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() < b.get_uint64() ? -1 : a.get_uint64() > b.get_uint64() ? 1 : 0;
  if (a.is_int64()) {  // b is uint64
    // A negative number is below any unsigned one and must be settled before the cast, which would
    // turn -1 into the largest uint64 and reverse the answer.
    if (a.get_int64() < 0) return -1;
    const auto x = static_cast<std::uint64_t>(a.get_int64());
    return x < b.get_uint64() ? -1 : x > b.get_uint64() ? 1 : 0;
  }
  // Only a uint64 against an int64 gets here. Swapping the operands reaches the branch above, and
  // its result is -1, 0 or 1, so negating it is enough.
  return -CompareNumbers(b, a);
}

// Decides if, with, and, or and not. Null, false, zero and empty strings, arrays or objects are
// false. The string "0" and the array [0] are true because only emptiness counts for them.
bool Truth(const Value& v) {
  const bj::value& j = v.Json();
  switch (j.kind()) {
    case bj::kind::null: return false;
    case bj::kind::bool_: return j.get_bool();
    case bj::kind::int64: return j.get_int64() != 0;
    case bj::kind::uint64: return j.get_uint64() != 0;
    case bj::kind::double_: return j.get_double() != 0;
    case bj::kind::string: return !j.get_string().empty();
    case bj::kind::array: return !j.get_array().empty();
    case bj::kind::object: return !j.get_object().empty();
  }
  return false;
}


// Holds everything one rendering changes: the variable stack, the current node for error
// positions, and the counters behind the limits. The Walk methods write output and the Eval
// methods compute values. Failures leave by exception, and a State is not used again after one.
class State {
 public:
  State(const Template& set, const Tree* tree, std::string& out, const RenderOptions& opts)
      : set_(set), tree_(tree), out_(out), out_start_(out.size()), opts_(opts) {}

  void Run(const Value& data) {
    // The bottom entry of the stack is the data passed in, so $ still reaches it after with or
    // range has changed the dot.
    vars_.emplace_back("$", data);
    Walk(data, tree_->root.get());
    if (opts_.escaper) {
      // Finish runs after the whole tree has been walked, so its failure belongs to no node.
      // Clearing node_ makes Errorf name just the template, without a position.
      node_ = nullptr;
      if (auto r = opts_.escaper->Finish(out_); !r.ok()) Errorf(r.error().Text());
      // Finish is given the output buffer and can add to it, so the limit is tested once more.
      CheckSize();
    }
  }

 private:
  // ---- errors
  [[noreturn]] void Errorf(const std::string& msg) const {
    // Builds the message from node_, the node last passed to At. Code that evaluates something and
    // then fails on its own account must therefore call At again first, or the error would point
    // at the inner node.
    const std::string& name = tree_->name;
    if (node_ == nullptr) throw ExecFailure{fmt::format("template: {}: {}", name, msg)};
    const std::string& text = *tree_->source;
    // The position is clamped to the source, so a negative or too large value cannot read outside
    // the text.
    const std::size_t pos = std::min<std::size_t>(static_cast<std::size_t>(std::max(node_->pos, 0)), text.size());
    const std::string_view before(text.data(), pos);
    const std::size_t nl = before.rfind('\n');
    const std::size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    std::string context = node_->String();
    if (detail::TruncateRunes(context, 20)) context += "...";
    throw ExecFailure{fmt::format("template: {}:{}:{}: executing {} at <{}>: {}", tree_->parse_name, line, col,
                                  gofmt::Quote(name), context, msg)};
  }
  void At(const Node* n) { node_ = n; }

  // Counts nested control blocks, template calls and pipelines together, which bounds the
  // recursion on the native stack. The destructor gives the level back on each normal exit, early
  // returns included.
  struct DepthGuard {
    explicit DepthGuard(State& s) : s_(s) {
      // If this throws, the destructor does not run and depth_ stays one too high. That has no
      // effect, because the exception ends the whole rendering.
      if (++s_.depth_ > s_.opts_.limits.max_exec_depth) {
        s_.Errorf(fmt::format("exceeded maximum nesting depth ({})", s_.opts_.limits.max_exec_depth));
      }
    }
    ~DepthGuard() { --s_.depth_; }
    State& s_;
  };

  void CheckSize() const {
    // Only bytes added by this rendering count. If the buffer held 100 bytes at the start and
    // holds 130 now, 30 are compared with the limit.
    if (out_.size() - out_start_ > opts_.limits.max_output_bytes) {
      Errorf(fmt::format("output larger than {} bytes", opts_.limits.max_output_bytes));
    }
  }

  // ---- walking
  Flow Walk(const Value& dot, const Node* node) {
    At(node);
    switch (node->type) {
      case NodeType::kAction: {
        const auto* a = static_cast<const ActionNode*>(node);
        Value v = EvalPipeline(dot, a->pipe.get());
        // A pipeline that declares or assigns a variable prints nothing; its value is only stored.
        if (a->pipe->decl.empty()) PrintValue(node, v);
        return Flow::kNormal;
      }
      case NodeType::kBreak: return Flow::kBreak;
      case NodeType::kContinue: return Flow::kContinue;
      case NodeType::kIf: case NodeType::kWith: return WalkIfOrWith(dot, static_cast<const BranchNode*>(node));
      case NodeType::kList:
        for (const auto& n : static_cast<const ListNode*>(node)->nodes) {
          // A break or continue stops the remaining nodes of the list at once and is passed up
          // unchanged for the enclosing block to handle.
          if (const Flow f = Walk(dot, n.get()); f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      case NodeType::kRange: WalkRange(dot, static_cast<const BranchNode*>(node)); return Flow::kNormal;
      case NodeType::kTemplate: WalkTemplate(dot, static_cast<const TemplateNode*>(node)); return Flow::kNormal;
      case NodeType::kText: WriteText(static_cast<const TextNode*>(node)->text); return Flow::kNormal;
      default: Errorf("unknown node: " + node->String());
    }
  }

  void WriteText(std::string_view text) {
    // Tested before appending, so text that would exceed the limit is refused without growing the
    // buffer. With an escaper the written length can differ from the length of the text, hence the
    // second test after it.
    if (out_.size() - out_start_ + text.size() > opts_.limits.max_output_bytes) {
      Errorf(fmt::format("output larger than {} bytes", opts_.limits.max_output_bytes));
    }
    if (opts_.escaper) {
      opts_.escaper->Text(text, out_);
      CheckSize();
    } else {
      out_.append(text);
    }
  }

  void PrintValue(const Node* n, const Value& v) {
    // Evaluating the pipeline moved node_ to some inner node. This puts it back so that an escaper
    // or size error points at the whole action.
    At(n);
    if (opts_.escaper) {
      if (auto r = opts_.escaper->Print(v, out_); !r.ok()) Errorf(r.error().Text());
    } else {
      AppendPrinted(out_, v);
    }
    CheckSize();
  }

  Flow WalkIfOrWith(const Value& dot, const BranchNode* b) {
    DepthGuard depth(*this);
    // Taken before the pipeline runs, so a variable declared in the condition is visible in both
    // branches and is dropped with the others when the block ends.
    const std::size_t mark = vars_.size();
    Value val = EvalPipeline(dot, b->pipe.get());
    Flow f = Flow::kNormal;
    if (Truth(val)) {
      // Only with rebinds the dot, and only in its main branch. Its else branch keeps the outer
      // dot, as both branches of if do.
      f = Walk(b->type == NodeType::kWith ? val : dot, b->list.get());
    } else if (b->else_list) {
      f = Walk(dot, b->else_list.get());
    }
    vars_.resize(mark);
    return f;
  }

  void WalkRange(const Value& dot, const BranchNode* r) {
    DepthGuard depth(*this);
    At(r);
    // Two marks are needed. `outer` excludes the loop variables and is restored when the loop is
    // over; `mark`, taken after the pipeline has declared them, includes them and is restored
    // after each pass.
    const std::size_t outer = vars_.size();
    Value val = EvalPipeline(dot, r->pipe.get());
    const std::size_t mark = vars_.size();
    const std::size_t decls = r->pipe->decl.size();
    bool iterated = false;

    // One pass of the body; false when {{break}} ended the loop.
    auto one = [&](const Value& index, const Value& elem) {
      // The counter belongs to the rendering and not to one loop, so nested loops add up: 100
      // outer passes with 100 inner ones each count as 100 + 10000 = 10100.
      if (++iterations_ > opts_.limits.max_range_iterations) {
        At(r);
        Errorf(fmt::format("range: more than {} iterations", opts_.limits.max_range_iterations));
      }
      // For {{range $i, $v := .xs}} the pipeline pushed $i and then $v, so $v sits at mark - 1 and
      // $i at mark - 2. With a single declared variable, the slot at mark - 1 receives the
      // element.
      if (decls > 0) vars_[mark - 1].second = elem;
      if (decls > 1) vars_[mark - 2].second = index;
      const Flow f = Walk(elem, r->list.get());
      // Drops variables declared inside the body while keeping the loop variables. Without this
      // the stack would grow on each pass and names from one pass would be visible in the next.
      vars_.resize(mark);
      return f != Flow::kBreak;
    };

    const bj::value& j = val.Json();
    switch (j.kind()) {
      case bj::kind::array: {
        const bj::array& a = j.get_array();
        iterated = !a.empty();
        for (std::size_t i = 0; i < a.size(); ++i) {
          if (!one(Value(static_cast<std::int64_t>(i)), val.Member(a[i]))) break;
        }
        break;
      }
      case bj::kind::object: {
        const bj::object& o = j.get_object();
        iterated = !o.empty();
        std::vector<const bj::key_value_pair*> keys;
        keys.reserve(o.size());
        for (const auto& kv : o) keys.push_back(&kv);
        // The object keeps its own member order, so the keys are sorted to walk it as Go walks a
        // map. The order is by bytes: "10" comes before "9" and "B" before "a". Pointers suffice,
        // because the object is not changed here and val keeps it reachable.
        std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
        for (const auto* kv : keys) {
          // The key string is allocated only when a second variable exists to receive it.
          const Value key = decls > 1 ? Value(std::string(kv->key())) : Value();
          if (!one(key, val.Member(kv->value()))) break;
        }
        break;
      }
      case bj::kind::null:
        break;  // nothing to iterate: like a nil map
      default: {
        At(r);
        std::string printed;
        AppendPrinted(printed, val);
        Errorf("range can't iterate over " + printed);
      }
    }
    if (!iterated && r->else_list) Walk(dot, r->else_list.get());
    vars_.resize(outer);
  }

  void WalkTemplate(const Value& dot, const TemplateNode* t) {
    At(t);
    auto it = set_.Trees().find(t->name);
    if (it == set_.Trees().end() || !it->second->root) Errorf(fmt::format("template {} not defined", gofmt::Quote(t->name)));
    // A template may call itself, so nesting is bounded here. The test comes before the increment:
    // with a limit of 2, two nested calls run and the third fails.
    if (template_depth_ >= opts_.limits.max_template_depth) {
      Errorf(fmt::format("exceeded maximum template depth ({})", opts_.limits.max_template_depth));
    }
    DepthGuard depth(*this);
    // Must run before the stack is swapped, because the argument is written in the caller's
    // template and may name the caller's variables. A call without an argument has no pipeline and
    // gets an absent dot.
    Value new_dot = EvalPipeline(dot, t->pipe.get());
    // A called template sees only its dot as $: no variables of the caller.
    std::vector<std::pair<std::string_view, Value>> saved;
    saved.swap(vars_);
    vars_.emplace_back("$", new_dot);
    const Tree* saved_tree = tree_;
    // Errorf takes the name and source text from tree_, so it has to change together with the
    // nodes being walked. Otherwise, positions in the called template would be looked up in the
    // caller's text.
    tree_ = it->second.get();
    ++template_depth_;
    Walk(new_dot, tree_->root.get());
    --template_depth_;
    tree_ = saved_tree;
    // Puts the caller's variables back and leaves the callee's in `saved` to be destroyed. An
    // exception skips these restoring steps, which is harmless because the State is then
    // discarded.
    vars_.swap(saved);
  }

  // ---- evaluation
  Value EvalPipeline(const Value& dot, const PipeNode* pipe) {
    if (pipe == nullptr) return Value();
    DepthGuard depth(*this);
    At(pipe);
    Value value;
    bool has_final = false;
    for (const auto& cmd : pipe->cmds) {
      // Each command receives the previous result as its final argument. The result goes into a
      // separate variable because the command reads `value` through that pointer while it runs.
      Value next = EvalCommand(dot, cmd.get(), has_final ? &value : nullptr);
      value = std::move(next);
      has_final = true;
      // Turning null into an absent value changes what a later field access does. With {"a":
      // null}, .a.b fails on the nil receiver, while (.a).b passes through a pipeline here and
      // yields no value.
      if (!value.IsAbsent() && value.Json().is_null()) value = Value();  // a nil interface is no value
    }
    for (const auto& var : pipe->decl) {
      // An assignment changes the innermost existing variable of that name. A declaration pushes a
      // new entry, which may hide an older one until the enclosing block trims the stack.
      if (pipe->is_assign) {
        SetVar(var->ident[0], value);
      } else {
        vars_.emplace_back(var->ident[0], value);
      }
    }
    return value;
  }

  // Dispatches on the first word of the command. `final` is the value piped in, or null for the
  // first command. Fields, chains, variables and functions check arguments themselves; the other
  // kinds accept none and go through NotAFunction.
  Value EvalCommand(const Value& dot, const CommandNode* cmd, const Value* final) {
    const Node* first = cmd->args[0].get();
    switch (first->type) {
      case NodeType::kField: return EvalFieldNode(dot, static_cast<const FieldNode*>(first), cmd->args.size(), final);
      case NodeType::kChain: return EvalChainNode(dot, static_cast<const ChainNode*>(first), cmd->args.size(), final);
      case NodeType::kIdentifier: return EvalFunction(dot, static_cast<const IdentifierNode*>(first), cmd, final);
      case NodeType::kPipe:
        NotAFunction(cmd, final);
        return EvalPipeline(dot, static_cast<const PipeNode*>(first));
      case NodeType::kVariable:
        return EvalVariableNode(dot, static_cast<const VariableNode*>(first), cmd->args.size(), final);
      default:
        break;
    }
    At(first);
    NotAFunction(cmd, final);
    switch (first->type) {
      case NodeType::kBool: return Value(static_cast<const BoolNode*>(first)->value);
      case NodeType::kDot: return dot;
      case NodeType::kNil: Errorf("nil is not a command");
      case NodeType::kNumber: return IdealConstant(static_cast<const NumberNode*>(first));
      case NodeType::kString: return Value::Ref(static_cast<const StringNode*>(first)->value);
      default: Errorf("can't evaluate command " + gofmt::Quote(first->String()));
    }
  }

  void NotAFunction(const CommandNode* cmd, const Value* final) {
    if (cmd->args.size() > 1 || final != nullptr) {
      Errorf("can't give argument to non-function " + cmd->args[0]->String());
    }
  }

  Value IdealConstant(const NumberNode* n) {
    // A literal held as unsigned is refused as too large for int, so number literals enter
    // evaluation only as the other numeric kinds.
    if (n->value.is_uint64()) Errorf(n->text + " overflows int");
    return Value::Ref(n->value);
  }

  Value EvalFieldNode(const Value& dot, const FieldNode* field, std::size_t nargs, const Value* final) {
    At(field);
    return EvalFieldChain(dot, field->ident, 0, nargs, final);
  }

  Value EvalChainNode(const Value& dot, const ChainNode* chain, std::size_t nargs, const Value* final) {
    At(chain);
    if (chain->node->type == NodeType::kNil) Errorf("indirection through explicit nil in " + chain->String());
    // The base is evaluated as an argument and the fields are then followed from its result. At is
    // repeated afterwards so that a failing field is reported on the chain and not on its base.
    Value pipe = EvalArg(dot, chain->node.get());
    At(chain);
    return EvalFieldChain(pipe, chain->field, 0, nargs, final);
  }

  Value EvalVariableNode(const Value& dot, const VariableNode* var, std::size_t nargs, const Value* final) {
    At(var);
    Value value = VarValue(var->ident[0]);
    if (var->ident.size() == 1) {
      if (nargs > 1 || final != nullptr) Errorf("can't give argument to non-function " + var->String());
      return value;
    }
    // Starts at 1 because ident[0] is the variable itself: for $x.a.b the value of $x is the
    // receiver, and a and b are followed.
    return EvalFieldChain(value, var->ident, 1, nargs, final);
  }

  // Follows ident[from..] starting at `receiver`. Fields of JSON objects are their members; there
  // are no methods, so arguments are an error.
  Value EvalFieldChain(Value receiver, const std::vector<std::string>& ident, std::size_t from, std::size_t nargs,
                       const Value* final) {
    for (std::size_t i = from; i < ident.size(); ++i) {
      const bool last = i + 1 == ident.size();
      const std::string& name = ident[i];
      // An absent receiver ends the walk quietly, while a present null is an error. For the data
      // {"a": null}, .x.b gives no value because x is missing, but .a.b fails.
      if (receiver.IsAbsent()) return Value();
      const bj::value& j = receiver.Json();
      if (j.is_null()) Errorf(fmt::format("nil pointer evaluating interface {{}}.{}", name));
      if (!j.is_object()) Errorf(fmt::format("can't evaluate field {} in type {}", name, detail::TypeName(receiver)));
      if (last && (nargs > 1 || final != nullptr)) Errorf(name + " is not a method but has arguments");
      const bj::value* member = j.get_object().if_contains(name);
      if (member == nullptr) return Value();
      // Member is computed before the old receiver is released. For shared values the new one
      // takes part in owning the container, so the member stays valid after this assignment.
      receiver = receiver.Member(*member);
    }
    return receiver;
  }

  // Searches from the top of the stack, so the innermost declaration wins. It returns a copy
  // because a reference into vars_ could dangle once a later declaration makes the vector grow.
  Value VarValue(std::string_view name) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (it->first == name) return it->second;
    Errorf(fmt::format("undefined variable: {}", name));
  }

  void SetVar(std::string_view name, const Value& v) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        it->second = v;
        return;
      }
    }
    Errorf(fmt::format("undefined variable: {}", name));
  }

  Value EvalArg(const Value& dot, const Node* n) {
    At(n);
    switch (n->type) {
      case NodeType::kDot: return dot;
      // An explicit nil argument is a present null, not an absent value, although IsNil is true
      // for both.
      case NodeType::kNil: return Value(bj::value(nullptr));
      // No arguments can belong to a field, variable or chain in this position. The counts 0 and 1
      // both pass the callee's test, which objects only to more than 1.
      case NodeType::kField: return EvalFieldNode(dot, static_cast<const FieldNode*>(n), 1, nullptr);
      case NodeType::kVariable: return EvalVariableNode(dot, static_cast<const VariableNode*>(n), 0, nullptr);
      case NodeType::kPipe: return EvalPipeline(dot, static_cast<const PipeNode*>(n));
      case NodeType::kIdentifier: return EvalFunction(dot, static_cast<const IdentifierNode*>(n), nullptr, nullptr);
      case NodeType::kChain: return EvalChainNode(dot, static_cast<const ChainNode*>(n), 0, nullptr);
      case NodeType::kBool: return Value(static_cast<const BoolNode*>(n)->value);
      case NodeType::kNumber: return IdealConstant(static_cast<const NumberNode*>(n));
      case NodeType::kString: return Value::Ref(static_cast<const StringNode*>(n)->value);
      default: Errorf("can't handle " + n->String() + " for arg");
    }
  }

  // `cmd` is null when the function is an argument of another command (called with no arguments).
  Value EvalFunction(const Value& dot, const IdentifierNode* ident, const CommandNode* cmd, const Value* final) {
    At(ident);
    const std::string& name = ident->ident;
    const std::size_t nargs = cmd ? cmd->args.size() - 1 : 0;
    auto arg = [&](std::size_t i) { return EvalArg(dot, cmd->args[i + 1].get()); };

    // Functions from the options are looked up first, so one that shares a built-in's name
    // replaces it. A replacement for and/or receives all its arguments evaluated, without the
    // short circuit.
    if (opts_.functions) {
      if (auto it = opts_.functions->find(name); it != opts_.functions->end()) {
        std::vector<Value> args;
        args.reserve(nargs + 1);
        for (std::size_t i = 0; i < nargs; ++i) args.push_back(arg(i));
        // The piped value goes last: in "a" | f "b" the function is called with "b" and then "a".
        if (final) args.push_back(*final);
        Result<Value> r = it->second(args);
        if (!r.ok()) {
          // Evaluating the arguments moved node_, so it is set back to the call before the error
          // is raised.
          At(cmd ? static_cast<const Node*>(cmd) : ident);
          Errorf(fmt::format("error calling {}: {}", name, r.error().Text()));
        }
        return std::move(*r);
      }
    }
    if (ident->builtin < 0) Errorf(gofmt::Quote(name) + " is not a defined function");
    const auto b = static_cast<detail::Builtin>(ident->builtin);
    const std::size_t total = nargs + (final ? 1 : 0);

    auto want_at_least = [&](std::size_t n) {
      if (total < n) Errorf(fmt::format("wrong number of args for {}: want at least {} got {}", name, n, nargs));
    };
    auto want_exactly = [&](std::size_t n) {
      if (total != n) Errorf(fmt::format("wrong number of args for {}: want {} got {}", name, n, total));
    };

    // and/or evaluate their arguments only as far as needed.
    if (b == detail::Builtin::kAnd || b == detail::Builtin::kOr) {
      want_at_least(1);
      const bool is_or = b == detail::Builtin::kOr;
      Value v;
      for (std::size_t i = 0; i < nargs; ++i) {
        v = arg(i);
        // One test serves both: or stops at the first true argument, and stops at the first false
        // one. So or 0 "x" gives "x", and "x" 0 gives 0. The result is the argument itself, not a
        // bool.
        if (Truth(v) == is_or) return v;
      }
      // The piped value has already been computed, and it comes last, so it is the result whatever
      // its truth once no earlier argument has stopped the loop.
      if (final) v = *final;
      return v;
    }

    std::vector<Value> args;
    args.reserve(total);
    for (std::size_t i = 0; i < nargs; ++i) args.push_back(arg(i));
    if (final) args.push_back(*final);

    // Set only after the arguments are evaluated, because a nested built-in call among them stores
    // its own node and name here. Setting it earlier would blame the inner call for an error of
    // the outer one.
    call_node_ = cmd ? static_cast<const Node*>(cmd) : ident;
    call_name_ = name;

    switch (b) {
      case detail::Builtin::kNot:
        want_exactly(1);
        return Value(!Truth(args[0]));
      case detail::Builtin::kLen: {
        want_exactly(1);
        const bj::value& j = args[0].Json();
        switch (j.kind()) {
          // Length is counted in bytes, not characters: "é" in UTF-8 has length 2.
          case bj::kind::string: return Value(static_cast<std::int64_t>(j.get_string().size()));
          case bj::kind::array: return Value(static_cast<std::int64_t>(j.get_array().size()));
          case bj::kind::object: return Value(static_cast<std::int64_t>(j.get_object().size()));
          case bj::kind::null: CallError("len of nil pointer");
          default: CallError("len of type " + detail::TypeName(args[0]));
        }
      }
      case detail::Builtin::kIndex: want_at_least(1); return Index(args);
      case detail::Builtin::kSlice: want_at_least(1); return Slice(args);
      case detail::Builtin::kPrint: return Value(detail::Sprint(args));
      case detail::Builtin::kPrintln: return Value(detail::Sprintln(args));
      case detail::Builtin::kPrintf: {
        want_at_least(1);
        const bj::value& f = args[0].Json();
        if (!f.is_string()) Errorf(fmt::format("wrong type for value; expected string; got {}", detail::TypeName(args[0])));
        return Value(detail::Sprintf(f.get_string(), std::span<const Value>(args).subspan(1)));
      }
      case detail::Builtin::kHtml: return Value(HTMLEscapeString(EvalArgs(args)));
      case detail::Builtin::kJs: return Value(JSEscapeString(EvalArgs(args)));
      case detail::Builtin::kUrlquery: return Value(QueryEscape(EvalArgs(args)));
      case detail::Builtin::kEq: {
        want_at_least(1);
        if (args.size() < 2) CallError("missing argument for comparison");
        // The first value is compared with each of the others and one match is enough. Later
        // arguments are not compared after a match, so eq 1 1 "a" is true while eq 1 "a" 1 fails
        // on the types.
        for (std::size_t i = 1; i < args.size(); ++i) {
          auto eq = Equal(args[0], args[i]);
          if (!eq.ok()) CallError(eq.error().Text());
          if (*eq) return Value(true);
        }
        return Value(false);
      }
      case detail::Builtin::kNe: {
        want_exactly(2);
        auto eq = Equal(args[0], args[1]);
        if (!eq.ok()) CallError(eq.error().Text());
        return Value(!*eq);
      }
      case detail::Builtin::kLt: case detail::Builtin::kLe: case detail::Builtin::kGt: case detail::Builtin::kGe: {
        want_exactly(2);
        auto lt = Less(args[0], args[1]);
        if (!lt.ok()) CallError(lt.error().Text());
        // All four orderings derive from Less and Equal: ge is not lt, le is lt or eq, and gt is
        // not le. For gt 3 2, lt and eq are both false, so le is false and the answer is true.
        if (b == detail::Builtin::kLt) return Value(*lt);
        if (b == detail::Builtin::kGe) return Value(!*lt);
        bool le = *lt;
        if (!le) {
          auto eq = Equal(args[0], args[1]);
          if (!eq.ok()) CallError(eq.error().Text());
          le = *eq;
        }
        return Value(b == detail::Builtin::kLe ? le : !le);
      }
      case detail::Builtin::kJson: {
        want_exactly(1);
        auto text = json::Write(args[0].Json());
        if (!text.ok()) CallError(text.error().Text());
        return Value(std::move(*text));
      }
      case detail::Builtin::kAnd: case detail::Builtin::kOr: break;
    }
    Errorf(gofmt::Quote(name) + " is not a defined function");
  }

  // The text html, js and urlquery escape: a lone text as it is, else Sprint of the printed forms.
  static std::string EvalArgs(const std::vector<Value>& args) {
    if (args.size() == 1 && args[0].Json().is_string()) {
      const auto& s = args[0].Json().get_string();
      return std::string(s.data(), s.size());
    }
    std::vector<Value> printable;
    printable.reserve(args.size());
    for (const Value& a : args) printable.push_back(a.IsNil() ? Value("<no value>") : a);
    return detail::Sprint(printable);
  }

  static Result<bool> Equal(const Value& a, const Value& b) {
    const Basic ka = BasicKind(a), kb = BasicKind(b);
    // Numbers are settled by value before the kinds are compared, so an int, an unsigned and a
    // float can be equal to one another.
    if (IsNumeric(ka) && IsNumeric(kb)) return CompareNumbers(a.Json(), b.Json()) == 0;
    if (ka != kb) {
      // Values of different kinds are an error unless one of them is nil. Comparing a string with
      // null is therefore simply false.
      if (!a.IsNil() && !b.IsNil()) return Error::Make("incompatible types for comparison");
      return a.IsNil() && b.IsNil();
    }
    switch (ka) {
      case Basic::kBool: return a.Json().get_bool() == b.Json().get_bool();
      case Basic::kString: return a.Json().get_string() == b.Json().get_string();
      default: break;
    }
    // Both values are null, arrays or objects here. Two nulls are equal, null and a container are
    // not, and two containers cannot be compared.
    if (a.IsNil() || b.IsNil()) return a.IsNil() && b.IsNil();
    return Error::Make(fmt::format("non-comparable type {}", detail::TypeName(a)));
  }

  static Result<bool> Less(const Value& a, const Value& b) {
    const Basic ka = BasicKind(a), kb = BasicKind(b);
    // Stricter than Equal: null, arrays and objects have no order, so a null operand is an error
    // here and not just false. Bools are refused further down as well.
    if (ka == Basic::kInvalid || kb == Basic::kInvalid) return Error::Make("invalid type for comparison");
    if (IsNumeric(ka) && IsNumeric(kb)) return CompareNumbers(a.Json(), b.Json()) == -1;
    if (ka != kb) return Error::Make("incompatible types for comparison");
    if (ka == Basic::kBool) return Error::Make("invalid type for comparison");
    return a.Json().get_string() < b.Json().get_string();
  }

  [[noreturn]] void CallError(const std::string& why) {
    At(call_node_);
    Errorf(fmt::format("error calling {}: {}", call_name_, why));
  }

  // An index argument: an integer, or a float with a whole value (JSON numbers are floats).
  std::int64_t IndexArg(const Value& v, std::size_t cap, bool for_slice) {
    const bj::value& j = v.Json();
    std::int64_t x = 0;
    if (j.is_int64()) {
      x = j.get_int64();
    } else if (j.is_uint64()) {
      // An unsigned value that does not fit int64 is mapped to -1, so that the range test below
      // rejects it.
      x = j.get_uint64() > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(j.get_uint64());
    } else if (j.is_double() && std::trunc(j.get_double()) == j.get_double() && std::fabs(j.get_double()) < 9.0e15) {
      x = static_cast<std::int64_t>(j.get_double());
    } else if (j.is_null()) {
      CallError("cannot index slice/array with nil");
    } else {
      CallError("cannot index slice/array with type " + detail::TypeName(v));
    }
    // A slice bound may equal the length, an index may not. For an array of 3, IndexArg accepts 0
    // to 2 for index and 0 to 3 for slice.
    if (x < 0 || static_cast<std::uint64_t>(x) > cap || (!for_slice && static_cast<std::uint64_t>(x) == cap)) {
      CallError(fmt::format("index out of range: {}", x));
    }
    return x;
  }

  // Applies the indexes from left to right, each to the result of the one before: index x 1 "k"
  // takes element 1 of x and then its member k. With no index at all the item itself is returned.
  Value Index(const std::vector<Value>& args) {
    Value item = args[0];
    if (item.IsNil()) CallError("index of untyped nil");
    for (std::size_t i = 1; i < args.size(); ++i) {
      const bj::value& j = item.Json();
      switch (j.kind()) {
        case bj::kind::array: {
          const auto x = IndexArg(args[i], j.get_array().size(), false);
          item = item.Member(j.get_array()[static_cast<std::size_t>(x)]);
          break;
        }
        case bj::kind::string: {
          const auto x = IndexArg(args[i], j.get_string().size(), false);
          // Indexing a string yields the byte as a number, so index "ABC" 0 is 65. The unsigned
          // cast keeps bytes from 0x80 up from turning negative.
          item = Value(static_cast<std::int64_t>(static_cast<unsigned char>(j.get_string()[static_cast<std::size_t>(x)])));
          break;
        }
        case bj::kind::object: {
          const bj::value& key = args[i].Json();
          if (!key.is_string()) CallError(fmt::format("value has type {}; should be string", detail::TypeName(args[i])));
          const bj::value* m = j.get_object().if_contains(key.get_string());
          // A missing key gives null and no error at this step. If another index follows, it fails
          // with the nil pointer error below.
          item = m ? item.Member(*m) : Value(bj::value(nullptr));
          break;
        }
        case bj::kind::null: CallError("index of nil pointer");
        default: CallError("can't index item of type " + detail::TypeName(item));
      }
    }
    return item;
  }

  // Copies the chosen half-open range into a new value. String bounds count bytes, and strings
  // take at most two bounds where arrays take three.
  Value Slice(const std::vector<Value>& args) {
    const Value& item = args[0];
    const bj::value& j = item.Json();
    const std::size_t n = args.size() - 1;
    if (n > 3) CallError(fmt::format("too many slice indexes: {}", n));
    if (j.is_string()) {
      if (n == 3) CallError("cannot 3-index slice a string");
      const auto& s = j.get_string();
      std::int64_t lo = 0, hi = static_cast<std::int64_t>(s.size());
      if (n >= 1) lo = IndexArg(args[1], s.size(), true);
      if (n >= 2) hi = IndexArg(args[2], s.size(), true);
      if (lo > hi) CallError(fmt::format("invalid slice index: {} > {}", lo, hi));
      return Value(std::string(s.data() + lo, static_cast<std::size_t>(hi - lo)));
    }
    if (j.is_array()) {
      const auto& a = j.get_array();
      // The defaults cover bounds that were not given. For slice of [10, 20, 30, 40] with 1 and 3,
      // idx becomes {1, 3, 4} and the result is [20, 30].
      std::int64_t idx[3] = {0, static_cast<std::int64_t>(a.size()), static_cast<std::int64_t>(a.size())};
      for (std::size_t k = 0; k < n; ++k) idx[k] = IndexArg(args[k + 1], a.size(), true);
      if (n < 2) idx[1] = static_cast<std::int64_t>(a.size());
      // Checks that neighbouring bounds do not decrease, which the iterator range below depends
      // on. The third bound is compared only when it was given; it limits the second one but does
      // not alter the result.
      for (std::size_t k = 1; k < std::max<std::size_t>(n, 2); ++k) {
        if (idx[k - 1] > idx[k]) CallError(fmt::format("invalid slice index: {} > {}", idx[k - 1], idx[k]));
      }
      bj::array out(a.begin() + idx[0], a.begin() + idx[1]);
      return Value(bj::value(std::move(out)));
    }
    if (j.is_null()) CallError("slice of untyped nil");
    CallError("can't slice item of type " + detail::TypeName(item));
  }

  // The template set, tree, output buffer and options are all held by reference or pointer, so
  // they must outlive the State. ExecuteTemplate ensures this by keeping the State inside its own
  // call.
  const Template& set_;
  const Tree* tree_;
  std::string& out_;
  const std::size_t out_start_;
  const RenderOptions& opts_;
  // The scope stack, innermost variable last. The names are views into the nodes' identifiers or
  // the literal "$", so the trees must outlive the entries; blocks leave a scope by resizing to a
  // remembered length.
  std::vector<std::pair<std::string_view, Value>> vars_;
  const Node* node_ = nullptr;
  int depth_ = 0;
  int template_depth_ = 0;
  std::size_t iterations_ = 0;
  const Node* call_node_ = nullptr;  // the built-in call being run (its error position)
  std::string_view call_name_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Execute

Result<void> Template::Execute(std::string& out, const Value& data, const RenderOptions& opts) const {
  return ExecuteTemplate(out, name_, data, opts);
}

Result<void> Template::ExecuteTemplate(std::string& out, std::string_view name, const Value& data,
                                       const RenderOptions& opts) const {
  // Both checks happen before any output, so an unknown or empty template leaves `out` untouched.
  // WalkTemplate repeats them for templates called from within others.
  auto it = trees_.find(name);
  if (it == trees_.end()) {
    return Error::Make(Errc::kInvalidInput, fmt::format("template: no template {} associated with template {}",
                                                        gofmt::Quote(name), gofmt::Quote(name_)));
  }
  if (!it->second->root) {
    return Error::Make(Errc::kInvalidInput, fmt::format("template: {}: {} is an incomplete or empty template", name,
                                                        gofmt::Quote(name)));
  }
  // Exceptions from the walk end here and become error results. Text appended to `out` before the
  // failure is not removed, so on an error the buffer may hold partial output.
  try {
    State state(*this, it->second.get(), out, opts);
    state.Run(data);
    return Ok();
  } catch (const ExecFailure& f) {
    return Error::Make(Errc::kInvalidInput, f.text);
  } catch (const std::bad_alloc&) {
    return Error::Make(Errc::kInvalidInput, fmt::format("template: {}: out of memory while rendering", name));
  }
}

}  // namespace connector::tmpl
