#include "support/isolated_home.hpp"

#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/runner/case_context.hpp"
#include "support/fail.hpp"

namespace suite {
namespace {

constexpr const char* kVtlHome = "VTL_HOME";

platform::TempDir create_home_directory() {
  try {
    // A home the destructors cannot remove is noted beside the case's failure.
    return platform::TempDir::create(platform::CaseContext::current());
  } catch (const platform::Error& error) {
    fail_unexpected(error);
  }
}

void put_back(const std::optional<std::string>& former_value) {
  if (former_value) {
    platform::set_env(kVtlHome, *former_value);
  } else {
    platform::remove_env(kVtlHome);
  }
}

}  // namespace

EnvVarGuard::EnvVarGuard(const std::string& path)
    : former_value_(platform::get_env_text(kVtlHome)) {
  try {
    platform::set_env(kVtlHome, path);
  } catch (const platform::Error& error) {
    fail(error.what());
  }
}

EnvVarGuard::~EnvVarGuard() {
  if (restored_) {
    return;
  }
  try {
    put_back(former_value_);
  } catch (...) {
    // Only reached while the case is already failing; its first message is the one to keep.
  }
}

void EnvVarGuard::restore() {
  restored_ = true;
  try {
    put_back(former_value_);
  } catch (const platform::Error& error) {
    fail(error.what());
  }
  former_value_.reset();
}

IsolatedHome::IsolatedHome()
    : uncaught_at_start_(std::uncaught_exceptions()),
      dir_(create_home_directory()),
      vtl_home_(dir_.path()) {}

IsolatedHome::~IsolatedHome() {
  platform::CaseContext* context = platform::CaseContext::current();
  if (dir_.path().empty() || context == nullptr || !context->keep_home() ||
      std::uncaught_exceptions() <= uncaught_at_start_) {
    return;
  }
  try {
    context->set_kept_home(dir_.path());
  } catch (...) {
    // Unrecorded, a kept home would be lost on disk; it is removed as usual instead.
    return;
  }
  dir_.keep();
}

void IsolatedHome::release() {
  vtl_home_.restore();
  try {
    dir_.remove();
  } catch (const platform::Error& error) {
    // A home that stays on disk must not pass unnoticed.
    fail_unexpected(error);
  }
}

}  // namespace suite
