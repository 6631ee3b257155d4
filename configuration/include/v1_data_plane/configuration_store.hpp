#pragma once

// The protected configuration store: two data files holding one-record frames and two selector
// files naming the data file in force. A change writes the unused data file, then selector 0,
// then selector 1; a load finishes a change cut off between the two selector writes only when
// the newer selector provably succeeds the older one and both data files verify.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "v1_data_plane/approved_configuration.hpp"

namespace quorvan::v1_data_plane {

using platform::FileError;

inline constexpr std::array<std::string_view, 4> kConfigurationStoreFiles = {
    "configuration-data-0", "configuration-data-1", "configuration-selector-0",
    "configuration-selector-1"};
inline constexpr std::uint64_t kStoreDataLimit = 8'392'704;
inline constexpr std::uint64_t kStoreSelectorLimit = 4'096;
inline constexpr std::uint64_t kSelectedDataLimit = 8'388'652;

// The label that, with one zero byte, precedes the selector's JSON in its checksum.
inline constexpr std::string_view kConfigurationSelectorDomain =
    "quorvan-configuration-selector-checksum/v1";

// The four open files with their recorded lengths. A failed write leaves the store unusable
// until it is opened again.
class ConfigurationStore {
 public:
  static base::Result<ConfigurationStore, FileError> open(const std::filesystem::path& folder);

  // The whole file of one entry (0 to 3), the store re-checked before and after.
  base::Result<std::string, FileError> read_file(std::size_t index);
  // Rewrites one entry from offset 0, truncates and flushes it.
  base::Result<void, FileError> write_slot(std::size_t index, std::string_view data);
  // The folder and the four files are still the ones opened (each name leads to the file held
  // open) and no write has failed. Lengths are compared with the recorded ones by each read.
  base::Result<void, FileError> revalidate() const;

  // The four files of a configuration folder opened under its access policy, as the recovery
  // tool sees them: each held for reading and writing with no sharing, so nothing else opens
  // them while the store lives, and judged under the folder's policy at every revalidation.
  // Untrusted for a folder without a policy; Persistence for an absent file; Binding for a file
  // above its read limit or one that two names lead to. Reads then also flush the file.
  friend base::Result<ConfigurationStore, FileError> open_configuration_rotation_files(
      platform::ProtectedDirectory directory);

 private:
  base::Result<void, FileError> revalidate_policed() const;

  platform::ProtectedDirectory folder_;
  std::array<platform::ProtectedFile, 4> files_;
  std::array<std::uint64_t, 4> lengths_{};
  bool write_mark_ = false;
  bool policed_ = false;
};

base::Result<ConfigurationStore, FileError> open_configuration_rotation_files(
    platform::ProtectedDirectory directory);
// The Gen2 configuration folder opened under its policy, and its four files as above.
base::Result<ConfigurationStore, FileError> open_policed_gen2_configuration_store();

// The store under ProgramData\Quorvan\Gen2\Configuration of the machine root.
// "protected service input refused: " and the reason: how every protected input, the
// configuration store included, reports a refusal.
std::string protected_input_refused(std::string_view reason);
std::string protected_input_refused(FileError error);

base::Result<ConfigurationStore, FileError> open_gen2_configuration_store();
base::Result<std::filesystem::path> gen2_configuration_store_path();

base::Result<std::string, FileError> read_configuration_store_file(ConfigurationStore& store,
                                                                   std::size_t index);
base::Result<void, FileError> write_configuration_slot(ConfigurationStore& store, std::size_t index,
                                                       std::string_view data);

struct Selector {
  std::uint64_t epoch = 0;
  std::uint8_t slot = 0;
  Bytes32 digest{};
  std::optional<Bytes32> previous;
  friend bool operator==(const Selector&, const Selector&) = default;
};

struct EncodedSelector {
  Selector value;
  Bytes32 checksum{};
};

Bytes32 configuration_selector_checksum(const Selector& selector);
base::Result<std::string> encode_configuration_selector(const Selector& selector);
base::Result<Selector> decode_configuration_selector(std::string_view bytes);

// The store's first state as installation places it, holding only `envelope` (accepted under
// `authority` at `now`): its frame in data file 0, data file 1 empty, and both selectors at
// epoch 1 naming slot 0.
struct InitialConfigurationStore {
  std::string data0;
  std::string data1;
  std::string selector0;
  std::string selector1;
};
base::Result<InitialConfigurationStore> encode_initial_configuration_store(
    std::string_view envelope, const Authority& authority, std::uint64_t now);

struct SelectedConfiguration {
  VerifiedConfiguration configuration;
  std::string envelope;
};

base::Result<SelectedConfiguration> read_selected_configuration_slot(std::string_view data,
                                                                     const Selector& selector,
                                                                     const Authority& authority);

struct ConfigurationStoreState {
  ConfigurationStore store;
  VerifiedConfiguration configuration;
  std::string envelope;
  Selector selector;
  std::string selector_bytes;
  Authority authority;
  bool failed = false;
};

// Takes over the opened store; a failed load releases it.
base::Result<ConfigurationStoreState> load_configuration_store(ConfigurationStore store,
                                                               const Authority& authority);

// True when the configuration in force changed; false when the envelope was declined.
base::Result<bool> commit_configuration_to_store(ConfigurationStoreState& state,
                                                 std::string_view envelope, std::uint64_t now);

}  // namespace quorvan::v1_data_plane

namespace quorvan::base::json {

template <>
struct RecordTraits<v1_data_plane::Selector> {
  using T = v1_data_plane::Selector;
  static constexpr std::string_view name = "Selector";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("epoch", &T::epoch),
      required("slot", &T::slot),
      required("digest", &T::digest),
      optional("previous", &T::previous),
  };
};

template <>
struct RecordTraits<v1_data_plane::EncodedSelector> {
  using T = v1_data_plane::EncodedSelector;
  static constexpr std::string_view name = "EncodedSelector";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("value", &T::value),
      required("checksum", &T::checksum),
  };
};

}  // namespace quorvan::base::json
