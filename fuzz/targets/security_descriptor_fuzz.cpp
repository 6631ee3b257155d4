// A self-relative security descriptor as an object's security query hands it back (the filtering
// engine's objects, read by the admission reclaim). Whatever the reader accepts is written again
// in the binary layout by an encoder of this file's own and must read back as the same
// descriptor; a descriptor whose entries the text form can name reads back from its text too.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/security/caller_identity.hpp"

namespace fz = quorvan::fuzz;
namespace pf = quorvan::platform;

namespace {

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::size_t value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::size_t value) {
  put16(out, at, value & 0xFFFF);
  put16(out, at + 2, (value >> 16) & 0xFFFF);
}

// Header (revision, control, owner, group, no SACL, DACL offsets), owner, group, then the DACL:
// revision 2, its size, its entry count, and each entry as type, flags, size, mask and SID.
std::vector<std::uint8_t> encode(const pf::ObjectSecurity& security) {
  std::vector<std::uint8_t> out(20, 0);
  out[0] = 1;
  std::size_t control = 0x8000;
  if (security.dacl_present) control |= 0x0004;
  if (security.dacl_protected) control |= 0x1000;
  put16(out, 2, control);
  if (security.owner) {
    put32(out, 4, out.size());
    out.insert(out.end(), security.owner->begin(), security.owner->end());
  }
  if (security.group) {
    put32(out, 8, out.size());
    out.insert(out.end(), security.group->begin(), security.group->end());
  }
  if (security.dacl_present) {
    const std::size_t dacl = out.size();
    put32(out, 16, dacl);
    out.resize(dacl + 8, 0);
    out[dacl] = 2;
    put16(out, dacl + 4, security.dacl.size());
    for (const auto& entry : security.dacl) {
      const std::size_t at = out.size();
      out.resize(at + 8, 0);
      out[at] = entry.type;
      out[at + 1] = entry.flags;
      put16(out, at + 2, 8 + entry.sid.size());
      put32(out, at + 4, entry.mask);
      out.insert(out.end(), entry.sid.begin(), entry.sid.end());
    }
    put16(out, dacl + 2, out.size() - dacl);
  }
  return out;
}

// The text form names allow and deny entries with the flags OI CI NP IO ID only, and SIDs with
// at least one sub-authority; it writes the protected flag only with a DACL.
bool text_can_name(const pf::ObjectSecurity& security) {
  if (security.dacl_protected && !security.dacl_present) return false;
  const auto nameable = [](const pf::Sid& sid) { return sid[1] >= 1; };
  if ((security.owner && !nameable(*security.owner)) ||
      (security.group && !nameable(*security.group))) {
    return false;
  }
  for (const auto& entry : security.dacl) {
    if (entry.type > 1 || (entry.flags & ~0x1Fu) != 0 || !nameable(entry.sid)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fz::AllocationBound bound(size);
  const auto read = pf::object_security_from_self_relative({data, size});
  if (!read) {
    fz::require(read.error() == 1338, "a refused descriptor gives a code other than 1338");
    return 0;
  }
  const std::vector<std::uint8_t> written = encode(*read);
  const auto again = pf::object_security_from_self_relative(written);
  fz::require(again.ok(), "a descriptor the reader read does not read back once written");
  fz::require(*again == *read, "a written descriptor reads back different");
  if (text_can_name(*read)) {
    const std::string text = pf::object_security_to_sddl(*read);
    const auto from_text = pf::object_security_from_sddl(text, 1);
    fz::require(from_text.ok(), "a descriptor's text does not read back", text);
    fz::require(*from_text == *read, "a descriptor's text reads back different", text);
  }
  return 0;
}
