#pragma once

// The lists the earlier-edition scan builds from what it enumerated: directory prefixes to match
// process images and install folders against, the order it sorts paths in (deeper first), the
// services it found with whether each is an earlier product's signed program, and the name
// tests for what the earlier test edition and the earlier updater leave behind. Each list keeps
// one output per input, in input order; a failure on one entry never stops the rest.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/model/service_api.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

// Each path without its trailing backslashes, then one backslash.
std::vector<std::string> directory_prefixes(const std::vector<std::string>& paths);
// `base` without its trailing backslashes, a backslash, each child name, a backslash.
std::vector<std::string> child_directory_prefixes(std::string_view base,
                                                  const std::vector<std::string>& children);
// Whether `a` sorts before `b`: more backslash-separated pieces first, and of two equally deep
// paths the one not ending in a backslash first.
bool deeper_path_first(std::string_view a, std::string_view b);

struct EarlierService {
  std::string name;
  std::optional<std::string> program_path;
  bool is_driver = false;
  bool product_signed = false;
  friend bool operator==(const EarlierService&, const EarlierService&) = default;
};

// A service's configured program path and whether it is a kernel or file-system driver; none when
// it cannot be opened or queried.
struct ServiceProgram {
  std::optional<std::string> program_path;
  bool is_driver = false;
};
std::optional<ServiceProgram> query_service_program(const platform::ScManagerHandle& manager,
                                                    std::string_view name);

// The signer earlier releases of the product were signed by, fixed when the installer is built;
// none registered trusts no program as the product's.
void register_product_signer(const Digest32& signer);
// The signer registered, if any.
std::optional<Digest32> registered_product_signer();
// The program of a service's program path (one pair of enclosing quotes removed) is signed, with
// a timestamp, by the product's signer; every failure is false.
bool program_signed_by_product(std::string_view program_path);

// `services` is keyed by the name in ASCII lower case, with the name as enumerated; it is
// consumed. The entries follow the key order; drivers and the current edition's own services
// are never judged as signed programs.
std::vector<EarlierService> scan_service_entries(std::map<std::string, std::string> services,
                                                 const platform::ScManagerHandle& manager);

// An earlier data folder holds nothing but the earlier test edition's logs and route files.
bool earlier_data_names_allowed(const std::vector<std::string>& names);

struct ListedFolder {
  std::string name;
  std::vector<std::string> entries;
};
// A folder named "Quorvan" holds the earlier updater's script or program.
bool earlier_updater_files_present(const std::vector<ListedFolder>& folders);

}  // namespace quorvan::migration
