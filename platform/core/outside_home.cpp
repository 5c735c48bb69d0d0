#include "platform/core/outside_home.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/core/environment.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/outside_home_steps.hpp"

namespace platform {
namespace {

constexpr std::array<std::string_view, 9> kKindNames = {
    "read", "write", "create", "truncate", "rename", "remove", "link", "mode", "times",
};

// Whether `path` is `folder` or lies beneath it: only whole components count, so "/home/al" is
// not under "/home/a".
bool under(std::string_view path, std::string_view folder) noexcept {
  if (folder.empty() || !path.starts_with(folder)) {
    return false;
  }
  return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

void add_once(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) {
    list.push_back(std::move(value));
  }
}

}  // namespace

std::string access_kinds_text(unsigned kinds) {
  std::string text;
  for (std::size_t bit = 0; bit < kKindNames.size(); ++bit) {
    if ((kinds & (1u << bit)) != 0) {
      if (!text.empty()) {
        text += ", ";
      }
      text += kKindNames[bit];
    }
  }
  return text;
}

bool outside_home_listed(const OutsideHomeRules& rules, std::string_view path, unsigned kinds) {
  if (kinds == 0 || under(path, rules.home)) {
    return false;
  }
  for (const std::string& folder : rules.never_listed) {
    if (under(path, folder)) {
      return false;
    }
  }
  if ((kinds & ~static_cast<unsigned>(kAccessRead)) != 0) {
    return true;
  }
  return std::any_of(rules.real_homes.begin(), rules.real_homes.end(),
                     [path](const std::string& folder) { return under(path, folder); });
}

OutsideHomeRules outside_home_rules(std::string_view home) {
  const std::string resolved_home = outside_home_steps::resolved_path(std::string(home));
  OutsideHomeRules rules = outside_home_shared_rules();
  rules.home = resolved_home;
  return rules;
}

// The environment is read here, once per run, or per case where that failed, where the caller
// holds what guards it.
OutsideHomeRules outside_home_shared_rules() {
  using outside_home_steps::resolved_path;
  OutsideHomeRules rules;
  std::vector<std::string> system_folders;
  for (const char* folder : {"/dev", "/proc", "/sys"}) {
    system_folders.push_back(resolved_path(folder));
  }
  // A home of "/" (a user without one: a container's, a service's) or in /dev, /proc or /sys
  // holds no user's files: every read, the loader's included, would be one of it.
  auto add_real_home = [&rules, &system_folders](const std::optional<std::string>& folder) {
    if (!folder || folder->empty()) {
      return;
    }
    std::string real = resolved_path(*folder);
    if (real == "/" ||
        std::any_of(system_folders.begin(), system_folders.end(),
                    [&real](const std::string& system) { return under(real, system); })) {
      return;
    }
    add_once(rules.real_homes, std::move(real));
  };
  add_real_home(get_env_exact("HOME"));
  add_real_home(outside_home_steps::password_database_home());
  for (const char* name :
       {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    add_real_home(get_env_exact(name));
  }
  add_once(rules.never_listed, resolved_path(temp_directory()));
  for (std::string& folder : system_folders) {
    add_once(rules.never_listed, std::move(folder));
  }
  return rules;
}

OutsideHomeRules outside_home_rules(const OutsideHomeRules& shared, std::string_view home) {
  OutsideHomeRules rules = shared;
  rules.home = outside_home_steps::resolved_path(std::string(home));
  return rules;
}

std::optional<std::string> outside_home_rules_unusable(const OutsideHomeRules& shared) {
  for (const std::string& real : shared.real_homes) {
    for (const std::string& folder : shared.never_listed) {
      if (under(real, folder)) {
        return "the real home " + real + " lies in " + folder +
               ", whose paths are never listed, so what a tool reads there could not be; give "
               "the suite a real home and a temporary folder (TMPDIR) apart";
      }
    }
  }
  return std::nullopt;
}

void OutsideHome::add(OutsideAccess access) {
  const auto same = std::find_if(accesses.begin(), accesses.end(), [&access](const auto& known) {
    return known.resolved == access.resolved;
  });
  if (same != accesses.end()) {
    same->kinds |= access.kinds;
    return;
  }
  if (accesses.size() < kShownOutsideAccesses) {
    accesses.push_back(std::move(access));
    return;
  }
  if (counted_beyond.insert(std::move(access.resolved)).second) {
    ++more;
  }
}

void OutsideHome::merge(const OutsideHome& other) {
  for (const OutsideAccess& access : other.accesses) {
    add(access);
  }
  // What `other` only counted stays counted: its kinds and process were not kept.
  for (const std::string& resolved : other.counted_beyond) {
    const bool listed =
        std::any_of(accesses.begin(), accesses.end(),
                    [&resolved](const auto& known) { return known.resolved == resolved; });
    if (!listed && counted_beyond.insert(resolved).second) {
      ++more;
    }
  }
  // A run that counted paths without keeping them (none of ours) still adds to the count.
  if (other.more > other.counted_beyond.size()) {
    more += other.more - other.counted_beyond.size();
  }
  for (const std::string& reason : other.not_watched) {
    add_once(not_watched, reason);
  }
}

}  // namespace platform
