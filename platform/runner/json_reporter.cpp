/*
 * Turns the calls of a test run into JSON objects, one to a line, on a single output stream. Each
 * Reporter callback builds its event as a JsonValue object and hands it to one of two private
 * writers: emit_line for a complete object, or emit_line_with_message when a text that may be long
 * goes in as the last member. Private helpers add the optional members that finished and
 * interrupted cases share. No state is kept between events except the output itself, so calls are
 * written in the order they arrive and nothing here checks that order.
 */
#include "platform/runner/json_reporter.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/json_writer.hpp"
#include "platform/core/utf8.hpp"
#include "platform/runner/case_context.hpp"
#include "platform/runner/report_lines.hpp"
#include "platform/runner/report_output.hpp"

namespace platform {
namespace {

class JsonReporter final : public Reporter {
 public:
  explicit JsonReporter(std::FILE* out) : out_(out) {}

  StreamError write_error() const noexcept override { return out_.error(); }

  // The members are the same for each case: one without an ignore message gets an empty
  // "ignore_message" rather than none, so a reader needs no test for the key.
  void list_case(const CaseDescriptor& descriptor) override {
    JsonValue event = JsonValue::object();
    event.insert("type", "test")
        .insert("event", "discovered")
        .insert("name", descriptor.name)
        .insert("kind", to_string(descriptor.kind))
        .insert("ignored", descriptor.ignored)
        .insert("ignore_message", descriptor.ignore_message.value_or(std::string_view()))
        .insert("source_path", descriptor.source_file)
        .insert("start_line", descriptor.start_line)
        .insert("start_col", descriptor.start_column)
        .insert("end_line", descriptor.end_line)
        .insert("end_col", descriptor.end_column);
    emit_line(event);
  }

  // Shares the event name "discovered" with list_case; a reader tells the total from a single case
  // by "type", which is "suite" here and "test" there.
  void list_finished(std::size_t count) override {
    JsonValue event = JsonValue::object();
    event.insert("type", "suite").insert("event", "discovered").insert("test_count", count);
    emit_line(event);
  }

  void suite_started(std::size_t case_count) override {
    JsonValue event = JsonValue::object();
    event.insert("type", "suite").insert("event", "started").insert("test_count", case_count);
    emit_line(event);
  }

  void case_started(std::string_view name) override { emit_case_event("started", name); }

  // The verdict picks the "event" value and which writer ends the line. What was left running or
  // reached outside the home is added before the switch, so a passed or ignored case reports it
  // too, while the rerun notes go only with a failure.
  void case_finished(std::size_t, std::string_view name, const CaseResult& result) override {
    JsonValue event = JsonValue::object();
    event.insert("type", "test").insert("name", name);
    insert_left_running(event, result);
    insert_outside_home(event, result);
    switch (result.verdict) {
      case CaseResult::kPassed:
        event.insert("event", "ok");
        break;
      case CaseResult::kFailed:
        event.insert("event", "failed");
        insert_notes(event, result);
        emit_line_with_message(event, result.message);
        // The line is already written, so leaving the switch with break would emit the same event
        // a second time.
        return;
      case CaseResult::kIgnored:
        event.insert("event", "ignored");
        // An ignored case without a message has no "message" member, whereas a failed case has one
        // even when the text is empty.
        if (!result.message.empty()) {
          emit_line_with_message(event, result.message);
          return;
        }
        break;
    }
    emit_line(event);
  }

  void suite_finished(const RunSummary& summary) override {
    JsonValue event = JsonValue::object();
    // Failures alone decide the event: 0 passed, 0 failed and 3 ignored still gives "ok", and a
    // single failure gives "failed".
    event.insert("type", "suite")
        .insert("event", summary.failed == 0 ? "ok" : "failed")
        .insert("passed", summary.passed)
        .insert("failed", summary.failed)
        .insert("ignored", summary.ignored)
        .insert("filtered_out", summary.filtered_out)
        .insert("exec_time", seconds_text(summary.elapsed_seconds));
    emit_line(event);
  }

  void case_slow(std::string_view name, bool output_held) override {
    JsonValue event = JsonValue::object();
    event.insert("type", "test").insert("event", "slow").insert("name", name);
    // The member appears only when true; its absence means false.
    if (output_held) {
      event.insert("output_held", true);
    }
    emit_line(event);
  }

  // Carries the same optional members as a failed case, but result.message and result.verdict are
  // not used.
  void case_interrupted(std::size_t, std::string_view name, const CaseResult& result) override {
    JsonValue event = JsonValue::object();
    event.insert("type", "test").insert("event", "interrupted").insert("name", name);
    insert_left_running(event, result);
    insert_outside_home(event, result);
    insert_notes(event, result);
    emit_line(event);
  }

  void run_interrupted(std::string_view interrupt_name, std::span<const std::string_view> running,
                       double) override {
    // With no case running the array stays empty, and "running" is still written.
    JsonValue names = JsonValue::array();
    for (const std::string_view name : running) {
      names.push_back(name);
    }
    JsonValue event = JsonValue::object();
    event.insert("type", "suite")
        .insert("event", "interrupted")
        .insert("signal", interrupt_name)
        .insert("running", std::move(names));
    emit_line(event);
  }

