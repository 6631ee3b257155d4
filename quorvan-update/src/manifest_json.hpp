/*
 * Tells the JSON layer which member names belong to which fields, so that read_json and write_json
 * can convert these types without hand-written parsing. An explicit specialization has to be
 * declared before a reader or writer is instantiated for its type, so a source file includes this
 * header ahead of such calls. Member names and presence are settled here, while
 * verify_release_manifest judges the values.
 */
#pragma once

// The JSON tables of the manifest's records, for every reader in this library that meets them.

#include <array>
#include <string_view>
#include <tuple>

#include "base/json/record.hpp"
#include "quorvan_update/release_manifest.hpp"

namespace quorvan::base::json {

// channel_word and read_update_channel spell out the same two words, so a renamed or added channel
// has to change there too.
template <>
struct StringEnumTraits<quorvan_update::Channel> {
  static constexpr std::string_view name = "Channel";
  static constexpr std::array<std::string_view, 2> names = {"stable", "beta"};
  static constexpr bool unit_object = true;
};

// manifest and signature are base64url text and stay encoded until verify_release_manifest decodes
// them.
template <>
struct RecordTraits<quorvan_update::Envelope> {
  using T = quorvan_update::Envelope;
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = std::tuple{
      required("kid", &T::kid),
      required("manifest", &T::manifest),
      required("signature", &T::signature),
  };
};

template <>
struct RecordTraits<quorvan_update::Installer> {
  using T = quorvan_update::Installer;
  static constexpr std::string_view name = "Installer";
  static constexpr auto fields = std::tuple{
      required("url", &T::url),
      required("size", &T::size),
      required("sha256", &T::sha256),
  };
};

// read_client_only and write_client_only share this table, so renaming a member changes both what
// is accepted and what is written.
template <>
struct RecordTraits<quorvan_update::ClientOnly> {
  using T = quorvan_update::ClientOnly;
  static constexpr std::string_view name = "ClientOnly";
  static constexpr auto fields = std::tuple{
      required("abi", &T::abi),
      required("baseline_sha256", &T::baseline_sha256),
  };
};

// When client_only or min_installed_version is absent, verify_release_manifest skips the check
// that belongs to it.
template <>
struct RecordTraits<quorvan_update::Manifest> {
  using T = quorvan_update::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{
      required("v", &T::v),
      required("product", &T::product),
      required("channel", &T::channel),
      required("version", &T::version),
      required("source_commit", &T::source_commit),
      required("sequence", &T::sequence),
      required("published_at", &T::published_at),
      required("expires_at", &T::expires_at),
      required("installer", &T::installer),
      optional("client_only", &T::client_only),
      required("authenticode_thumbprints", &T::authenticode_thumbprints),
      optional("min_installed_version", &T::min_installed_version),
      required("notes_url", &T::notes_url),
  };
};

}  // namespace quorvan::base::json
