#include "platform/runner/case_context.hpp"

#include <string>
#include <utility>

namespace platform {
namespace {

// The context of the case this thread runs; set only by CaseContext::Scope.
thread_local CaseContext* t_current = nullptr;

}  // namespace

CaseContext::Scope::Scope(CaseContext* context) noexcept : previous_(t_current) {
  t_current = context;
}

CaseContext::Scope::~Scope() {
  t_current = previous_;
}

CaseContext* CaseContext::current() noexcept {
  return t_current;
}

void CaseContext::note_left_behind(std::string_view path, std::string_view reason) noexcept {
  if (left_something_) {
    return;
  }
  left_something_ = true;
  try {
    std::string note(path);
    note += " (";
    note += reason;
    note += ")";
    left_behind_reason_ = std::string(reason);
    left_behind_ = std::move(note);
  } catch (...) {
    // Out of memory: the bare path still tells where to look.
    left_behind_reason_.clear();
    try {
      left_behind_ = std::string(path);
    } catch (...) {
      // Not even that: left_something() still fails a case that otherwise passed.
    }
  }
}

}  // namespace platform
