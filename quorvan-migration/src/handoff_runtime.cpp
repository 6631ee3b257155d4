#include "quorvan_migration/handoff_runtime.hpp"

#include <system_error>

namespace quorvan::migration {

HandoffRuntime::HandoffRuntime(RuntimeKind kind) : kind_(kind) {}

base::Result<std::unique_ptr<HandoffRuntime>, MigrationError> HandoffRuntime::build(
    RuntimeKind kind) {
  std::unique_ptr<HandoffRuntime> runtime(new HandoffRuntime(kind));
  if (kind == RuntimeKind::current_thread) return runtime;
  runtime->work_.emplace(runtime->context_.get_executor());
  const std::size_t count = std::max(1u, std::thread::hardware_concurrency());
  try {
    for (std::size_t i = 0; i < count; ++i) {
      runtime->workers_.emplace_back([context = &runtime->context_] { context->run(); });
    }
  } catch (const std::system_error&) {
    return base::fail(MigrationError::Persistence);  // the destructor joins the started ones
  }
  return runtime;
}

HandoffRuntime::~HandoffRuntime() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) worker.join();
}

}  // namespace quorvan::migration
