/*
 * Builds the text of a script, one action per line, and turns a set of scripts into the
 * environment changes that carry them to a child process. Each builder method appends a finished
 * line to the same string, so actions stand in call order and calls can be chained. Words are
 * escaped before spaces join them, so a separator can't be confused with a byte of an argument.
 */
#include "fake_tool.hpp"

#include "suite_run.hpp"

#include <cstdio>
#include <utility>

namespace e2e {

namespace {

// `bytes` as one word of a script: every byte outside '!'..'~', and the backslash, as \xHH.
std::string escaped(std::string_view bytes) {
  std::string word;
  for (const char c : bytes) {
    // A plain char may be signed; without the cast, byte 0x80 could print as ffffff80.
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so one in the text can only begin an escape: the bytes "a b\"
    // become a\x20b\x5c.
    if (byte > ' ' && byte < 0x7f && c != '\\') {
      word += c;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(byte));
      word += escape;
    }
  }
  return word;
}

}  // namespace

FakeScript& FakeScript::line(std::initializer_list<std::string_view> words) {
  std::string separator;
  for (const std::string_view word : words) {
    text_ += std::exchange(separator, " ") + escaped(word);
  }
  text_ += '\n';
  return *this;
}

FakeScript& FakeScript::nested(std::string_view verb,
                               std::initializer_list<std::string_view> words) {
  text_ += escaped(verb);
  for (const std::string_view word : words) {
    text_ += ' ';
    text_ += escaped(word);
  }
  text_ += '\n';
  return *this;
}

FakeScript& FakeScript::fill_out(std::size_t count, std::string_view bytes) {
  // The number's temporary string lives until the call returns, and by then its bytes are in the
  // script.
  return line({"fill", "out", std::to_string(count), bytes});
}

FakeScript& FakeScript::fill_err(std::size_t count, std::string_view bytes) {
  return line({"fill", "err", std::to_string(count), bytes});
}

FakeScript& FakeScript::record(const std::string& path, const std::vector<std::string>& names) {
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + string.
  text_ += "record ";
  text_ += escaped(path);
  for (const std::string& name : names) {
    text_ += ' ';
    text_ += escaped(name);
  }
  text_ += '\n';
  return *this;
}

std::vector<platform::EnvChange> FakeTool::env() const {
  const std::pair<const char*, const std::optional<FakeScript>*> scripts[] = {
      {"APICK_FAKE_EACH", &each},     {"APICK_FAKE_STARTUP", &startup},
      {"APICK_FAKE_ORLUME", &orlume}, {"APICK_FAKE_HANDOFF", &handoff},
      {"APICK_FAKE_CLEAR", &clear},
  };
  std::vector<platform::EnvChange> changes;
  for (const auto& [name, script] : scripts) {
    // An empty script still sets its variable; a missing one removes it, so a value inherited from
    // the test's own environment can't take its place.
    changes.push_back(
        {name, *script ? std::optional<std::string>((*script)->text()) : std::nullopt});
  }
  return changes;
}

std::vector<platform::EnvChange> fake_env(const FakeTool& tool,
                                          std::vector<platform::EnvChange> more) {
  std::vector<platform::EnvChange> changes = tool.env();
  changes.push_back({"BUILD_EXE_yurn", kFakeYurn});
  changes.push_back({"BUILD_TARGET_RUNNER", std::nullopt});
  return with_changes(std::move(changes), std::move(more));
}

}  // namespace e2e
