#pragma once

// What the driver store holds of the product's kernel driver package, read through the servicing
// API of the running system and nothing else: the store is never changed here. Each answer is one
// read: the process's exclusive use of the API, inside a protected evidence folder that receives a
// fresh log file, a session opened and torn down within the read, and strict checks of everything
// the API returns. A read that fails on a sharing or lock violation of the session or a query is
// tried once more, half a second later.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "quorvan_migration/operations/dism_binding.hpp"

namespace quorvan::migration {

inline constexpr std::string_view kProductInfName = "QuorvanWfpV1Gen2.inf";
inline constexpr std::string_view kPublicInstallEvidence = "PublicInstallEvidence";
inline constexpr std::string_view kPublicRemovalEvidence = "PublicRemovalEvidence";

// True when neither the published name nor the store INF path is in the driver store any more.
base::Result<bool, DismFailure> inventory_driver_packages(std::string_view store_inf_path,
                                                          std::string_view published_name,
                                                          std::string_view evidence_directory);
// The package published under that name, with its driver count.
base::Result<DriverStorePackage, DismFailure> read_exact_published_package(
    std::string_view store_inf_path, std::string_view published_name,
    std::string_view evidence_directory);
// The only package whose original INF is the store INF path, with its driver count.
base::Result<DriverStorePackage, DismFailure> find_unique_installed_package(
    std::string_view store_inf_path, std::string_view evidence_directory);
// Up to 64 packages whose original INF file is the product's, in enumeration order.
base::Result<std::vector<DriverStorePackage>, DismFailure> read_exact_store_candidates(
    std::string_view compiled_inf_name, std::string_view evidence_directory);
// No package of the product or of its earlier edition is in the store.
base::Result<void, DismFailure> check_fresh_product_package(std::string_view evidence_directory);

// Forward and back slashes alike, ASCII case folded, nothing else normalised.
bool package_paths_equal(std::string_view a, std::string_view b);
// The path as text when it is the product's INF directly inside a package folder of the driver
// store of the system directory.
base::Result<std::string, DismFailure> check_exact_store_inf_path(std::string_view path);
bool is_product_driver_package(const DriverStorePackage& package);
// The enumeration's record and the detail read describe the same package (driver count aside).
bool packages_agree(const DriverStorePackage& a, const DriverStorePackage& b);
bool is_transient_dism_failure(const DismFailure& failure);

// The process's one use of the servicing API at a time. A holder left by an exception that
// escapes the read breaks it for the rest of the process.
class DismProcessReservation {
 public:
  class Hold {
   public:
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    friend class DismProcessReservation;
    explicit Hold(int exceptions) : exceptions_(exceptions) {}
    int exceptions_;
  };
  // Waits for the reservation; fails with "dism_process_reservation" when it is broken.
  static base::Result<std::unique_ptr<Hold>, DismFailure> take();
};

}  // namespace quorvan::migration
