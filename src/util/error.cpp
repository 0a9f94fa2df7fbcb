/*
 * Builds errors as chains of immutable shared nodes: a wrapper points at the node it wraps, and
 * copies of an Error share one node, so identity tests compare node addresses. Is walks the chain
 * looking for a given node, and ErrNotExist also matches any node carrying ENOENT.
 */
#include "util/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvid::util {

const Error ErrNotExist = Error::Sentinel("file does not exist");

Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), nullptr, 0})) {}

// Nothing marks a sentinel apart; it is a fresh node, and that node's address is its identity.
Error Error::Sentinel(std::string message) { return Error(std::move(message)); }

Error Error::Wrapped(std::string message, const Error& cause) {
  return Error(std::make_shared<Node>(Node{std::move(message), cause.node_, 0}));
}

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(errnum);
  return Error(std::make_shared<Node>(Node{std::move(msg), nullptr, errnum}));
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) {
    return std::nullopt;
  }
  return Error(node_->cause);
}

int Error::Errno() const {
  // Only FromErrno sets a number, and its nodes have no cause, so a chain holds at most one such
  // node and the first one found is the innermost.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->errnum != 0) {
      return n->errnum;
    }
  }
  return 0;
}

bool Error::Is(const Error& target) const {
  const Node* want = target.node_.get();
  const bool wantNotExist = want == ErrNotExist.node_.get();
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // For example, open failing with ENOENT and then wrapped as "read state" tests true for
    // ErrNotExist, though no node in the chain is that sentinel.
    if (n == want || (wantNotExist && n->errnum == ENOENT)) {
      return true;
    }
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  msg += cause.Message();
  return Error::Wrapped(std::move(msg), cause);
}

namespace detail {

void MisusedResult(const char* what, const Error* held) noexcept {
  if (held != nullptr) {
    std::fprintf(stderr, "korvid: %s: %s\n", what, held->Message().c_str());
  } else {
    std::fprintf(stderr, "korvid: %s\n", what);
  }
  std::abort();
}

}  // namespace detail

}  // namespace korvid::util
