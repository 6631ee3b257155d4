#pragma once

// The route service's three offline modes: check one approved-configuration file, a
// public-input directory, or a public-input directory with an issued-identity directory, with
// the rules the running service applies. Each prints exactly one line on success and nothing on
// failure. Nothing is installed, activated or written.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "v1_data_plane/approved_configuration.hpp"
#include "v1_data_plane/routing/routing_config.hpp"

namespace quorvan::v1_data_plane {

// What the checks run against. The program uses the built-in anchor and the system clock; tests
// give an anchor of their own through the same fields.
struct OfflineCheckContext {
  std::string_view authority_text;
  std::function<base::Result<std::uint64_t>()> unix_now;
  std::ostream* out = nullptr;

  static OfflineCheckContext production(std::ostream& out);
};

struct PublicInputs {
  VerifiedConfiguration configuration;
  Config config;
  std::string service_ca;
};

base::Result<std::string> read_public_input_file(const std::filesystem::path& directory,
                                                 std::string_view name, std::uint64_t limit);
base::Result<PublicInputs> read_public_inputs(const std::filesystem::path& directory,
                                              const Authority& authority, std::uint64_t now);

base::Status check_approved_configuration_file(const std::filesystem::path& path,
                                               const OfflineCheckContext& context);
base::Status run_public_release_preflight(const std::filesystem::path& directory,
                                          const OfflineCheckContext& context);
base::Status run_production_preflight(const std::filesystem::path& public_directory,
                                      const std::filesystem::path& identity_directory,
                                      const OfflineCheckContext& context);

}  // namespace quorvan::v1_data_plane
