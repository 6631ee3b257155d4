#include "v1_data_plane/configuration_store.hpp"

#include <algorithm>
#include <limits>

#include "base/json/writer.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/directory_acl_policy.hpp"
#include "platform/files/machine_root.hpp"
#include "v1_data_plane/configuration_frame.hpp"

namespace quorvan::v1_data_plane {
namespace {

using base::fail;

std::uint64_t limit_of(std::size_t index) {
  return index < 2 ? kStoreDataLimit : kStoreSelectorLimit;
}

bool all_zero(const Bytes32& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

Bytes32 digest_of(std::string_view bytes) {
  return platform::sha256(bytes);
}

void write_bytes(base::json::Writer& w, const Bytes32& bytes) {
  w.begin_array();
  for (auto b : bytes) w.unsigned_integer(b);
  w.end_array();
}

void write_selector(base::json::Writer& w, const Selector& selector) {
  w.begin_object();
  w.key("epoch");
  w.unsigned_integer(selector.epoch);
  w.key("slot");
  w.unsigned_integer(selector.slot);
  w.key("digest");
  write_bytes(w, selector.digest);
  w.key("previous");
  if (selector.previous) {
    write_bytes(w, *selector.previous);
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace

std::string protected_input_refused(std::string_view reason) {
  return "protected service input refused: " + std::string(reason);
}

std::string protected_input_refused(FileError error) {
  return protected_input_refused(platform::file_error_text(error));
}

// ---- The store files ---------------------------------------------------------------------------

base::Result<ConfigurationStore, FileError> ConfigurationStore::open(
    const std::filesystem::path& folder) {
  auto dir = platform::ProtectedDirectory::open(folder);
  if (!dir) return fail(dir.error());
  ConfigurationStore store;
  store.folder_ = std::move(*dir);
  for (std::size_t i = 0; i < 4; ++i) {
    auto file = store.folder_.open_file(kConfigurationStoreFiles[i], true);
    if (!file) return fail(file.error());
    auto size = file->checked_size();
    if (!size) return fail(size.error());
    store.files_[i] = std::move(*file);
    store.lengths_[i] = *size;
  }
  return store;
}

base::Result<ConfigurationStore, FileError> open_configuration_rotation_files(
    platform::ProtectedDirectory directory) {
  if (directory.policy() == nullptr) return fail(FileError::Untrusted);
  ConfigurationStore store;
  for (std::size_t i = 0; i < 4; ++i) {
    auto file = platform::open_protected_child_file(directory, kConfigurationStoreFiles[i], false);
    if (!file) return fail(file.error());
    store.files_[i] = std::move(*file);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    auto identity = platform::query_checked_file_identity(store.files_[i].handle(), false);
    if (!identity) return fail(identity.error());
    auto size = store.files_[i].checked_size();
    if (!size) return fail(FileError::Persistence);
    for (std::size_t j = 0; j < i; ++j) {
      if (store.files_[j].identity() == *identity) return fail(FileError::Binding);
    }
    if (*size > limit_of(i)) return fail(FileError::Binding);
    store.lengths_[i] = *size;
  }
  store.folder_ = std::move(directory);
  store.policed_ = true;
  return store;
}

base::Result<ConfigurationStore, FileError> open_policed_gen2_configuration_store() {
  auto directory = platform::open_gen2_configuration_directory();
  if (!directory) return fail(directory.error());
  return open_configuration_rotation_files(std::move(*directory));
}

base::Result<void, FileError> ConfigurationStore::revalidate_policed() const {
  if (auto ok = folder_.revalidate(); !ok) return fail(ok.error());
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& handle = files_[i].handle();
    if (auto ok = platform::verify_handle_acl_or_system_default(*folder_.policy(), handle); !ok) {
      return fail(ok.error());
    }
    auto identity = platform::query_checked_file_identity(handle, false);
    if (!identity) return fail(identity.error());
    if (*identity != files_[i].identity() || identity->device != folder_.identity().device) {
      return fail(FileError::Binding);
    }
    auto size = files_[i].checked_size();
    if (!size) return fail(FileError::Persistence);
    if (*size != lengths_[i]) return fail(FileError::Binding);
  }
  return {};
}

base::Result<void, FileError> ConfigurationStore::revalidate() const {
  if (write_mark_) return fail(FileError::Persistence);
  if (policed_) return revalidate_policed();
  if (auto ok = folder_.revalidate(); !ok) return fail(ok.error());
  for (std::size_t i = 0; i < 4; ++i) {
    auto size = files_[i].checked_size();
    if (!size) return fail(size.error());
    // The name must still lead to the file held open.
    auto named = folder_.open_file(kConfigurationStoreFiles[i], false);
    if (!named || named->identity() != files_[i].identity()) return fail(FileError::Binding);
  }
  return {};
}

base::Result<std::string, FileError> ConfigurationStore::read_file(std::size_t index) {
  if (index > 3) return fail(FileError::Evidence);
  if (auto ok = revalidate(); !ok) return fail(ok.error());
  auto bytes = files_[index].read_from_start(limit_of(index), lengths_[index]);
  if (!bytes) return fail(bytes.error());
  if (auto ok = revalidate(); !ok) return fail(ok.error());
  if (policed_ && !platform::flush_file(files_[index].handle())) {
    return fail(FileError::Persistence);
  }
  return std::string(bytes->begin(), bytes->end());
}

base::Result<void, FileError> ConfigurationStore::write_slot(std::size_t index,
                                                             std::string_view data) {
  if (index > 3 || data.empty() || data.size() > limit_of(index)) {
    return fail(FileError::Evidence);
  }
  if (auto ok = revalidate(); !ok) return fail(ok.error());
  write_mark_ = true;
  if (auto ok = files_[index].overwrite(data); !ok) return fail(FileError::Persistence);
  lengths_[index] = data.size();
  write_mark_ = false;
  return revalidate();
}

base::Result<std::filesystem::path> gen2_configuration_store_path() {
  auto data = platform::program_data_dir();
  if (!data) return fail(data.error());
  return *data / "Quorvan" / "Gen2" / "Configuration";
}

base::Result<ConfigurationStore, FileError> open_gen2_configuration_store() {
  auto path = gen2_configuration_store_path();
  if (!path) return fail(FileError::Persistence);
  return ConfigurationStore::open(*path);
}

base::Result<std::string, FileError> read_configuration_store_file(ConfigurationStore& store,
                                                                   std::size_t index) {
  return store.read_file(index);
}

base::Result<void, FileError> write_configuration_slot(ConfigurationStore& store, std::size_t index,
                                                       std::string_view data) {
  return store.write_slot(index, data);
}

// ---- Selectors ---------------------------------------------------------------------------------

Bytes32 configuration_selector_checksum(const Selector& selector) {
  base::json::Writer w;
  write_selector(w, selector);
  return platform::sha256_with_domain(kConfigurationSelectorDomain, w.text());
}

base::Result<std::string> encode_configuration_selector(const Selector& selector) {
  base::json::Writer w;
  w.begin_object();
  w.key("value");
  write_selector(w, selector);
  w.key("checksum");
  write_bytes(w, configuration_selector_checksum(selector));
  w.end_object();
  std::string out = w.take();
  if (out.size() > kStoreSelectorLimit) return fail("configuration selector size");
  return out;
}

base::Result<InitialConfigurationStore> encode_initial_configuration_store(
    std::string_view envelope, const Authority& authority, std::uint64_t now) {
  auto frame = encode_configuration_frame(envelope, authority, now);
  if (!frame) return fail(frame.error());
  Selector first;
  first.epoch = 1;
  first.slot = 0;
  first.digest = digest_of(*frame);
  auto selector = encode_configuration_selector(first);
  if (!selector) return fail(selector.error());
  return InitialConfigurationStore{std::move(*frame), std::string(), *selector, *selector};
}

base::Result<Selector> decode_configuration_selector(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kStoreSelectorLimit) {
    return fail("configuration selector bounds");
  }
  auto encoded = base::json::read_json<EncodedSelector>(bytes);
  if (!encoded) return fail(encoded.error().text());
  const Selector& s = encoded->value;
  const bool previous_sound =
      s.epoch == 1 ? !s.previous.has_value() : s.previous.has_value() && !all_zero(*s.previous);
  if (s.epoch == 0 || s.slot > 1 || all_zero(s.digest) || !previous_sound) {
    return fail("configuration selector shape");
  }
  auto again = encode_configuration_selector(s);
  if (encoded->checksum != configuration_selector_checksum(s) || !again || *again != bytes) {
    return fail("configuration selector checksum/canonical encoding");
  }
  return s;
}

base::Result<SelectedConfiguration> read_selected_configuration_slot(std::string_view data,
                                                                     const Selector& selector,
                                                                     const Authority& authority) {
  if (data.empty() || data.size() > kSelectedDataLimit || digest_of(data) != selector.digest) {
    return fail("configuration selected data binding");
  }
  auto history = decode_configuration_history(data, authority);
  if (!history) return fail(history.error());
  if (history->records != 1)
    return fail("configuration rotation requires one signed record per slot");
  // A one-record frame: the envelope sits between the length and the digest.
  std::string envelope(data.substr(12, data.size() - 44));
  return SelectedConfiguration{std::move(history->latest), std::move(envelope)};
}

// ---- Load and commit ---------------------------------------------------------------------------

base::Result<ConfigurationStoreState> load_configuration_store(ConfigurationStore store,
                                                               const Authority& authority) {
  if (auto ok = validate_configuration_authority(authority); !ok) return fail(ok.error());
  std::array<std::string, 2> bytes;
  for (std::size_t i = 0; i < 2; ++i) {
    auto read = store.read_file(2 + i);
    if (!read) return fail(protected_input_refused(read.error()));
    bytes[i] = std::move(*read);
  }
  std::array<base::Result<Selector>, 2> decoded = {decode_configuration_selector(bytes[0]),
                                                   decode_configuration_selector(bytes[1])};

  auto read_slot = [&](const Selector& selector) -> base::Result<SelectedConfiguration> {
    auto data = store.read_file(selector.slot);
    if (!data) return fail(protected_input_refused(data.error()));
    return read_selected_configuration_slot(*data, selector, authority);
  };

  std::size_t chosen = 0;
  std::optional<SelectedConfiguration> selected;
  if (decoded[0].ok() != decoded[1].ok()) {
    // A selector file is rewritten in place, so a crash inside either selector write leaves that
    // file unreadable and the other one whole: before the second write the whole one is the old
    // selector, still in force; before the third it is the new one, whose data is complete. The
    // whole selector is in force once its data verifies, and the torn file is repaired from it.
    chosen = decoded[0].ok() ? 0 : 1;
    auto read = read_slot(decoded[chosen].value());
    if (!read) return fail(read.error());
    if (auto ok = store.write_slot(2 + (1 - chosen), bytes[chosen]); !ok)
      return fail(protected_input_refused(ok.error()));
    return ConfigurationStoreState{std::move(store),
                                   std::move(read->configuration),
                                   std::move(read->envelope),
                                   decoded[chosen].value(),
                                   std::move(bytes[chosen]),
                                   authority,
                                   false};
  }
  std::array<Selector, 2> selectors;
  for (std::size_t i = 0; i < 2; ++i) {
    if (!decoded[i]) return fail(decoded[i].error());
    selectors[i] = decoded[i].value();
  }
  if (bytes[0] == bytes[1]) {
    auto read = read_slot(selectors[0]);
    if (!read) return fail(read.error());
    selected = std::move(*read);
  } else {
    if (selectors[0].epoch == selectors[1].epoch) {
      return fail("configuration selector equivocation");
    }
    const std::size_t newer = selectors[0].epoch > selectors[1].epoch ? 0 : 1;
    const std::size_t older = 1 - newer;
    const Selector& n = selectors[newer];
    const Selector& o = selectors[older];
    if (n.epoch != o.epoch + 1 || !n.previous || *n.previous != digest_of(bytes[older]) ||
        n.slot != 1 - o.slot) {
      return fail("configuration selector parent/epoch binding");
    }
    auto newer_read = read_slot(n);
    if (!newer_read) return fail(newer_read.error());
    auto older_read = read_slot(o);
    if (!older_read) return fail(older_read.error());
    if (newer_read->configuration.configuration.sequence <=
        older_read->configuration.configuration.sequence) {
      return fail("configuration recovered signed sequence rollback");
    }
    if (auto ok = store.write_slot(2 + older, bytes[newer]); !ok)
      return fail(protected_input_refused(ok.error()));
    chosen = newer;
    selected = std::move(*newer_read);
  }

  return ConfigurationStoreState{std::move(store),
                                 std::move(selected->configuration),
                                 std::move(selected->envelope),
                                 selectors[chosen],
                                 std::move(bytes[chosen]),
                                 authority,
                                 false};
}

base::Result<bool> commit_configuration_to_store(ConfigurationStoreState& state,
                                                 std::string_view envelope, std::uint64_t now) {
  if (state.failed)
    return fail("configuration rotation requires recovery after persistence failure");
  auto accepted =
      accept_approved_configuration(envelope, state.authority, now, &state.configuration);
  if (!accepted) return false;
  auto frame = encode_configuration_frame(envelope, state.authority, now);
  if (!frame) return fail(frame.error());
  if (state.selector.epoch == std::numeric_limits<std::uint64_t>::max()) {
    return fail("configuration epoch exhausted");
  }
  Selector next;
  next.epoch = state.selector.epoch + 1;
  next.slot = static_cast<std::uint8_t>(1 - state.selector.slot);
  next.digest = digest_of(*frame);
  next.previous = digest_of(state.selector_bytes);
  auto next_bytes = encode_configuration_selector(next);
  if (!next_bytes) return fail(next_bytes.error());

  state.failed = true;
  if (auto ok = state.store.write_slot(next.slot, *frame); !ok)
    return fail(protected_input_refused(ok.error()));
  if (auto ok = state.store.write_slot(2, *next_bytes); !ok)
    return fail(protected_input_refused(ok.error()));
  if (auto ok = state.store.write_slot(3, *next_bytes); !ok)
    return fail(protected_input_refused(ok.error()));

  state.configuration = std::move(*accepted);
  state.envelope = std::string(envelope);
  state.selector = next;
  state.selector_bytes = std::move(*next_bytes);
  state.failed = false;
  return true;
}

}  // namespace quorvan::v1_data_plane
