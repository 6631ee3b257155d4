// The Start-menu shortcut the client finds in the Programs folder, any bytes in its place: the
// reader names a folder only for a link this program would write for that very folder. A folder
// the writer takes is read back from its link as it was given, also after one byte of the link
// has been changed (then it is another folder's exact link, or none).

#include <cstdint>
#include <string>
#include <string_view>

#include "api_types/start_menu_link.hpp"
#include "client_gui/window/start_menu.hpp"
#include "fuzz_support.hpp"

namespace {

namespace fz = quorvan::fuzz;

void check_link(std::string_view bytes) {
  const auto folder = quorvan::client_gui::composed_link_folder(bytes);
  if (!folder) return;
  const auto rebuilt = quorvan::api_types::build_start_menu_link(*folder);
  fz::require(rebuilt.has_value() && *rebuilt == bytes,
              "a link was read for a folder whose link is other bytes", *folder);
}

// The first two bytes place one changed byte in the link, the rest is the folder.
void check_folder(std::string_view input) {
  if (input.size() < 2) return;
  const std::size_t at = static_cast<unsigned char>(input[0]) * 256u +
                         static_cast<unsigned char>(input[1]);
  const std::string_view folder = input.substr(2);
  const auto link = quorvan::api_types::build_start_menu_link(folder);
  if (!link) return;
  const auto read = quorvan::client_gui::composed_link_folder(*link);
  fz::require(read.has_value() && *read == folder, "a written link reads back otherwise",
              std::string(folder));
  std::string changed = *link;
  changed[at % changed.size()] ^= 0x20;
  check_link(changed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fz::AllocationBound bound(size);
  const auto [index, rest] = fz::pick(fz::as_text(data, size), 2);
  if (index == 0) {
    check_link(rest);
  } else {
    check_folder(rest);
  }
  return 0;
}
