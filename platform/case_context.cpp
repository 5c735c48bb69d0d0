#include "case_context.hpp"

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

}  // namespace platform
