/*
 * Compares the exact text that the quoting function and the line builder return with strings
 * written out by hand; no PowerShell is started. So a change of spacing or order in the builder
 * fails here even where the new line would run alike, and the expected strings must change with
 * it. Quoting is checked alone first, since the line builder puts its paths, values and arguments
 * through it. The later tests fill a Command and check the whole line, in its fixed order: folder,
 * variables, input file, start, exit status.
 */
#include "platform/core/powershell_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

// The two outer quotes are added to whatever the text gives: the empty string becomes '' and a
// text of two quotes becomes six, two outside and each inner one doubled. A typographic quote is
// three bytes and is repeated as a unit. The range ends at E2 80 9B, so E2 80 9C passes through
// byte by byte.
TEST(PowershellQuote, DoublesEverySingleQuotePowershellKnows) {
  const struct {
    // Literals in the rows are split after a hex escape because the escape takes in every hex
    // digit that follows: "\x98b" would be read as one value too large for a char, not as a byte
    // and the letter b.
    std::string text;
    std::string quoted;
  } rows[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it''s'"},
      {"''", "''''''"},
      // $ and ` and " have no meaning in single quotes.
      {R"($env:X "`n" \ ;)", R"('$env:X "`n" \ ;')"},
      // Typographic quotes end a single-quoted string in PowerShell as ' does.
      {"a\xE2\x80\x98"
       "b\xE2\x80\x99"
       "c\xE2\x80\x9A"
       "d\xE2\x80\x9B",
       "'a\xE2\x80\x98\xE2\x80\x98"
       "b\xE2\x80\x99\xE2\x80\x99"
       "c\xE2\x80\x9A\xE2\x80\x9A"
       "d\xE2\x80\x9B\xE2\x80\x9B'"},
      // Double typographic quotes and other characters of that block stay single.
      {"\xE2\x80\x9C"
       "x\xE2\x80\x9D\xE2\x80\x94",
       "'\xE2\x80\x9C"
       "x\xE2\x80\x9D\xE2\x80\x94'"},
      {"line\nbreak", "'line\nbreak'"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(powershell_quote(row.text), row.quoted) << row.text;
  }
}

// The rows differ only in what comes between the change of folder and -WorkingDirectory, so each
// spells out that middle alone.
TEST(PowershellLine, WritesEachPartOfTheCommand) {
  const std::string kStart = "Set-Location -LiteralPath 'C:\\work dir' -ErrorAction Stop; ";
  // The folder holds no wildcard character, so its escaped form here reads the same as the literal
  // one in kStart.
  const std::string kEnd =
      " -WorkingDirectory 'C:\\work dir' -RedirectStandardInput "
      "($in.FullName -replace '([\\[\\]*?`])', '`$1') -NoNewWindow -Wait "
      "-PassThru; Remove-Item -LiteralPath $in.FullName; \"exit status: "
      "$([BitConverter]::ToUInt32([BitConverter]::GetBytes($p.ExitCode), 0))\"";
  const struct {
    const char* label;
    // A path stays as given if it starts with a slash or backslash, has ':' as its second
    // character, or starts with ./ or ../ in either slash. Anything else gets ".\" in front, even
    // "bin/yurn.exe", which already names a folder.
    std::string program;
    // Two layers of quoting show in the expected text. For the C runtime, the empty argument
    // becomes "" so that it keeps its place, and the backslash ending "a b\" is doubled so that it
    // does not escape the closing quote. Then the joined string is quoted for PowerShell, which
    // turns x'y into x''y.
    std::vector<std::string> args;
    std::vector<EnvChange> env;
    // No payload and an empty one give the same line. A control character is enough to choose
    // base64: two line feeds, 0A 0A, split into the six-bit values 0, 32 and 40, hence "Cgo" and
    // one '='. The payload with a zero byte needs its length of 5 spelled out, or it would end at
    // that byte.
    std::optional<std::string> payload;
    std::string middle;
  } rows[] = {
      {"program only, no input",
       "C:\\b\\yurn.exe",
       {},
       {},
       std::nullopt,
       "$in = New-TemporaryFile; $p = Start-Process -FilePath 'C:\\b\\yurn.exe'"},
      {"arguments quoted for the runtime, then for PowerShell",
       "C:\\it's\\yurn",
       {"plugin-session-start", "", "a b\\", "x'y"},
       {},
       std::nullopt,
       "$in = New-TemporaryFile; $p = Start-Process -FilePath 'C:\\it''s\\yurn' -ArgumentList "
       "'plugin-session-start \"\" \"a b\\\\\" x''y'"},
      {"variables set and removed in order",
       "p",
       {},
       {{"VTL_HOME", "C:\\h"},
        {"YURN_HANDOFF_CHILD", std::nullopt},
        {"EMPTY", ""},
        {"odd name(x86)", "1"},
        {"odd=gone", std::nullopt}},
       std::nullopt,
       "$env:VTL_HOME = 'C:\\h'; Remove-Item Env:YURN_HANDOFF_CHILD -ErrorAction Ignore; "
       "Remove-Item Env:EMPTY -ErrorAction Ignore; "
       "[Environment]::SetEnvironmentVariable('odd name(x86)', '1'); "
       "[Environment]::SetEnvironmentVariable('odd=gone', $null); "
       "$in = New-TemporaryFile; $p = Start-Process -FilePath '.\\p'"},
      {"a text payload as it is",
       "p",
       {},
       {},
       "{\"source\":\"caf\xC3\xA9's\"}",
       "$in = New-TemporaryFile; [IO.File]::WriteAllText($in.FullName, "
       "'{\"source\":\"caf\xC3\xA9''s\"}'); $p = Start-Process -FilePath '.\\p'"},
      {"other bytes in base64",
       "p",
       {},
       {},
       std::string("a\r\n\0\xFF", 5),
       "$in = New-TemporaryFile; [IO.File]::WriteAllBytes($in.FullName, "
       "[Convert]::FromBase64String('YQ0KAP8=')); $p = Start-Process -FilePath '.\\p'"},
      {"base64 padding of one",
       "p",
       {},
       {},
       "\n\n",
       "$in = New-TemporaryFile; [IO.File]::WriteAllBytes($in.FullName, "
       "[Convert]::FromBase64String('Cgo=')); $p = Start-Process -FilePath '.\\p'"},
      // Start-Process looks a bare name up on PATH, where the suite starts it from its folder.
      {"a relative program from the current folder",
       "yurn.exe",
       {},
       {},
       std::nullopt,
       "$in = New-TemporaryFile; $p = Start-Process -FilePath '.\\yurn.exe'"},
      {"a relative program like an option",
       "-yurn.exe",
       {},
       {},
       std::nullopt,
       "$in = New-TemporaryFile; $p = Start-Process -FilePath '.\\-yurn.exe'"},
      {"a relative program in a folder",
       "bin/yurn.exe",
       {},
       {},
       std::nullopt,
       "$in = New-TemporaryFile; $p = Start-Process -FilePath '.\\bin/yurn.exe'"},
      {"a program from the parent folder",
       "..\\yurn.exe",
       {},
       {},
       std::nullopt,
       "$in = New-TemporaryFile; $p = Start-Process -FilePath '..\\yurn.exe'"},
      {"a program on a share",
       "\\\\host\\share\\yurn.exe",
       {},
       {},
       std::nullopt,
       "$in = New-TemporaryFile; $p = Start-Process -FilePath '\\\\host\\share\\yurn.exe'"},
      {"an empty payload is no input",
       "p",
       {},
       {},
       "",
       "$in = New-TemporaryFile; $p = Start-Process -FilePath '.\\p'"},
  };
  for (const auto& row : rows) {
    Command command;
    command.program = row.program;
    command.args = row.args;
    command.env = row.env;
    command.stdin_payload = row.payload;
    EXPECT_EQ(powershell_line(command, "C:\\work dir"), kStart + row.middle + kEnd) << row.label;
  }
}

// A value is replaced only when it equals the substitution's as a whole: "C:\h" becomes $hookHome,
// without quotes so that PowerShell evaluates it, while "C:\h\x" stays a quoted literal. The
// program and the argument hold the same text and keep it, as substitutions apply to environment
// values alone.
TEST(PowershellLine, WritesSubstitutedValuesAsTheirExpressions) {
  Command command;
  command.program = "C:\\h\\yurn.exe";
  command.args = {"C:\\h"};
  command.set_env("VTL_HOME", "C:\\h").set_env("OTHER", "C:\\h\\x");
  const ShellSubstitution fresh[] = {{"C:\\h", "$hookHome"}};
  EXPECT_EQ(
      powershell_line(command, "C:\\w", fresh),
      "Set-Location -LiteralPath 'C:\\w' -ErrorAction Stop; $env:VTL_HOME = $hookHome; "
      "$env:OTHER = 'C:\\h\\x'; $in = New-TemporaryFile; $p = Start-Process -FilePath "
      "'C:\\h\\yurn.exe' -ArgumentList 'C:\\h' -WorkingDirectory 'C:\\w' "
      "-RedirectStandardInput ($in.FullName -replace '([\\[\\]*?`])', '`$1') "
      "-NoNewWindow -Wait -PassThru; Remove-Item -LiteralPath $in.FullName; "
      "\"exit status: $([BitConverter]::ToUInt32([BitConverter]::GetBytes($p.ExitCode), 0))\"");
}

// Windows PowerShell 5.1 resolves Start-Process's working folder (its own location, when
// -WorkingDirectory is left out) and its input file as wildcard patterns, where "[1]" names "1";
// every path must reach PowerShell as the folder itself. The program's path is the one exception
// (Start-Process has no literal form for it, and takes an unmatched pattern as it is).
TEST(PowershellLine, NamesEveryPathLiterally) {
  const struct {
    const char* label;
    std::string directory;
    std::string program;
    // The folder as Set-Location -LiteralPath gets it, and as -WorkingDirectory's pattern.
    std::string literal;
    // Wildcards are escaped before the text is quoted. The two do not disturb each other, as a
    // backtick means nothing to the parser inside single quotes and reaches the parameter intact.
    // Even the '?' of a "\\?\" prefix is escaped.
    std::string pattern;
    // Brackets stay without a backtick here, unlike in the pattern beside it.
    std::string file_path;
  } rows[] = {
      {"brackets", "C:\\b[1]", "C:\\b[1]\\yurn.exe", "'C:\\b[1]'", "'C:\\b`[1`]'",
       "'C:\\b[1]\\yurn.exe'"},
      {"an unmatched bracket", "C:\\a[b", "y", "'C:\\a[b'", "'C:\\a`[b'", "'.\\y'"},
      {"pattern characters", "\\\\?\\C:\\*x?", "y", "'\\\\?\\C:\\*x?'", "'\\\\`?\\C:\\`*x`?'",
       "'.\\y'"},
      {"the escape character", "C:\\a`b", "C:\\a`b\\y", "'C:\\a`b'", "'C:\\a``b'", "'C:\\a`b\\y'"},
      {"dollar and variables", "C:\\$env:X\\$(ls)", "C:\\$x\\y", "'C:\\$env:X\\$(ls)'",
       "'C:\\$env:X\\$(ls)'", "'C:\\$x\\y'"},
      {"quotes", "C:\\it's \"q\"", "C:\\it's\\y", "'C:\\it''s \"q\"'", "'C:\\it''s \"q\"'",
       "'C:\\it''s\\y'"},
      {"typographic quotes", "C:\\\xE2\x80\x99[x]", "y", "'C:\\\xE2\x80\x99\xE2\x80\x99[x]'",
       "'C:\\\xE2\x80\x99\xE2\x80\x99`[x`]'", "'.\\y'"},
  };
  for (const auto& row : rows) {
    // Without arguments or variables, the line has no -ArgumentList and goes straight from the
    // change of folder to the input file.
    Command command;
    command.program = row.program;
    EXPECT_EQ(powershell_line(command, row.directory),
              "Set-Location -LiteralPath " + row.literal +
                  " -ErrorAction Stop; $in = New-TemporaryFile; $p = Start-Process -FilePath " +
                  row.file_path + " -WorkingDirectory " + row.pattern +
                  " -RedirectStandardInput "
                  "($in.FullName -replace '([\\[\\]*?`])', '`$1') -NoNewWindow "
                  "-Wait -PassThru; Remove-Item -LiteralPath $in.FullName; "
                  "\"exit status: "
                  "$([BitConverter]::ToUInt32([BitConverter]::GetBytes($p.ExitCode), 0))\"")
        << row.label;
  }
}

}  // namespace
}  // namespace platform
