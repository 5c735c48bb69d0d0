#include "support/isolated_home.hpp"

#include "platform/environment.hpp"
#include "platform/error.hpp"
#include "support/fail.hpp"

namespace suite {
namespace {

constexpr const char* kVtlHome = "VTL_HOME";

platform::TempDir create_home_directory() {
  try {
    return platform::TempDir::create();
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

IsolatedHome::IsolatedHome() : dir_(create_home_directory()), vtl_home_(dir_.path()) {}

void IsolatedHome::release() {
  vtl_home_.restore();
  dir_ = platform::TempDir();
}

}  // namespace suite
