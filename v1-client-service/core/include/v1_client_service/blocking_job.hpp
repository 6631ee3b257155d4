#pragma once

// A job handed to the blocking pool whose caller must tell a refused start from a job that ran:
// `base::start_blocking`, with none in place of a receiver when the pool refused the job.

#include <functional>
#include <optional>
#include <utility>

#include "base/blocking_spawner.hpp"
#include "base/run_blocking.hpp"

namespace quorvan::v1_client_service {

// The receiver of the job's value (awaited with `base::receive`), or none when there is no pool
// or it refused the job.
template <class Job>
auto try_start_blocking(const base::BlockingSpawner& pool, Job&& job)
    -> std::optional<decltype(base::start_blocking(pool, std::forward<Job>(job)))> {
  bool accepted = false;
  const base::BlockingSpawner noting = [&pool, &accepted](std::function<void()> run) {
    accepted = pool && pool(std::move(run));
    return accepted;
  };
  auto receiver = base::start_blocking(noting, std::forward<Job>(job));
  if (!accepted) return std::nullopt;
  return std::optional<decltype(receiver)>(std::move(receiver));
}

}  // namespace quorvan::v1_client_service
