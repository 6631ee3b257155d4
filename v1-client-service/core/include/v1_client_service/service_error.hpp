#pragma once

// The route service's error value: one message and a chain of causes. Each link is a typed kind
// that later code recognises again (the exit code, the failure event text and the precommit
// stage codes look for particular kinds). A context link stands ahead of the error it wraps.
//
// Looking an error up by type searches the contexts wrapped around it and the error itself, not
// its sources; walking the chain tests every link, outermost first.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/io_error.hpp"

namespace quorvan::v1_client_service {

class ErrorKind {
 public:
  virtual ~ErrorKind() = default;
  // What logs, events, standard error and clients see.
  virtual std::string display() const = 0;
  // The kind's name, with its value in parentheses or its named fields in braces.
  virtual std::string debug() const = 0;
};

namespace detail {

// A kind defined below this module (it cannot derive from ErrorKind) carried as a link; it
// gives its own display() and debug().
template <class K>
class ValueKind final : public ErrorKind {
 public:
  explicit ValueKind(K carried) : value(std::move(carried)) {}
  std::string display() const override { return value.display(); }
  std::string debug() const override { return value.debug(); }
  K value;
};

template <class K>
using LinkKind = std::conditional_t<std::is_base_of_v<ErrorKind, K>, K, ValueKind<K>>;

}  // namespace detail

// The link's kind as K, or null when it is of another kind.
template <class K>
const K* kind_as(const ErrorKind* link) {
  if constexpr (std::is_base_of_v<ErrorKind, K>) {
    return dynamic_cast<const K*>(link);
  } else {
    auto* carried = dynamic_cast<const detail::ValueKind<K>*>(link);
    return carried != nullptr ? &carried->value : nullptr;
  }
}

class ServiceError {
 public:
  // An empty text error; failures are made with the factories below.
  ServiceError();

  // A plain text error.
  static ServiceError message(std::string text);

  // An error of a typed kind, optionally with the error that caused it.
  template <class K>
  static ServiceError of(K kind, std::optional<ServiceError> source = std::nullopt) {
    return ServiceError(std::make_shared<const detail::LinkKind<K>>(std::move(kind)), false,
                        source ? source->head_ : nullptr);
  }

  // The same error with a context link in front.
  ServiceError context(std::string text) const;
  template <class K>
  ServiceError with_context(K kind) const {
    return ServiceError(std::make_shared<const detail::LinkKind<K>>(std::move(kind)), true, head_);
  }

  std::string display() const { return head_->kind->display(); }
  std::string debug() const { return head_->kind->debug(); }
  // The displays of every link after the outermost, in order.
  std::vector<std::string> causes() const;

  template <class K>
  const K* find() const {
    for (const Link* link = head_.get(); link != nullptr; link = link->next.get()) {
      if (auto* k = kind_as<K>(link->kind.get())) return k;
      if (!link->context) return nullptr;
    }
    return nullptr;
  }

  template <class K>
  const K* find_in_chain() const {
    for (const Link* link = head_.get(); link != nullptr; link = link->next.get()) {
      if (auto* k = kind_as<K>(link->kind.get())) return k;
    }
    return nullptr;
  }

  // Every link's kind, outermost first.
  std::vector<const ErrorKind*> chain() const;

 private:
  struct Link {
    std::shared_ptr<const ErrorKind> kind;
    bool context;
    std::shared_ptr<const Link> next;
  };
  ServiceError(std::shared_ptr<const ErrorKind> kind, bool context,
               std::shared_ptr<const Link> next)
      : head_(std::make_shared<const Link>(Link{std::move(kind), context, std::move(next)})) {}

  std::shared_ptr<const Link> head_;
};

// A plain text.
class TextError : public ErrorKind {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::string display() const override { return text_; }
  std::string debug() const override;

 private:
  std::string text_;
};

// The system's one I/O error, a link of its own in a chain (its Windows code, or its NTSTATUS
// payload, or only a text); found again with kind_as<IoError> and find_in_chain<IoError>.
using platform::IoError;
using platform::NativeStatus;

// "Some(" value ")" or "None".
std::string optional_text(const std::optional<std::uint32_t>& value);

}  // namespace quorvan::v1_client_service
