#include "quorvan_launcher/full_update.hpp"

#include <algorithm>
#include <string>

#include "quorvan_migration/install_store.hpp"

namespace quorvan::quorvan_launcher {

namespace {

constexpr std::size_t kTicketLength = 32;

bool is_ticket_character(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_full_update_ticket(std::string_view text) {
  return text.size() == kTicketLength && std::all_of(text.begin(), text.end(), is_ticket_character);
}

base::Result<std::filesystem::path> updates_directory() {
  auto data = migration::program_data_directory();
  if (!data.ok()) return base::fail("protected update state refused: " + data.error().debug());
  return data.value() / std::string(migration::kProductFolder) / "Updates";
}

base::Status apply_full_update(std::string_view request) {
  // Nothing is read or contacted before the ticket has its form.
  if (!is_full_update_ticket(request)) return base::fail("invalid full update ticket");
  auto updates = updates_directory();
  if (!updates.ok()) return base::fail(updates.error());
  // The installation must be the bridge client's, as its committed client version says.
  return base::fail("reading the committed client version is not available in this build");
}

}  // namespace quorvan::quorvan_launcher
