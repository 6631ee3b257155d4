#pragma once

// The installation's identity credential kept in a two-slot rotation set: two slot files hold
// credential blobs, two selector files both name the slot in use with the digest of its content.
// A new credential is staged into the free slot before either selector moves, so the machine is
// never left without a valid one.

#include <array>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

enum class RotationFileKind : std::uint8_t { slot, selector };

inline constexpr std::size_t kCredentialBlobLimit = 131072;
inline constexpr std::size_t kSelectionFileLimit = 1024;

// The four files of a two-slot rotation (slots 0 and 1, selectors 0 and 1), read and written as
// their holder reads and writes them; the rotation and its reading below are the same for every
// holder.
class CredentialRotationFiles {
 public:
  virtual base::Result<std::string, MigrationError> read(RotationFileKind kind,
                                                         unsigned index) const = 0;
  // The file holds exactly `bytes` afterwards, or the write fails.
  virtual base::Result<void, MigrationError> write(RotationFileKind kind, unsigned index,
                                                   std::string_view bytes) const = 0;

 protected:
  ~CredentialRotationFiles() = default;
};

// The credential folder and its four files ("identity0.dpapi", "identity1.dpapi",
// "identity-selector0", "identity-selector1"); once sealed it refuses writes.
class CredentialRotationSet final : public CredentialRotationFiles {
 public:
  static base::Result<CredentialRotationSet, MigrationError> open(platform::ProtectedDirectory dir,
                                                                  bool create);
  void seal() { sealed_ = true; }

  // At most 131,072 bytes (else Evidence); an index other than 0 or 1 is Binding.
  base::Result<std::string, MigrationError> read(RotationFileKind kind,
                                                 unsigned index) const override;
  // Writes from offset 0, truncates, flushes, reads back and re-checks the file's identity.
  base::Result<void, MigrationError> write(RotationFileKind kind, unsigned index,
                                           std::string_view bytes) const override;

 private:
  CredentialRotationSet() = default;
  base::Result<const platform::ProtectedFile*, MigrationError> file(RotationFileKind kind,
                                                                    unsigned index) const;
  platform::ProtectedDirectory dir_;
  std::array<platform::ProtectedFile, 4> files_;
  bool sealed_ = false;
};

// Only the permitted readers may read `file` of `dir`: the folder still the one held, the file
// still its plain file, and no reader beside its owner (the system or the product's service
// identity that owns it); Untrusted otherwise.
base::Result<void, MigrationError> verify_protected_file_readers(
    const platform::ProtectedDirectory& dir, const platform::ProtectedFile& file);

bool selection_well_formed(const Selection& selection);
// Over 1,024 bytes or unreadable: Evidence; not well formed: Binding.
base::Result<Selection, MigrationError> parse_selection(std::string_view bytes);
base::Result<std::string, MigrationError> encode_selection(const Selection& selection);

struct SelectedCredential {
  Selection selection;
  std::string blob;
};
// Both selectors alike, naming `installation`, and the blob of the slot they name, with the
// digest they give (Binding otherwise).
base::Result<SelectedCredential, MigrationError> read_selected_credential(
    const CredentialRotationFiles& set, const Id16& installation);

// Writes `blob` as the selected credential after `current` (none for the first): the free slot
// first, then both selectors in turn, so that the set never lacks one complete readable
// credential; the new selection. Repeating it with the same inputs completes an interrupted
// rotation.
base::Result<Selection, MigrationError> rotate_selected_credential(
    const CredentialRotationFiles& set, const std::optional<Selection>& current,
    const Id16& installation, const Id16& request, const Digest32& leaf, std::string_view blob);

}  // namespace quorvan::migration
