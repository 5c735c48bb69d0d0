#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/child_process.hpp"

namespace e2e {

// The fake tool (selftest/tools/fake_yurn.cpp), which plays yurn as its scripts tell it.
inline const std::string kFakeYurn = APICK_FAKE_YURN;

// One script for the fake tool, built action by action; each action is described in
// fake_yurn.cpp. Any bytes may be given: they are escaped for the trip through the environment.
class FakeScript {
 public:
  // The contract-keeping answer to the event.
  FakeScript& answer() { return line({"answer"}); }
  FakeScript& out(std::string_view bytes) { return line({"out", bytes}); }
  FakeScript& err(std::string_view bytes) { return line({"err", bytes}); }
  // `bytes` written `count` times to standard output, or to standard error.
  FakeScript& fill_out(std::size_t count, std::string_view bytes);
  FakeScript& fill_err(std::size_t count, std::string_view bytes);
  FakeScript& exit(int code) { return line({"exit", std::to_string(code)}); }
  FakeScript& sleep(std::chrono::milliseconds time) {
    return line({"sleep", std::to_string(time.count())});
  }
  // Sleeps until ended, 600 s at most.
  FakeScript& hang() { return line({"hang"}); }
  // Waits until `path` exists, 60 s at most.
  FakeScript& wait_for(const std::string& path) { return line({"wait-for", path}); }
  FakeScript& append(const std::string& path, std::string_view bytes) {
    return line({"append", path, bytes});
  }
  // Appends "PID PARENT-PID VTL_HOME\n" to `path`.
  FakeScript& report(const std::string& path) { return line({"report", path}); }
  // Writes to `path` what the run was handed, with the variables `names`.
  FakeScript& record(const std::string& path, const std::vector<std::string>& names);
  // Fails the case unless its home is alone in the temporary folder now and `time` later.
  FakeScript& lone_home(std::chrono::milliseconds time) {
    return line({"lone-home", std::to_string(time.count())});
  }
  // A chain of `depth` folders in the home.
  FakeScript& tree(int depth) { return line({"tree", std::to_string(depth)}); }
  // Ends by an access violation.
  FakeScript& crash() { return line({"crash"}); }
  // Opens `path` for reading and reads it, if it is there.
  FakeScript& read(const std::string& path) { return line({"read", path}); }
  // The same with the path that the variable `name` holds, followed by `rest`.
  FakeScript& read_env(std::string_view name, std::string_view rest) {
    return line({"read-env", name, rest});
  }
#ifndef _WIN32
  // Sleeps until killed, noting each SIGTERM in `path`.
  FakeScript& shrug_term(const std::string& path) {
    return line({"shrug-term", path});
  }
  // Leaves a process holding the outputs that notes SIGTERM and its cleanup in `path`.
  FakeScript& helper(const std::string& path) {
    return line({"helper", path});
  }
  // Leaves a process behind (`how`: group, session or double) that appends its pid to `path`.
  FakeScript& leave(std::string_view how, const std::string& path) {
    return line({"leave", how, path});
  }
  // Notes in `path` whether SIGXFSZ was ignored when the tool started.
  FakeScript& note_xfsz(const std::string& path) {
    return line({"note-xfsz", path});
  }
  // Appends the descriptors open in the tool to `path`, as "0 1 2\n".
  FakeScript& open_fds(const std::string& path) {
    return line({"open-fds", path});
  }
  // Leaves folders closed to their owner in the home (0555 and 0000), with files in them.
  FakeScript& read_only() {
    return line({"read-only"});
  }
  // Opens `rest` under the home that the password database gives the tool's user for writing,
  // creating it, as a tool that finds the real home that way does (nothing is made when a folder
  // on the way is missing).
  FakeScript& user_home_write(std::string_view rest) {
    return line({"user-home-write", rest});
  }
  // Makes the home the working folder.
  FakeScript& cd_home() {
    return line({"cd-home"});
  }
  // Makes the symbolic link `link` to `target`.
  FakeScript& symlink(std::string_view target, std::string_view link) {
    return line({"symlink", target, link});
  }
  // Reaches `path` in the way `way` that a hostile tool would use to pass unseen (Linux; see
  // fake_yurn's list).
  FakeScript& reach(std::string_view way, std::string_view path) {
    return line({"reach", way, path});
  }
  // Runs the action `words` on a second thread, and waits for it.
  FakeScript& in_thread(std::initializer_list<std::string_view> words) {
    return nested("in-thread", words);
  }
  // Runs the action `words` in a grandchild in a session of its own (forked, setsid, forked
  // again), and waits until it has.
  FakeScript& in_grandchild(std::initializer_list<std::string_view> words) {
    return nested("in-grandchild", words);
  }
#endif
#ifdef _WIN32
  // Starts a console program that writes `bytes` to the standard output it finds, as a shim that
  // hands it no handles does, and waits for it.
  FakeScript& console_child(std::string_view bytes) {
    return line({"console-child", bytes});
  }
#endif
#ifdef __linux__
  // Appends the parent's open descriptors and threads to `path`.
  FakeScript& count_parent(const std::string& path) {
    return line({"count-parent", path});
  }
  // Binds `folder` onto a new folder `name` in the home, or onto the home for "." (needs root).
  FakeScript& bind(const std::string& folder, const std::string& name) {
    return line({"bind", folder, name});
  }
#endif

  // The script as the fake tool reads it.
  const std::string& text() const noexcept {
    return text_;
  }

 private:
  FakeScript& line(std::initializer_list<std::string_view> words);
  // `verb`, then `words`, as one line.
  FakeScript& nested(std::string_view verb, std::initializer_list<std::string_view> words);

  std::string text_;
};

// What the fake tool does: `each` for every event first, then the event's own script. An event
// without a script gets the contract-keeping answer; an empty script does nothing.
struct FakeTool {
  std::optional<FakeScript> each = std::nullopt;
  std::optional<FakeScript> startup = std::nullopt;
  std::optional<FakeScript> orlume = std::nullopt;
  std::optional<FakeScript> handoff = std::nullopt;
  std::optional<FakeScript> clear = std::nullopt;

  // The environment changes that hand these scripts to the fake tool: every script variable is
  // set or removed.
  std::vector<platform::EnvChange> env() const;
};

// The variables that hand the fake its scripts, set as `tool` asks, with BUILD_EXE_yurn naming
// the fake and BUILD_TARGET_RUNNER removed; then `more`, each replacing a change of its name.
std::vector<platform::EnvChange> fake_env(const FakeTool& tool,
                                          std::vector<platform::EnvChange> more = {});

}  // namespace e2e
