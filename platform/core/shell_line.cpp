#include "platform/core/shell_line.hpp"

#include <algorithm>
#include <cstdio>

namespace platform {
namespace {

// `value` quoted, or the expression that stands for it.
std::string word(std::string_view value, std::span<const ShellSubstitution> substitutions) {
  for (const ShellSubstitution& substitution : substitutions) {
    if (value == substitution.value) {
      return substitution.expression;
    }
  }
  return shell_quote(value);
}

std::string name_word(std::string_view name) {
  return plain_name(name) ? std::string(name) : shell_quote(name);
}

}  // namespace

// run_captured starts "yurn" from the working directory, as "./yurn" does.
std::string explicit_program_path(const std::string& program) {
  if (program.starts_with('/') || program.starts_with("./") || program.starts_with("../")) {
    return program;
  }
  return "./" + program;
}

bool plain_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) {
    return false;
  }
  for (const char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') {
      return false;
    }
  }
  return true;
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string printf_format_word(std::string_view bytes) {
  std::string format = "'";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // A format that starts with '-' would be read as printf's option.
    const bool first = format.size() == 1;
    if (c == '%') {
      format += "%%";
    } else if (c == '\\') {
      format += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7f && c != '\'' && !(first && c == '-')) {
      format += c;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned>(byte));
      format += escape;
    }
  }
  format += '\'';
  return format;
}

std::string posix_shell_line(const Command& command, std::string_view directory,
                             std::span<const ShellSubstitution> substitutions,
                             std::string_view new_session) {
  std::string line;
  if (!directory.empty()) {
    line += "cd ";
    line += shell_quote(directory);
    line += " && ";
  }
  if (command.stdin_payload) {
    line += "printf ";
    line += printf_format_word(*command.stdin_payload);
    line += " | ";
  }
  // env takes every leading word with a '=' as an assignment and a leading '-' as an option:
  // after "--" a variable whose name starts with '-' is still set, and a program whose path
  // holds a '=' is started through nice, which changes nothing by 0 and, unlike a shell, passes
  // on every variable.
  line += "env";
  for (const EnvChange& change : command.env) {
    if (!change.value) {
      line += " -u ";
      line += name_word(change.name);
    }
  }
  const bool option_like_name = std::any_of(
      command.env.begin(), command.env.end(),
      [](const EnvChange& change) { return change.value && change.name.starts_with('-'); });
  if (option_like_name) {
    line += " --";
  }
  for (const EnvChange& change : command.env) {
    if (change.value) {
      line += ' ';
      line += plain_name(change.name) ? change.name + "=" : shell_quote(change.name + "=");
      line += word(*change.value, substitutions);
    }
  }
  const std::string program = explicit_program_path(command.program);
  if (!new_session.empty()) {
    line += ' ';
    line += shell_quote(new_session);
    // After printf in a pipeline, env leads no process group, so setsid makes the session in
    // place. Alone, under a shell with job control it would lead one, and setsid then forks:
    // -w waits for the program and gives back its status (busybox's setsid lacks -w, which
    // only this form needs).
    if (!command.stdin_payload) {
      line += " -w";
    }
  } else if (program.find('=') != std::string::npos) {
    line += " nice -n 0";
  }
  line += ' ';
  line += word(program, substitutions);
  for (const std::string& arg : command.args) {
    line += ' ';
    line += word(arg, substitutions);
  }
  if (!command.stdin_payload) {
    // run_captured gives a child without a payload end of input at once.
    line += " </dev/null";
  }
  return line;
}

void pin_for_shell_line(Command& command, std::span<const std::string> inherited,
                        std::span<const std::string_view> shell_variables) {
  std::vector<EnvChange> pinned;
  auto changed = [&command, &pinned](std::string_view name) {
    auto same = [name](const EnvChange& change) { return change.name == name; };
    return std::any_of(command.env.begin(), command.env.end(), same) ||
           std::any_of(pinned.begin(), pinned.end(), same);
  };
  for (const std::string& entry : inherited) {
    const std::size_t equals = entry.find('=');
    const std::string_view name = std::string_view(entry).substr(0, equals);
    const bool assigned_by_line =
        std::find(shell_variables.begin(), shell_variables.end(), name) != shell_variables.end();
    if (name.empty() || equals == std::string::npos || (plain_name(name) && !assigned_by_line) ||
        changed(name)) {
      continue;
    }
    pinned.push_back(EnvChange{std::string(name), entry.substr(equals + 1)});
  }
  for (const std::string_view name : shell_variables) {
    if (!changed(name)) {
      pinned.push_back(EnvChange{std::string(name), std::nullopt});
    }
  }
  command.env.insert(command.env.begin(), pinned.begin(), pinned.end());
}

}  // namespace platform
