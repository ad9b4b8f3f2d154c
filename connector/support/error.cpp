/*
 * Represents an error as a shared pointer to a node that is not changed once built, with an
 * optional link to its cause. Wrapping adds a node in front, so copies are cheap and the original
 * stays valid; the queries walk the chain from the outermost node inwards.
 */
#include "connector/support/error.hpp"

namespace connector {

struct Error::Node {
  std::string text;
  Errc kind = Errc::kGeneric;
  int http_status = 0;
  std::shared_ptr<const Node> cause;
};

Error Error::Make(std::string text, Errc kind) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->kind = kind;
  return Error(std::move(n));
}

Error Error::Wrap(const Error& cause, std::string text, std::optional<Errc> kind) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  // Without an explicit kind the wrapper takes over the cause's.
  n->kind = kind.value_or(cause.node_->kind);
  n->cause = cause.node_;
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view context) const {
  std::string text;
  // The 2 is for the separator: load and no file make load: no file, 4 + 2 + 7 = 13 bytes.
  text.reserve(context.size() + 2 + Text().size());
  text.append(context).append(": ").append(Text());
  return Wrap(*this, std::move(text));
}

Error Error::WithStatus(int http_status) const {
  // A thin wrapper with the same text, so identity tests on the original still hold.
  auto n = std::make_shared<Node>();
  n->text = node_->text;
  n->kind = node_->kind;
  n->http_status = http_status;
  n->cause = node_;
  return Error(std::move(n));
}

const std::string& Error::Text() const { return node_->text; }
Errc Error::Kind() const { return node_->kind; }

int Error::HttpStatus() const {
  // The outermost non-zero status wins.
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->http_status != 0) return n->http_status;
  return 0;
}

bool Error::Is(const Error& target) const {
  // Nodes are compared by address, so two errors made separately with equal text do not match.
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

bool Error::Is(Errc kind) const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->kind == kind) return true;
  return false;
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

}  // namespace connector
