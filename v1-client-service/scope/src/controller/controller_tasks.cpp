#include <limits>
#include <utility>

#include "controller_parts.hpp"
#include "v1_client_service/shared_routines.hpp"

namespace quorvan::v1_client_service {

void ControllerKeys::add(const ControllerKey& key) {
  lane_.call([&] { keys_.insert(key); });
}

std::size_t ControllerKeys::count() {
  return lane_.call([&] { return keys_.size(); });
}

std::shared_ptr<KeySlot> ControllerKeys::obtain_slot(const ControllerKey& key,
                                                     std::set<std::string> names) {
  return lane_.call([&] {
    std::erase_if(slots_, [](const auto& entry) { return entry.second.expired(); });
    std::shared_ptr<KeySlot> slot;
    if (auto found = slots_.find(key); found != slots_.end()) slot = found->second.lock();
    if (!slot) slot = std::make_shared<KeySlot>();
    slot->names = std::move(names);
    slots_[key] = slot;
    return slot;
  });
}

void ControllerTasks::spawn(ControllerTask task) {
  lane_.call([&] {
    std::erase_if(tasks_,
                  [](const ControllerTask& t) { return retirement_watch_done(t.finished); });
    tasks_.push_back(std::move(task));
  });
}

void ControllerTasks::add_retirement(base::Broadcast<bool>::Receiver done) {
  lane_.call([&] { retirements_.push_back(std::move(done)); });
}

std::uint64_t ControllerTasks::count_unfinished() {
  return lane_.call([&] {
    std::uint64_t running = 0;
    for (const auto& task : tasks_) running += retirement_watch_done(task.finished) ? 0 : 1;
    std::uint64_t open = 0;
    for (const auto& done : retirements_) open += retirement_watch_done(done) ? 0 : 1;
    const auto max = std::numeric_limits<std::uint64_t>::max();
    return running > max - open ? max : running + open;
  });
}

std::vector<ControllerTask> ControllerTasks::take_all() {
  return lane_.call([&] { return std::exchange(tasks_, {}); });
}

}  // namespace quorvan::v1_client_service
