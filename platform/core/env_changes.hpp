#pragma once

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One change to the child's environment: set to a value, or removed (nullopt).
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

// `base` ("NAME=VALUE" entries) with `changes` applied in order: a set replaces or adds the entry,
// a removal drops it; names match as same_env_name says (on Windows, whatever their case).
// Other entries keep their order.
std::vector<std::string> apply_env_changes(std::vector<std::string> base,
                                           const std::vector<EnvChange>& changes);

namespace detail {

// The rules of apply_env_changes over entries in the text form a system holds them in (UTF-16 on
// Windows), for a backend that must not pass them through UTF-8: `changes` (each with a `name`
// and an optional `value` of that form) applied in order to `entries`, whose names `name_of`
// reads and `same` matches.
template <class Text, class Changes, class NameOf, class SameName>
std::vector<Text> apply_env_rules(std::vector<Text> entries, const Changes& changes, NameOf name_of,
                                  SameName same) {
  using Char = typename Text::value_type;
  for (const auto& change : changes) {
    auto same_name = [&](const Text& entry) { return same(name_of(entry), change.name); };
    auto first = std::find_if(entries.begin(), entries.end(), same_name);
    if (change.value && first != entries.end()) {
      // The first entry keeps its place; duplicates after it would let the child see a stale
      // value, depending on which one its lookup finds first.
      *first = change.name + Char('=') + *change.value;
      entries.erase(std::remove_if(std::next(first), entries.end(), same_name), entries.end());
    } else if (change.value) {
      entries.push_back(change.name + Char('=') + *change.value);
    } else {
      entries.erase(std::remove_if(first, entries.end(), same_name), entries.end());
    }
  }
  return entries;
}

}  // namespace detail

}  // namespace platform
