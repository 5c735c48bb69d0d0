// Decoding speed against a memchr pass over the same bytes: memchr for a byte that never occurs
// reads every byte once as fast as the C library can, so it is the yardstick for "one pass".

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/core/byte_buffer.hpp"
#include "platform/core/utf8.hpp"

namespace {

// Measures decoding throughput on four texts of about 16 MiB each: plain ASCII, mixed scripts, and
// the mixed text with 0xFF bytes sown thinly and densely. The text builders feed `sample`, which
// builds the texts once and lends them to the benchmarks by const reference. A benchmark's
// argument picks both the text and its label, so `samples`, `kNames` and the registered ranges
// must keep the same order and length. Bytes per round times rounds gives the rate, which makes
// the results comparable with the memchr baseline.
constexpr std::size_t kSampleBytes = std::size_t{16} << 20;

// Paragraphs of the kinds of text a tool prints, in several scripts, repeated to `size`.
std::string mixed_text(std::size_t size) {
  // A hex escape takes in every hex digit after it, so the literal is split before "0.00"; joined
  // up, the zero would become part of `\xAC`.
  constexpr std::string_view kParagraphs[] = {
      "The session started at nine and picked the live instance that was already attached; "
      "nothing else had to be done, so the hook printed its answer and exited.\n\n",
      "\xD0\xA1\xD0\xB5\xD0\xB0\xD0\xBD\xD1\x81 \xD0\xBD\xD0\xB0\xD1\x87\xD0\xB0\xD0\xBB\xD1\x81"
      "\xD1\x8F \xD0\xB2 \xD0\xB4\xD0\xB5\xD0\xB2\xD1\x8F\xD1\x82\xD1\x8C \xD1\x87\xD0\xB0\xD1\x81"
      "\xD0\xBE\xD0\xB2, \xD0\xB8 \xD0\xB8\xD0\xBD\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD1\x81 "
      "\xD0\xB1\xD1\x8B\xD0\xBB \xD0\xB2\xD1\x8B\xD0\xB1\xD1\x80\xD0\xB0\xD0\xBD "
      "\xD1\x81\xD1\x80\xD0\xB0\xD0\xB7\xD1\x83; \xD0\xBD\xD0\xB8\xD1\x87\xD0\xB5\xD0\xB3\xD0\xBE "
      "\xD0\xB1\xD0\xBE\xD0\xBB\xD1\x8C\xD1\x88\xD0\xB5 \xD0\xB4\xD0\xB5\xD0\xBB\xD0\xB0\xD1\x82"
      "\xD1\x8C \xD0\xBD\xD0\xB5 \xD0\xBF\xD1\x80\xD0\xB8\xD1\x88\xD0\xBB\xD0\xBE\xD1\x81\xD1\x8C."
      "\n\n",
      "\xCE\x97 \xCF\x83\xCF\x85\xCE\xBD\xCE\xB5\xCE\xB4\xCF\x81\xCE\xAF\xCE\xB1 \xCE\xBE\xCE\xB5"
      "\xCE\xBA\xCE\xAF\xCE\xBD\xCE\xB7\xCF\x83\xCE\xB5 \xCF\x83\xCF\x84\xCE\xB9\xCF\x82 "
      "\xCE\xB5\xCE\xBD\xCE\xBD\xCE\xAD\xCE\xB1 \xCE\xBA\xCE\xB1\xCE\xB9 \xCE\xB4\xCE\xB9\xCE\xAC"
      "\xCE\xBB\xCE\xB5\xCE\xBE\xCE\xB5 \xCF\x84\xCE\xBF \xCE\xB6\xCF\x89\xCE\xBD\xCF\x84\xCE\xB1"
      "\xCE\xBD\xCF\x8C \xCF\x83\xCF\x84\xCE\xB9\xCE\xB3\xCE\xBC\xCE\xB9\xCF\x8C\xCF\x84\xCF\x85"
      "\xCF\x80\xCE\xBF.\n\n",
      "\xE4\xBC\x9A\xE8\xAF\x9D\xE5\x9C\xA8\xE4\xB9\x9D\xE7\x82\xB9\xE5\xBC\x80\xE5\xA7\x8B\xEF\xBC"
      "\x8C\xE5\xB9\xB6\xE9\x80\x89\xE6\x8B\xA9\xE4\xBA\x86\xE5\xB7\xB2\xE7\xBB\x8F\xE8\xBF\x9E"
      "\xE6\x8E\xA5\xE7\x9A\x84\xE5\xAE\x9E\xE4\xBE\x8B\xE3\x80\x82\xE3\x82\xBB\xE3\x83\x83\xE3"
      "\x82\xB7\xE3\x83\xA7\xE3\x83\xB3\xE3\x81\xAF\xE4\xB9\x9D\xE6\x99\x82\xE3\x81\xAB\xE5\xA7"
      "\x8B\xE3\x81\xBE\xE3\x82\x8A\xE3\x81\xBE\xE3\x81\x97\xE3\x81\x9F\xE3\x80\x82\xEC\x84\xB8"
      "\xEC\x85\x98\xEC\x9D\xB4 \xEC\x8B\x9C\xEC\x9E\x91\xEB\x90\x98\xEC\x97\x88\xEC\x8A\xB5\xEB"
      "\x8B\x88\xEB\x8B\xA4.\n\n",
      "Build finished \xE2\x9C\x85 tests passed \xF0\x9F\x8E\x89 \xE2\x80\x94 time to ship "
      "\xF0\x9F\x9A\x80\xF0\x9F\x93\xA6 (\xC2\xA9 2026, \xE2\x82\xAC"
      "0.00 spent)\n\n",
  };
  std::string text;
  // The size is tested once per round of paragraphs, so the text can overshoot by almost a round;
  // the extra 1024 bytes hold that without a reallocation.
  text.reserve(size + 1024);
  while (text.size() < size) {
    for (std::string_view paragraph : kParagraphs) {
      text += paragraph;
    }
  }
  // Cut at a character boundary, so that the sample stays valid.
  while (!platform::is_valid_utf8(std::string_view(text).substr(0, size))) {
    // A UTF-8 character has at most four bytes, so this steps back at most three times: a cut
    // after two bytes of a three-byte character takes two steps. The result may thus be slightly
    // shorter than asked.
    --size;
  }
  text.resize(size);
  return text;
}

std::string ascii_text(std::size_t size) {
  std::string text;
  text.reserve(size + 128);
  for (unsigned line = 0; text.size() < size; ++line) {
    text += "yurn: scanning instance folder phase-" + std::to_string(line) +
            " (state=listening), nothing to attach\n";
  }
  // Any cut is valid here, since each character is one byte.
  text.resize(size);
  return text;
}

// `text` with a stray 0xFF byte written over it every `every` bytes.
std::string with_invalid(std::string text, std::size_t every) {
  // `every` must be above zero or the loop would not advance. With 4096 the writes fall at 2048,
  // 6144, 10240 and so on; the length stays the same.
  for (std::size_t at = every / 2; at < text.size(); at += every) {
    text[at] = '\xFF';
  }
  return text;
}

const std::string& sample(int which) {
  // The first call builds all four texts, before the caller's timed loop starts; later calls only
  // index the array. `which` must be 0 to 3.
  static const std::string samples[] = {
      ascii_text(kSampleBytes),
      mixed_text(kSampleBytes),
      with_invalid(mixed_text(kSampleBytes), 4096),
      with_invalid(mixed_text(kSampleBytes), 64),
  };
  return samples[which];
}

constexpr const char* kNames[] = {"ascii", "mixed", "mixed_ff_every_4k", "mixed_ff_every_64"};

void BM_Memchr(benchmark::State& state) {
  const std::string& text = sample(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    // No sample holds a zero byte, so the search runs to the end. DoNotOptimize keeps the compiler
    // from dropping the unused result.
    benchmark::DoNotOptimize(std::memchr(text.data(), '\0', text.size()));
  }
  // Ten rounds over 16 MiB count as 167772160 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ValidPrefix(benchmark::State& state) {
  const std::string& text = sample(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::valid_utf8_prefix(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// What the suite does with a capture: hand the buffer over; valid text is adopted as it stands,
// other text rewritten. The copy that makes a fresh buffer each time is not timed.
void BM_DecodeOwned(benchmark::State& state) {
  const std::string& text = sample(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    state.PauseTiming();
    platform::ByteBuffer bytes(text);
    state.ResumeTiming();
    platform::Utf8Text decoded = platform::Utf8Text::decode_lossy(std::move(bytes));
    benchmark::DoNotOptimize(decoded.view().data());
    state.PauseTiming();
    // Replacing the value while the clock is stopped keeps the release of the decoded text out of
    // the measurement.
    decoded = platform::Utf8Text();
    // The clock must be running again when the round ends, because the next one begins by pausing
    // it.
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_DecodeToString(benchmark::State& state) {
  const std::string& text = sample(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    // Unlike in BM_DecodeOwned, the clock is not paused here, so making and releasing the result
    // both count.
    benchmark::DoNotOptimize(platform::decode_utf8_lossy(text).data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// DenseRange includes both ends, so each benchmark runs with 0, 1, 2 and 3.
BENCHMARK(BM_Memchr)->DenseRange(0, 3);
BENCHMARK(BM_ValidPrefix)->DenseRange(0, 3);
BENCHMARK(BM_DecodeOwned)->DenseRange(0, 3);
BENCHMARK(BM_DecodeToString)->DenseRange(0, 3);

}  // namespace

// This defines `main`, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
