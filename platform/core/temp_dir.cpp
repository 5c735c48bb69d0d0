#include "platform/core/temp_dir.hpp"

#include <cstddef>
#include <utility>

#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/random.hpp"

namespace platform {
namespace {

constexpr std::string_view kPrefix = ".tmp";
constexpr std::size_t kRandomLength = 6;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// 248 = 4 * 62: bytes from here up would make the first 8 characters more likely than the rest.
constexpr unsigned kRejectFrom = 256 / kAlphabet.size() * kAlphabet.size();

}  // namespace

std::string random_temp_name() {
  std::string name(kPrefix);
  unsigned char bytes[16];
  std::size_t used = sizeof bytes;
  while (name.size() < kPrefix.size() + kRandomLength) {
    if (used == sizeof bytes) {
      fill_random(bytes, sizeof bytes);
      used = 0;
    }
    const unsigned byte = bytes[used++];
    if (byte < kRejectFrom) {
      name += kAlphabet[byte % kAlphabet.size()];
    }
  }
  return name;
}

TempDir TempDir::create(LeftBehindSink* left_behind) {
  return create_in(temp_directory(), random_temp_name, left_behind);
}

TempDir TempDir::create_in(const std::string& base, const std::function<std::string()>& next_name,
                           LeftBehindSink* left_behind) {
  // The path must stay valid if the current directory changes before the removal.
  const std::string absolute_base =
      is_absolute_path(base) ? base : join_path(current_directory(), base);
  for (int attempt = 0; attempt < kMaxTempDirAttempts; ++attempt) {
    std::string path = join_path(absolute_base, next_name());
    try {
      // Private to this process's user: the directory serves as a home.
      create_directory(path, Access::kOwnerOnly);
      const std::optional<DirectoryIdentity> made = directory_identity(path);
      return TempDir(std::move(path), left_behind, made);
    } catch (const Error& error) {
      if (error.kind() != ErrorKind::kAlreadyExists && error.kind() != ErrorKind::kAddressInUse) {
        throw;
      }
    }
  }
  throw Error(ErrorKind::kAlreadyExists, "create temporary directory in", absolute_base,
              "too many temporary files exist");
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), left_behind_(other.left_behind_), made_(other.made_) {}

// A failure, which a destructor cannot throw, goes to the sink, so that whoever gave it (the
// case runner, for a case's home) can say what was left behind and why.
void TempDir::remove_or_note() noexcept {
  try {
    remove_tree_or_throw(path_, made_ ? &*made_ : nullptr);
  } catch (const Error& error) {
    if (left_behind_ != nullptr) {
      left_behind_->note_left_behind(path_, error.what());
    }
  } catch (...) {
    // Only building the error can throw (out of memory); the directory is left all the same.
    if (left_behind_ != nullptr) {
      left_behind_->note_left_behind(path_, "out of memory");
    }
  }
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) {
      remove_or_note();
    }
    path_ = std::exchange(other.path_, {});
    left_behind_ = other.left_behind_;
    made_ = other.made_;
  }
  return *this;
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    remove_or_note();
  }
}

void TempDir::remove() {
  if (!path_.empty()) {
    remove_tree_or_throw(std::exchange(path_, {}), made_ ? &*made_ : nullptr);
  }
}

}  // namespace platform
