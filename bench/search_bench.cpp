// Searching a large capture for the suite's probes, against a memchr pass over the same bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>

#include "support/envelope.hpp"
#include "support/fail.hpp"
#include "support/hook_contract.hpp"

namespace {

// 64 MiB of log lines with one envelope line at the end, as a chatty tool's stdout would be.
const std::string& large_stdout() {
  // A function-local static is built on the first call and shared afterwards. Each benchmark calls
  // this before its timing loop, so building the text is not timed.
  static const std::string text = [] {
    std::string out;
    for (unsigned line = 0; out.size() < (std::size_t{64} << 20); ++line) {
      out += "yurn: scanning instance folder phase-" + std::to_string(line) +
             " (state=listening, attempt " + std::to_string(line % 7) + ") nothing to attach\n";
    }
    // Inside the raw string, \n is a backslash and an n, so the envelope stays on one line. The
    // ordinary literal after it supplies the real line feed.
    out +=
        R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<vtl-live-auto-pick>\n</vtl-live-auto-pick>"}})"
        "\n";
    return out;
  }();
  return text;
}

void BM_Memchr(benchmark::State& state) {
  const std::string& text = large_stdout();
  for (auto _ : state) {
    // The text holds no NUL byte, so memchr has to read all of it.
    benchmark::DoNotOptimize(std::memchr(text.data(), '\0', text.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_LineCursor(benchmark::State& state) {
  const std::string& text = large_stdout();
  for (auto _ : state) {
    // Walking uses the cursor up, so each iteration needs a new one.
    suite::LineCursor cursor(text);
    std::string_view line;
    std::size_t lines = 0;
    while (cursor.next(line)) {
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_FindEnvelopeLine(benchmark::State& state) {
  const std::string& text = large_stdout();
  for (auto _ : state) {
    // The only envelope is on the last line, so the search has to get past all the log lines
    // first.
    benchmark::DoNotOptimize(suite::find_envelope_line(text, "").data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Contains(benchmark::State& state) {
  const std::string& text = large_stdout();
  const std::string_view probes[] = {suite::AUTO_PICK_TAG, suite::kAutoPickSilenceProbe,
                                     suite::kEnvelopeMarker, "no such text anywhere"};
  // The benchmark argument is an index into probes, so the range registered for BM_Contains must
  // stay within the array.
  const std::string_view probe = probes[state.range(0)];
  state.SetLabel(std::string(probe));
  for (auto _ : state) {
    benchmark::DoNotOptimize(suite::contains(text, probe));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Memchr);
BENCHMARK(BM_LineCursor);
BENCHMARK(BM_FindEnvelopeLine);
// Both ends are included, giving indexes 0, 1, 2 and 3, one run for each probe.
BENCHMARK(BM_Contains)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
