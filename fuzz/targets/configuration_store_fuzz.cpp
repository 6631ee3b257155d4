// The configuration store's files: a selector file, and a data slot as the selector that names
// it leads the store to read it (its digest always matching, so the reading goes on behind it).
// A payload signed here is also stored and read back through a slot.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/security/crypto.hpp"
#include "testing/fixtures/approved_configuration_fixture.hpp"
#include "v1_data_plane/configuration_frame.hpp"
#include "v1_data_plane/configuration_store.hpp"

namespace fz = quorvan::fuzz;
namespace dp = quorvan::v1_data_plane;

namespace {

const quorvan::testing::Signer& signer() {
  static const quorvan::testing::Signer instance;
  return instance;
}

dp::Selector selector_for(std::string_view data) {
  dp::Selector selector;
  selector.epoch = 1;
  selector.digest = quorvan::platform::sha256(data);
  return selector;
}

// Only the canonical encoding is accepted, so what reads must write back byte for byte.
void check_selector(std::string_view bytes) {
  const auto selector = dp::decode_configuration_selector(bytes);
  if (!selector) return;
  fz::require_within_nesting(bytes, "EncodedSelector");
  const auto written = dp::encode_configuration_selector(*selector);
  fz::require(written.ok() && *written == bytes, "a selector reads from a non-canonical encoding");
  const auto again = dp::decode_configuration_selector(*written);
  fz::require(again.ok() && *again == *selector, "a written selector reads back different");
}

void check_slot(std::string_view data) {
  (void)dp::read_selected_configuration_slot(data, selector_for(data), signer().authority());
}

// A signed payload stored as a slot reads back with the same envelope and configuration.
void check_stored_payload(std::string_view payload) {
  const std::string envelope = signer().envelope(std::string(payload));
  const auto verified = dp::verify_approved_configuration(envelope, signer().authority());
  if (!verified) return;
  const auto frame =
      dp::encode_configuration_frame(envelope, signer().authority(), quorvan::testing::kNow);
  if (!frame) return;
  const auto slot =
      dp::read_selected_configuration_slot(*frame, selector_for(*frame), signer().authority());
  fz::require(slot.ok(), "a stored slot does not read back",
              slot ? std::string_view{} : std::string_view(slot.error().message));
  fz::require(slot->envelope == envelope, "a stored slot reads back another envelope");
  fz::require(slot->configuration.payload_sha256 == verified->payload_sha256,
              "a stored slot reads back another configuration");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  const auto [index, text] = fz::pick(fz::as_text(data, size), 3);
  if (index == 0) check_selector(text);
  if (index == 1) check_slot(text);
  if (index == 2) check_stored_payload(text);
  return 0;
}
