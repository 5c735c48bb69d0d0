/*
 * Tracks which case context is current on each thread, gathers in that context what a run left
 * behind, and words the findings as text. A Scope installs the context for its lifetime, and
 * current() hands it to code deeper in the call chain on the same thread. The note_ methods that
 * copy strings catch whatever the copying throws, since they are noexcept and an escaping
 * exception would end the process. The text functions at the end use no context: they take the
 * gathered records and escape and shorten the commands and paths in them.
 */
#include "platform/runner/case_context.hpp"

#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

// The context of the case this thread runs; set only by CaseContext::Scope.
thread_local CaseContext* t_current = nullptr;

}  // namespace

// The initializer saves the former pointer before the body overwrites it, so scopes can nest. As
// the pointer is thread-local, a Scope must be destroyed on the thread that made it, in reverse
// order of creation.
CaseContext::Scope::Scope(CaseContext* context) noexcept : previous_(t_current) {
  t_current = context;
}

CaseContext::Scope::~Scope() {
  t_current = previous_;
}

// Null on a thread without a Scope: a thread started by the case does not inherit the pointer.
CaseContext* CaseContext::current() noexcept {
  return t_current;
}

CaseContext::Waiting::Waiting(CaseContext* context) noexcept
    : control_(context != nullptr ? context->control_ : nullptr),
      activity_(context != nullptr ? context->activity_ : nullptr) {
  if (activity_ != nullptr) {
    activity_->waiting_began();
  }
}

CaseContext::Waiting::~Waiting() {
  static_cast<void>(finish());
}

bool CaseContext::Waiting::finish() noexcept {
  if (activity_ == nullptr) {
    return control_ == nullptr || !control_->interrupted();
  }
  // Clearing activity_ first means waiting_ended() is called once, though the destructor calls
  // finish() again. A later call answers from control_ instead.
  return std::exchange(activity_, nullptr)->waiting_ended();
}

void CaseContext::note_output_held() noexcept {
  if (activity_ != nullptr) {
    activity_->output_held_after_exit();
  }
}

void CaseContext::note_left_behind(std::string_view path, std::string_view reason) noexcept {
  if (left_something_) {
    return;
  }
  // Set before anything allocates, so the fact survives even when no text can be stored. Only the
  // first note is kept.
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

void CaseContext::note_left_running(const LeftRunning& ended) noexcept {
  left_running_.count += ended.count;
  left_running_.uncounted = left_running_.uncounted || ended.uncounted;
  try {
    for (const std::string& command : ended.commands) {
      // Lets one command more than kShownCommands in: left_running_text takes the surplus one as
      // its sign to append "; ...".
      if (left_running_.commands.size() > kShownCommands) {
        break;
      }
      left_running_.commands.push_back(command);
    }
  } catch (...) {
    // The count still says what happened.
  }
}

void CaseContext::note_outside_home(const OutsideHome& reached) noexcept {
  try {
    outside_home_.merge(reached);
  } catch (...) {
    // Out of memory: the report still says that something more was reached.
    outside_home_.more += 1;
  }
}

namespace {

// `bytes` with those outside printable ASCII, and backslashes, escaped (\xHH), cut after `most`.
std::string escaped(std::string_view bytes, std::size_t most) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t at = 0; at < bytes.size() && at < most; ++at) {
    // Unsigned, because a negative char would index before the start of kHex. A newline (0x0a)
    // becomes \x0a, from the digits at 0 and 10.
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte < 0x20 || byte >= 0x7f || byte == '\\') {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xf];
    } else {
      text += bytes[at];
    }
  }
  // The limit counts input bytes, so the text can reach four times `most` plus the three dots.
  if (bytes.size() > most) {
    text += "...";
  }
  return text;
}

}  // namespace

std::string shown_command(std::string_view command) {
  return escaped(command, kShownCommandBytes);
}

std::string shown_path(std::string_view path) {
  return escaped(path, kShownPathBytes);
}

std::string outside_access_text(const OutsideAccess& access) {
  std::string text = access_kinds_text(access.kinds);
  text += ' ';
  text += shown_path(access.path);
  // Compares the full paths, so two that differ only past the cut are both shown.
  if (!access.resolved.empty() && access.resolved != access.path) {
    text += " -> ";
    text += shown_path(access.resolved);
  }
  text += " (pid ";
  text += std::to_string(access.pid);
  if (!access.process.empty()) {
    text += ' ';
    text += shown_path(access.process);
  }
  text += ')';
  return text;
}

std::vector<std::string> outside_home_lines(const OutsideHome& reached) {
  std::vector<std::string> lines;
  for (const OutsideAccess& access : reached.accesses) {
    lines.push_back(outside_access_text(access));
  }
  if (reached.more != 0) {
    lines.push_back("... and " + std::to_string(reached.more) + " more");
  }
  for (const std::string& unseen : reached.not_watched) {
    lines.push_back("not watched: " + shown_path(unseen));
  }
  return lines;
}

std::string left_running_text(const LeftRunning& ended) {
  if (!ended.any()) {
    return {};
  }
  std::string text = "ended ";
  if (ended.count == 0) {
    text +=
        "the processes that the tool left running in its process group (how many is not "
        "known on this system)";
  } else {
    text += std::to_string(ended.count);
    text += ended.count == 1 ? " process" : " processes";
    text += " that the tool left running";
    // With count 2, uncounted set and commands a and b, both within the limit: "ended 2 processes
    // that the tool left running, and more in its process group: a; b".
    if (ended.uncounted) {
      text += ", and more in its process group";
    }
  }
  for (std::size_t i = 0; i < ended.commands.size() && i < kShownCommands; ++i) {
    text += i == 0 ? ": " : "; ";
    text += shown_command(ended.commands[i]);
  }
  if (ended.commands.size() > kShownCommands) {
    text += "; ...";
  }
  return text;
}

}  // namespace platform
