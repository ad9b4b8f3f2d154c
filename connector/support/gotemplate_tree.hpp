#pragma once
// The parse trees of the template engine (gotemplate.hpp): Go's text/template/parse node kinds.
// Read them for static passes over a parsed set (an escaper that checks or annotates contexts, a
// lint). Nodes are immutable once the set is built.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace connector::tmpl {

enum class NodeType : std::uint8_t {
  kText, kAction, kBool, kChain, kCommand, kDot, kField, kIdentifier, kIf, kList, kNil, kNumber,
  kPipe, kRange, kString, kTemplate, kVariable, kWith, kBreak, kContinue,
  kEnd, kElse,  // only while parsing
};

struct Node {
  explicit Node(NodeType t, int p) : type(t), pos(p) {}
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  /// The node written back as template source (Go's String()), used in error texts.
  std::string String() const;

  NodeType type;
  int pos;  // byte offset in the source text
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  explicit ListNode(int p) : Node(NodeType::kList, p) {}
  std::vector<NodePtr> nodes;
};

struct TextNode : Node {
  TextNode(int p, std::string t) : Node(NodeType::kText, p), text(std::move(t)) {}
  std::string text;
};

struct VariableNode : Node {  // $x, $x.a.b, $
  VariableNode(int p, std::vector<std::string> i) : Node(NodeType::kVariable, p), ident(std::move(i)) {}
  std::vector<std::string> ident;
};

struct CommandNode : Node {  // operands separated by blanks: f a b, .x, "s"
  explicit CommandNode(int p) : Node(NodeType::kCommand, p) {}
  std::vector<NodePtr> args;
};

struct PipeNode : Node {  // [$x :=] cmd | cmd | ...
  PipeNode(int p, int l) : Node(NodeType::kPipe, p), line(l) {}
  int line;
  bool is_assign = false;  // $x = ... (not :=)
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct ActionNode : Node {  // {{pipeline}}: prints unless the pipeline declares variables
  ActionNode(int p, int l, std::unique_ptr<PipeNode> pp) : Node(NodeType::kAction, p), line(l), pipe(std::move(pp)) {}
  int line;
  std::unique_ptr<PipeNode> pipe;
};

struct IdentifierNode : Node {  // a function name
  IdentifierNode(int p, std::string i, int b) : Node(NodeType::kIdentifier, p), ident(std::move(i)), builtin(b) {}
  std::string ident;
  int builtin;  // index of the built-in function of that name, -1 when none
};

struct DotNode : Node {
  explicit DotNode(int p) : Node(NodeType::kDot, p) {}
};
struct NilNode : Node {
  explicit NilNode(int p) : Node(NodeType::kNil, p) {}
};

struct FieldNode : Node {  // .a.b
  FieldNode(int p, std::vector<std::string> i) : Node(NodeType::kField, p), ident(std::move(i)) {}
  std::vector<std::string> ident;
};

struct ChainNode : Node {  // (pipeline).a.b
  ChainNode(int p, NodePtr n) : Node(NodeType::kChain, p), node(std::move(n)) {}
  NodePtr node;
  std::vector<std::string> field;
};

struct BoolNode : Node {
  BoolNode(int p, bool v) : Node(NodeType::kBool, p), value(v) {}
  bool value;
};

struct NumberNode : Node {
  NumberNode(int p, std::string t) : Node(NodeType::kNumber, p), text(std::move(t)) {}
  std::string text;            // as written
  boost::json::value value;    // what the literal evaluates to: int64, or double
};

struct StringNode : Node {
  StringNode(int p, std::string q, std::string t)
      : Node(NodeType::kString, p), quoted(std::move(q)), value(boost::json::string(t)) {}
  std::string quoted;          // as written, quotes included
  boost::json::value value;    // the unquoted text
};

struct BranchNode : Node {  // if, range, with
  BranchNode(NodeType t, int p, int l) : Node(t, p), line(l) {}
  int line;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;  // may be null
};

struct TemplateNode : Node {  // {{template "name" pipeline}}
  TemplateNode(int p, int l, std::string n) : Node(NodeType::kTemplate, p), line(l), name(std::move(n)) {}
  int line;
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
};

struct BreakNode : Node {
  explicit BreakNode(int p) : Node(NodeType::kBreak, p) {}
};
struct ContinueNode : Node {
  explicit ContinueNode(int p) : Node(NodeType::kContinue, p) {}
};

/// One named template: its root list and the source it was parsed from (for error positions).
struct Tree {
  std::string name;        // the template's name
  std::string parse_name;  // the name of the text it came from (error texts)
  std::shared_ptr<const std::string> source;
  std::unique_ptr<ListNode> root;
};

/// True when the list holds nothing but blank text (Go's IsEmptyTree).
bool IsEmptyTree(const Node* n);

}  // namespace connector::tmpl
