#pragma once

// The driver's hold on the boot witness: the four keys of its chain, opened at start and kept
// open until unload, so every later proof reads the very keys first checked. Each read checks
// every key's owner and access list again, proves the witness key volatile and reads its one
// value.

#include <cstdint>
#include <optional>
#include <vector>

#include "driver/native_records.hpp"
#include "platform/model/kernel_model.hpp"
#include "platform/model/registry.hpp"

namespace quorvan::driver {

class BootWitnessKeys {
 public:
  explicit BootWitnessKeys(platform::kernel::Kernel& kernel) : kernel_(kernel) {}

  // open_boot_witness: opens the chain a key at a time, checking each as it is opened, then
  // reads the identity and keeps it. 0, or 7 with every key closed again.
  std::uint32_t open();
  // read_boot_identity: every check again and the witness's identity; none on any failure.
  std::optional<Id16> read_boot_identity() const;
  // G2KBootIdentity: 0 with the identity when it reads and equals the one kept at start; 7
  // with `out` zeroed otherwise; 1 without `out`.
  std::uint32_t boot_identity(Id16* out) const;
  const Id16& kept_identity() const { return kept_; }
  // close_boot_witness.
  void close();

 private:
  bool volatile_now() const;

  platform::kernel::Kernel& kernel_;
  std::vector<platform::RegistryKey> keys_;
  Id16 kept_{};
};

}  // namespace quorvan::driver
