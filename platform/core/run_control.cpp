/*
 * Keeps a run's children in one list under a mutex, so that one thread can stop what others wait
 * on. A child enters through register_child() and leaves when its Registration is released, which
 * is also what interrupt() waits for. Callbacks run with the mutex held, so once a release has
 * returned, neither is called for that child again. Registrations point back to the RunControl,
 * which must outlive them.
 */
#include "platform/core/run_control.hpp"

#include <algorithm>
#include <utility>

namespace platform {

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
    // Cleared first, so that a second release does nothing.
    std::exchange(control_, nullptr)->unregister(id_);
  }
}

RunControl::Registration RunControl::register_child(StopChild stop, std::function<void()> cancel) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  children_.push_back(Child{id, std::move(stop), std::move(cancel)});
  // Checked under the lock that interrupt() takes, so that a child is either seen by the
  // interrupt or killed here, never missed by both.
  if (interrupted()) {
    children_.back().stop(StopHow::kKill);
    children_.back().cancel();
  }
  return Registration(this, id);
}

Interrupt RunControl::interrupt_cause() const {
  const std::lock_guard lock(mutex_);
  return cause_;
}

void RunControl::unregister(std::uint64_t id) noexcept {
  {
    const std::lock_guard lock(mutex_);
    std::erase_if(children_, [id](const Child& child) { return child.id == id; });
  }
  children_gone_.notify_all();
}

void RunControl::stop_registered(StopHow how) noexcept {
  for (const Child& child : children_) {
    child.stop(how);
  }
}

void RunControl::interrupt(Interrupt cause) {
  std::unique_lock lock(mutex_);
  if (!cause || interrupted()) {
    return;
  }
  cause_ = cause;
  interrupted_.store(true);
  stop_registered(StopHow::kAskToEnd);
  // Waiting gives up the mutex, without which no child could unregister; kill_all() can also get
  // in, and a child registered meanwhile is killed on arrival. If the last one leaves after 0.3 s,
  // the wait ends then and the loops below find nothing.
  children_gone_.wait_for(lock, kTerminateGrace, [this] { return children_.empty(); });
  stop_registered(StopHow::kKill);
  for (const Child& child : children_) {
    child.cancel();
  }
}

void RunControl::kill_all(Interrupt cause) noexcept {
  const std::lock_guard lock(mutex_);
  if (cause && !interrupted()) {
    cause_ = cause;
    interrupted_.store(true);
  }
  stop_registered(StopHow::kKill);
  for (const Child& child : children_) {
    child.cancel();
  }
}

}  // namespace platform
