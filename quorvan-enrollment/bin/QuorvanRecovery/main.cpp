// The recovery tool: one command per run, its report on standard output, its exit code for the
// program that started it.

#include <iostream>
#include <string>
#include <vector>

#include "quorvan_enrollment/recovery/recovery_entry.hpp"
#include "quorvan_migration/records/release_data.hpp"

int main(int argc, char** argv) {
  // The releases a removal may name, as the build wrote them; a list written wrongly names none.
  auto nameable = quorvan::migration::decode_digest_list(QUORVAN_NAMEABLE_RELEASE_DIGESTS);
  quorvan::migration::ReleaseData data;
  if (nameable.ok()) data.nameable_releases = std::move(nameable).value();
  quorvan::migration::register_release_data(std::move(data));
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return quorvan::quorvan_enrollment::run_recovery_tool(arguments, std::cout, std::cerr);
}
