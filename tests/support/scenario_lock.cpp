#include "support/scenario_lock.hpp"

namespace suite {

constinit std::mutex scenario_lock;

std::unique_lock<std::mutex> take_scenario_lock() {
  return std::unique_lock<std::mutex>(scenario_lock);
}

}  // namespace suite
