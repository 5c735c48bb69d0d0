#include "platform/core/run_control.hpp"

#include <signal.h>

#include <algorithm>
#include <utility>

#include "platform/posix/child_process_posix.hpp"

namespace platform {
namespace {

// The control of the case this thread runs, and where it reports its waits; set only by
// RunControl::Scope.
thread_local RunControl* t_current = nullptr;
thread_local RunControl::CaseActivity* t_activity = nullptr;

}  // namespace

RunControl::Registration::Registration(Registration&& other) noexcept
    : control_(std::exchange(other.control_, nullptr)), id_(std::exchange(other.id_, 0)) {}

RunControl::Registration& RunControl::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    control_ = std::exchange(other.control_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

RunControl::Registration::~Registration() {
  release();
}

void RunControl::Registration::release() noexcept {
  if (control_ != nullptr) {
    std::exchange(control_, nullptr)->unregister(id_);
  }
}

RunControl::Scope::Scope(RunControl* control, CaseActivity* activity) noexcept
    : previous_(t_current), previous_activity_(t_activity) {
  t_current = control;
  t_activity = activity;
}

RunControl::Scope::~Scope() {
  t_current = previous_;
  t_activity = previous_activity_;
}

RunControl::Waiting::Waiting() noexcept : activity_(t_activity) {
  if (activity_ != nullptr) {
    activity_->waiting_began();
  }
}

RunControl::Waiting::~Waiting() {
  static_cast<void>(finish());
}

bool RunControl::Waiting::finish() noexcept {
  if (activity_ == nullptr) {
    return t_current == nullptr || !t_current->interrupted();
  }
  return std::exchange(activity_, nullptr)->waiting_ended();
}

RunControl* RunControl::current() noexcept {
  return t_current;
}

RunControl::Registration RunControl::register_child(int process_group,
                                                    std::function<void()> cancel) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  children_.push_back(Child{id, process_group, std::move(cancel)});
  // Checked under the lock that interrupt() takes, so that a child is either seen by the
  // interrupt or killed here, never missed by both.
  if (interrupted()) {
    detail::signal_process_group(process_group, SIGKILL);
    children_.back().cancel();
  }
  return Registration(this, id);
}

void RunControl::unregister(std::uint64_t id) noexcept {
  {
    const std::lock_guard lock(mutex_);
    std::erase_if(children_, [id](const Child& child) { return child.id == id; });
  }
  children_gone_.notify_all();
}

void RunControl::kill_registered(int signal) noexcept {
  for (const Child& child : children_) {
    detail::signal_process_group(child.process_group, signal);
  }
}

void RunControl::interrupt(int signal) {
  std::unique_lock lock(mutex_);
  int expected = 0;
  if (!signal_.compare_exchange_strong(expected, signal)) {
    return;
  }
  kill_registered(SIGTERM);
  children_gone_.wait_for(lock, kTerminateGrace, [this] { return children_.empty(); });
  kill_registered(SIGKILL);
  for (const Child& child : children_) {
    child.cancel();
  }
}

void RunControl::kill_all() noexcept {
  const std::lock_guard lock(mutex_);
  kill_registered(SIGKILL);
  for (const Child& child : children_) {
    child.cancel();
  }
}

std::string signal_display_name(int signal) {
  const std::string_view name = detail::signal_name(signal);
  if (name.empty()) {
    return "signal " + std::to_string(signal);
  }
  return std::string(name);
}

}  // namespace platform
