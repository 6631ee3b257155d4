#pragma once

// The enumeration discipline of the read-only inspection, shared by every object kind and the
// sessions: pages of 128, at most 131,072 entries, the handle released on every path and a
// failed release kept beside an earlier failure.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/model/filter_engine.hpp"
#include "quorvan_migration/wfp_namespaces.hpp"

namespace quorvan::migration {

struct WfpEnumNames {
  const char* create;
  const char* page;
  const char* destroy;
};

struct WfpWalked {
  std::optional<InspectionError> failure;
  bool exhausted = false;  // a short page ended the walk
};

template <class T, class Examine>
WfpWalked walk_wfp_enumeration(const platform::filtering::EngineHandle& engine,
                               platform::filtering::ObjectKind kind, const WfpEnumNames& names,
                               Examine&& examine) {
  namespace wfp = platform::filtering;
  constexpr std::uint32_t kPage = 128;
  constexpr std::uint64_t kLimit = 0x20000;
  WfpWalked walked;
  auto handle = wfp::create_enum_handle(engine, kind);
  if (!handle) {
    walked.failure = InspectionError{names.create, handle.error(), {}};
    return walked;
  }
  std::uint64_t total = 0;
  for (;;) {
    std::vector<T> page;
    if (const auto status = wfp::enum_page(*handle, kPage, page); status != wfp::error::kSuccess) {
      walked.failure = InspectionError{names.page, status, {}};
      break;
    }
    if (page.size() > kPage) {
      walked.failure = InspectionError{"invalid_enum_page", std::nullopt, {}};
      break;
    }
    total += page.size();
    if (total > kLimit) {
      walked.failure = InspectionError{"enum_limit", std::nullopt, {}};
      break;
    }
    for (const auto& entry : page) examine(entry);
    if (page.size() < kPage) {
      walked.exhausted = true;
      break;
    }
  }
  if (const auto status = wfp::destroy_enum_handle(std::move(*handle));
      status != wfp::error::kSuccess) {
    InspectionError destroyed{names.destroy, status, {}};
    if (!walked.failure) {
      walked.failure = std::move(destroyed);
    } else {
      walked.failure->further.push_back(std::move(destroyed));
    }
  }
  return walked;
}

}  // namespace quorvan::migration
