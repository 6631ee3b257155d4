#pragma once

// The device identity's records on disk: the selection each selector file holds, the identity
// file's record, the sealed enrollment request, and the request body sent to the backend.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "api_types/pipe/install_bindings.hpp"
#include "base/json/record.hpp"
#include "quorvan_migration/store/selection_json.hpp"

namespace quorvan::quorvan_enrollment {

using Id16 = std::array<std::uint8_t, 16>;
using Digest32 = std::array<std::uint8_t, 32>;
using Binding = api_types::InstallationBinding;
using Issued = api_types::Issued;

// The enrollment request body.
struct Begin {
  Id16 request{};
  Id16 installation{};
  std::string csr_pem;
  std::optional<Digest32> previous;
  std::optional<Id16> replace_installation;
  friend bool operator==(const Begin&, const Begin&) = default;
};

// What each selector file holds: the store's own record.
using Selection = migration::Selection;

// The plaintext of a sealed request file. The key text is wiped when the value goes.
struct Sealed {
  std::uint32_t schema = 0;
  Binding binding;
  Begin request;
  std::string key;
  std::optional<Selection> previous;

  Sealed() = default;
  Sealed(const Sealed&) = default;
  Sealed(Sealed&&) noexcept = default;
  Sealed& operator=(const Sealed&) = default;
  Sealed& operator=(Sealed&&) noexcept = default;
  ~Sealed();
};

// The content of an identity file.
struct Record {
  std::uint32_t schema = 0;
  std::vector<std::uint8_t> sealed;
  Issued issued;
};

// What the enrollment flow hands to staging: its deadline, the installation and the binding the
// backend confirmed, and the installation the backend holds as registered for the device.
struct EnrollmentContext {
  std::chrono::steady_clock::time_point deadline;
  Id16 installation{};
  Binding binding;
  std::optional<Id16> registered_installation;
};

// An issued identity returned by the backend for a staged request, with the flow's deadline.
struct IssuedEnrollment {
  Issued issued;
  std::chrono::steady_clock::time_point deadline;
};

bool same_binding(const Binding& a, const Binding& b);
bool all_zero(std::span<const std::uint8_t> bytes);

}  // namespace quorvan::quorvan_enrollment

namespace quorvan::base::json {

template <>
struct RecordTraits<quorvan_enrollment::Begin> {
  using T = quorvan_enrollment::Begin;
  static constexpr std::string_view name = "Begin";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("request", &T::request),
      required("installation", &T::installation),
      required("csr_pem", &T::csr_pem),
      optional("previous", &T::previous),
      optional("replace_installation", &T::replace_installation),
  };
};

template <>
struct RecordTraits<quorvan_enrollment::Sealed> {
  using T = quorvan_enrollment::Sealed;
  static constexpr std::string_view name = "Sealed";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("schema", &T::schema),     required("binding", &T::binding),
      required("request", &T::request),   required("key", &T::key),
      optional("previous", &T::previous),
  };
};

template <>
struct RecordTraits<quorvan_enrollment::Record> {
  using T = quorvan_enrollment::Record;
  static constexpr std::string_view name = "Record";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("schema", &T::schema),
      required("sealed", &T::sealed),
      required("issued", &T::issued),
  };
};

}  // namespace quorvan::base::json