  void run_failed(std::string_view message) override {
    JsonValue event = JsonValue::object();
    event.insert("type", "suite").insert("event", "error");
    emit_line_with_message(event, message);
  }

 private:
  // What a case left for a rerun by hand, as members of its event.
  static void insert_notes(JsonValue& event, const CaseResult& result) {
    // Each note is left out when empty, so the presence of a key means there is something to show.
    if (!result.rerun.empty()) {
      event.insert("rerun", result.rerun);
    }
    if (!result.kept_home.empty()) {
      event.insert("kept_home", result.kept_home);
    }
    if (!result.left_behind.empty()) {
      event.insert("left_behind", result.left_behind);
    }
  }

  // What the case's runs ended that its tool had left running: how many ("counted": false
  // where the system cannot count them) and the commands known.
  static void insert_left_running(JsonValue& event, const CaseResult& result) {
    if (!result.left_running.any()) {
      return;
    }
    JsonValue commands = JsonValue::array();
    for (const std::string& command : result.left_running.commands) {
      commands.push_back(shown_command(command));
    }
    JsonValue ended = JsonValue::object();
    // "counted" is the inverse of the stored flag; when it is false, "ended" must not be read as
    // an exact number.
    ended.insert("ended", result.left_running.count)
        .insert("counted", !result.left_running.uncounted)
        .insert("commands", std::move(commands));
    event.insert("left_running", std::move(ended));
  }

  // What the case's tool reached outside its home: each path as written and resolved, its kinds
  // by name, the first process that reached it; how many more were not kept; what was not
  // watched. Paths and names escaped as the human formats show them.
  static void insert_outside_home(JsonValue& event, const CaseResult& result) {
    const OutsideHome& reached = result.outside_home;
    if (!reached.any()) {
      return;
    }
    JsonValue accesses = JsonValue::array();
    for (const OutsideAccess& access : reached.accesses) {
      JsonValue kinds = JsonValue::array();
      // Walks the bits from the lowest up, naming one kind at a time. With kinds 5 it tries 1, 2
      // and 4, adds the names for 1 and 4, and stops at 8. The test against 0 matters when the top
      // bit is set: the shift then drops the bit and leaves 0, which is never greater than kinds,
      // so the loop would not end.
      for (unsigned kind = 1; kind != 0 && kind <= access.kinds; kind <<= 1) {
        if ((access.kinds & kind) != 0) {
          kinds.push_back(access_kinds_text(kind));
        }
      }
      JsonValue entry = JsonValue::object();
      // An access with no resolved path repeats the written one, so "resolved" is filled from
      // "path" instead of being left empty.
      entry.insert("path", shown_path(access.path))
          .insert("resolved", shown_path(access.resolved.empty() ? access.path : access.resolved))
          .insert("kinds", std::move(kinds))
          .insert("pid", access.pid)
          .insert("process", shown_path(access.process));
      accesses.push_back(std::move(entry));
    }
    JsonValue unwatched = JsonValue::array();
    for (const std::string& reason : reached.not_watched) {
      unwatched.push_back(shown_path(reason));
    }
    JsonValue field = JsonValue::object();
    field.insert("accesses", std::move(accesses))
        .insert("more", reached.more)
        .insert("not_watched", std::move(unwatched));
    event.insert("outside_home", std::move(field));
  }

  // The events of one case that carry nothing but its name.
  void emit_case_event(std::string_view kind, std::string_view name) {
    JsonValue event = JsonValue::object();
    event.insert("type", "test").insert("event", kind).insert("name", name);
    emit_line(event);
  }

  void emit_line(const JsonValue& event) {
    std::string line = event.dump();
    line += "\n";
    out_.emit(line);
  }

  // `event` with a last member "message", whose text is escaped and written a piece at a time.
  void emit_line_with_message(const JsonValue& event, std::string_view message) {
    // Pieces are cut from the unescaped message at a limit of 65536 bytes, which bounds the buffer
    // for a huge message; escaping can make the written text longer than the piece. A message of
    // 150000 ASCII bytes goes out as 65536, 65536 and 18928.
    constexpr std::size_t kPiece = std::size_t{64} << 10;
    std::string text = event.dump();
    text.pop_back();  // The closing brace: the message goes after the other members.
    text += R"(,"message":")";
    out_.write(text);
    while (!message.empty()) {
      // The loop ends only because each cut takes at least one byte, and a cut must not exceed
      // what remains. Cutting through utf8_cut rather than at a fixed offset keeps a multi-byte
      // character from being split between two separate escaping calls.
      const std::size_t cut = utf8_cut(message, kPiece);
      text.clear();
      append_json_string_content(text, message.substr(0, cut));
      out_.write(text);
      message.remove_prefix(cut);
    }
    // Closes the string, the object and the line, also when the message was empty and the loop
    // wrote nothing.
    out_.emit("\"}\n");
  }

  ReportOutput out_;
};

}  // namespace

std::unique_ptr<Reporter> make_json_reporter(std::FILE* out) {
  return std::make_unique<JsonReporter>(out);
}

}  // namespace platform
