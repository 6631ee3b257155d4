// What the driver writes back to the route service and to its own host: the admission answers
// (the retirement walk's answer, the refusal list, the readiness proof), the installation-policy
// record a user-mode caller sends the driver host, the boot witness value the driver reads from
// the registry, and the session notification the service manager hands a service.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "driver/admission_records.hpp"
#include "driver/boot_witness.hpp"
#include "fuzz_support.hpp"
#include "platform/model/service_control.hpp"
#include "v1_gen2_control/admission_requests.hpp"

namespace {

namespace dr = quorvan::driver;
namespace gc = quorvan::v1_gen2_control;
using quorvan::fuzz::require;

// The values the service checks an answer against come from the input's head, so the fuzzer can
// match them; the answer is what follows.
struct Expectations {
  std::uint64_t request_id = 0;
  std::uint64_t cursor = 0;
  dr::Id16 first{};
  dr::Id16 second{};
  std::span<const std::uint8_t> answer;
};

Expectations split(std::span<const std::uint8_t> bytes) {
  Expectations e;
  std::array<std::uint8_t, 48> head{};
  const std::size_t taken = std::min(bytes.size(), head.size());
  if (taken != 0) std::memcpy(head.data(), bytes.data(), taken);
  std::memcpy(&e.request_id, head.data(), 8);
  std::memcpy(&e.cursor, head.data() + 8, 8);
  std::memcpy(e.first.data(), head.data() + 16, 16);
  std::memcpy(e.second.data(), head.data() + 32, 16);
  e.answer = bytes.subspan(taken);
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  const auto [index, text] = quorvan::fuzz::pick(quorvan::fuzz::as_text(data, size), 6);
  const auto bytes = quorvan::fuzz::as_bytes(text);
  const Expectations e = split(bytes);
  switch (index) {
    case 0: {
      gc::AdmissionBinding binding;
      binding.installation = e.first;
      const gc::AdmissionIdentities identities{e.first, e.second};
      auto answer = gc::read_retirement_answer(e.answer, e.request_id, e.cursor, binding,
                                               identities);
      // The walk only moves forward: a selection it names lies past the cursor.
      if (answer.ok() && answer->has_value()) {
        require((*answer)->selection > e.cursor, "retirement answer behind its cursor");
      }
      break;
    }
    case 1: {
      auto list = gc::read_refusal_list(e.answer, e.request_id, e.cursor, e.first);
      if (list.ok()) require(list->size() <= e.answer.size(), "refusal list beyond its bytes");
      break;
    }
    case 2:
      (void)gc::read_pbr1(e.answer, e.request_id, e.first, e.second, e.first);
      break;
    case 3:
      (void)dr::read_installation_policy_layout(bytes);
      break;
    case 4: {
      auto witness = dr::read_boot_witness(bytes);
      (void)witness;
      break;
    }
    default: {
      auto notification = quorvan::platform::read_session_notification(bytes);
      // A record names at least its own two words.
      if (notification) require(notification->size >= 8, "session notification under its size");
      break;
    }
  }
  return 0;
}
