#include "platform/core/powershell_line.hpp"

#include <cstddef>
#include <cstdint>

#include "platform/core/utf8.hpp"
#include "platform/core/windows_command_line.hpp"

namespace platform {
namespace {

// The UTF-8 forms of U+2018 to U+201B: E2 80 98 to E2 80 9B.
bool typographic_single_quote(std::string_view text, std::size_t at) {
  return at + 2 < text.size() && text[at] == '\xE2' && text[at + 1] == '\x80' &&
         static_cast<unsigned char>(text[at + 2]) >= 0x98 &&
         static_cast<unsigned char>(text[at + 2]) <= 0x9B;
}

std::string value_expression(std::string_view value,
                             std::span<const ShellSubstitution> substitutions) {
  for (const ShellSubstitution& substitution : substitutions) {
    if (value == substitution.value) {
      return substitution.expression;
    }
  }
  return powershell_quote(value);
}

// Whether `bytes` can stand in a string literal on one line and come back as the same bytes
// from .NET's UTF-8 encoder: well-formed UTF-8 without control characters.
bool plain_text(std::string_view bytes) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return false;
    }
  }
  return is_valid_utf8(bytes);
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const std::uint32_t group = (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 16) |
                                (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 8) |
                                std::uint32_t{static_cast<unsigned char>(bytes[at + 2])};
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += kDigits[(group >> 6) & 63];
    out += kDigits[group & 63];
  }
  const std::size_t rest = bytes.size() - at;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{static_cast<unsigned char>(bytes[at])} << 16;
    if (rest == 2) {
      group |= std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 8;
    }
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += rest == 2 ? kDigits[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A relative program as a path from the current folder: Start-Process looks a bare name up on
// PATH, where run_captured starts it from the working folder.
std::string explicit_path(const std::string& program) {
  const bool rooted = program.starts_with('\\') || program.starts_with('/') ||
                      (program.size() >= 2 && program[1] == ':');
  const bool from_here = program.starts_with(".\\") || program.starts_with("./") ||
                         program.starts_with("..\\") || program.starts_with("../");
  return rooted || from_here ? program : ".\\" + program;
}

// `path` with each of PowerShell's wildcard characters (and its escape character) escaped by a
// backtick, for the parameters that resolve their path as a pattern and have no literal form
// (Start-Process's -WorkingDirectory and -RedirectStandardInput): as a pattern, "C:\b[1]" names
// "C:\b1", or nothing, and the escaped form names the folder itself.
std::string wildcard_escaped(std::string_view path) {
  std::string escaped;
  for (const char c : path) {
    if (c == '[' || c == ']' || c == '*' || c == '?' || c == '`') {
      escaped += '`';
    }
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string powershell_quote(std::string_view text) {
  std::string quoted = "'";
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\'') {
      quoted += "''";
    } else if (typographic_single_quote(text, at)) {
      quoted.append(text.substr(at, 3));
      quoted.append(text.substr(at, 3));
      at += 2;
    } else {
      quoted += text[at];
    }
  }
  quoted += '\'';
  return quoted;
}

std::string powershell_line(const Command& command, std::string_view directory,
                            std::span<const ShellSubstitution> substitutions) {
  // Windows PowerShell has no "&&"; a terminating error ends the rest of the line instead.
  std::string line =
      "Set-Location -LiteralPath " + powershell_quote(directory) + " -ErrorAction Stop; ";
  for (const EnvChange& change : command.env) {
    const bool removal = !change.value || change.value->empty();
    if (plain_name(change.name)) {
      if (removal) {
        line += "Remove-Item Env:" + change.name + " -ErrorAction Ignore; ";
      } else {
        line +=
            "$env:" + change.name + " = " + value_expression(*change.value, substitutions) + "; ";
      }
    } else {
      // Any name at all, without the provider's wildcards or the parser's rules for ${...}.
      line += "[Environment]::SetEnvironmentVariable(" + powershell_quote(change.name) + ", " +
              (removal ? std::string("$null") : value_expression(*change.value, substitutions)) +
              "); ";
    }
  }
  // A new temporary file is empty, which is the input of a command without a payload: run_captured
  // gives it end of input at once.
  line += "$in = New-TemporaryFile; ";
  if (command.stdin_payload && !command.stdin_payload->empty()) {
    const std::string_view payload = *command.stdin_payload;
    // WriteAllText writes UTF-8 without a byte order mark: the payload's own bytes.
    if (plain_text(payload)) {
      line += "[IO.File]::WriteAllText($in.FullName, " + powershell_quote(payload) + "); ";
    } else {
      line += "[IO.File]::WriteAllBytes($in.FullName, [Convert]::FromBase64String('" +
              base64(payload) + "')); ";
    }
  }
  // -FilePath has no literal form, and escapes would not help: Start-Process tries the path as a
  // pattern and, when that names no file, takes it as it is, escapes and all. Left unescaped, a
  // program path that holds '[' starts that program unless a file that the pattern names exists.
  line += "$p = Start-Process -FilePath " + powershell_quote(explicit_path(command.program));
  if (!command.args.empty()) {
    // One string is passed on as the arguments' part of the command line, as it stands.
    std::string arguments;
    for (const std::string& arg : command.args) {
      if (!arguments.empty()) {
        arguments += ' ';
      }
      arguments += quote_windows_argument(arg);
    }
    line += " -ArgumentList " + powershell_quote(arguments);
  }
  // Without -WorkingDirectory, Windows PowerShell 5.1 resolves the current location as a pattern
  // itself, and a folder named with '[' stops the start. The input file's path is escaped as
  // wildcard_escaped does, by a regular expression, which reads alike in 5.1 and 7: 5.1's
  // WildcardPattern::Escape may leave the backtick as it is.
  line += " -WorkingDirectory " + powershell_quote(wildcard_escaped(directory)) +
          " -RedirectStandardInput ($in.FullName -replace '([\\[\\]*?`])', '`$1')"
          " -NoNewWindow -Wait -PassThru; Remove-Item -LiteralPath $in.FullName; ";
  // ExitCode is signed, where Windows' exit codes (and the suite's reports) are unsigned: a
  // crash's 0xC0000005 would read -1073741819.
  line += "\"exit status: $([BitConverter]::ToUInt32([BitConverter]::GetBytes($p.ExitCode), 0))\"";
  return line;
}

}  // namespace platform
