// The case runner when memory runs short: the report and the summary must still come out, with
// every failure that could be kept, and a case must fail even when its own message could not.
//
// This program replaces the global allocation functions, so that a test can refuse every
// allocation past a budget, as a machine whose memory has run out would; it runs apart from the
// other runner tests for that reason.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/core/owned_file.hpp"
#include "platform/runner/case_failure.hpp"
#include "platform/runner/case_runner.hpp"
#include "platform/runner/exit_codes.hpp"

namespace {

// Bytes held through operator new, and the most it may hold; the budget is off by default.
std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_budget{std::numeric_limits<std::size_t>::max()};

}  // namespace

// Every form but the aligned ones, which keep to themselves: a sanitizer's runtime brings its
// own of each, and one of ours must never free what one of its allocated.
void* operator new(std::size_t size) {
  if (size > g_budget.load() || g_held.load() > g_budget.load() - size) {
    throw std::bad_alloc();
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  g_held += ::malloc_usable_size(block);
  return block;
}

void* operator new[](std::size_t size) {
  return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}

void operator delete(void* block) noexcept {
  if (block != nullptr) {
    g_held -= ::malloc_usable_size(block);
    std::free(block);
  }
}

void operator delete[](void* block) noexcept {
  operator delete(block);
}

void operator delete(void* block, std::size_t) noexcept {
  operator delete(block);
}

void operator delete[](void* block, std::size_t) noexcept {
  operator delete(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept {
  operator delete(block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept {
  operator delete(block);
}

namespace platform {
namespace {

using testing::HasSubstr;

// Large next to the budget below: one of it fits, a second copy does not.
constexpr std::size_t kLarge = std::size_t{4} << 20;
constexpr std::size_t kBudget = std::size_t{6} << 20;

// The text of the large messages; static, so that it costs the budget nothing.
const char* large_text() {
  static const std::string text(kLarge, 'm');
  return text.c_str();
}

// Allows `kBudget` more bytes than are held now, until destroyed.
class Budget {
 public:
  Budget() { g_budget = g_held.load() + kBudget; }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
  ~Budget() { g_budget = std::numeric_limits<std::size_t>::max(); }
};

void fails_with_a_large_message() {
  throw CaseFailure(std::string(large_text(), kLarge));
}

// std::runtime_error keeps its own copy, so the runner's copy of what() is a second one.
void throws_a_large_error() {
  throw std::runtime_error(large_text());
}

void passes() {}

std::string read_all(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[1 << 16];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, count);
  }
  return text;
}

CaseDescriptor make_case(std::string_view name, void (*body)()) {
  CaseDescriptor descriptor;
  descriptor.name = name;
  descriptor.source_file = "tests/sample.cpp";
  descriptor.kind = CaseKind::kIntegration;
  descriptor.body = body;
  return descriptor;
}

struct ShortRun {
  int status = -1;
  std::string report;
};

// Runs `table` on one thread with the budget in force, and reads the report once it is off.
ShortRun run_short_of_memory(std::span<const CaseDescriptor> table, std::string_view format) {
  large_text();
  const OwnedFile out(std::tmpfile());
  if (!out) {
    ADD_FAILURE() << "tmpfile failed";
    return {};
  }
  const std::string_view args[] = {"--test-threads=1", format};
  ShortRun run;
  {
    const Budget budget;
    run.status = run_cases("suite_bin", args, table, out.get());
  }
  run.report = read_all(out.get());
  return run;
}

TEST(CaseRunnerShortOfMemory, ALargeFailureMessageIsReportedWithoutBeingCopied) {
  const CaseDescriptor table[] = {make_case("a_fails", fails_with_a_large_message),
                                  make_case("b_passes", passes)};
  const std::string large(large_text(), kLarge);
  const ShortRun pretty = run_short_of_memory(table, "--format=pretty");
  EXPECT_EQ(pretty.status, kExitFailure);
  EXPECT_THAT(pretty.report, HasSubstr("\n---- a_fails ----\n" + large + "\n\n"));
  EXPECT_THAT(pretty.report, HasSubstr("test result: FAILED. 1 passed; 1 failed;"));

  const ShortRun json = run_short_of_memory(table, "--format=json");
  EXPECT_EQ(json.status, kExitFailure);
  EXPECT_THAT(json.report, HasSubstr(R"({"type":"test","name":"a_fails","event":"failed",)"
                                     R"("message":")" +
                                     large + "\"}\n"));
  EXPECT_THAT(json.report, HasSubstr(R"({"type":"suite","event":"failed","passed":1,"failed":1,)"));
}

TEST(CaseRunnerShortOfMemory, ACaseWhoseMessageCannotBeKeptStillFails) {
  const CaseDescriptor table[] = {make_case("a_throws", throws_a_large_error),
                                  make_case("b_passes", passes)};
  const ShortRun run = run_short_of_memory(table, "--format=pretty");
  EXPECT_EQ(run.status, kExitFailure);
  EXPECT_THAT(run.report, HasSubstr("test a_throws ... FAILED\n"));
  EXPECT_THAT(run.report,
              HasSubstr("\n---- a_throws ----\n"
                        "the case failed, but its failure message was lost: out of memory\n\n"));
  EXPECT_THAT(run.report, HasSubstr("test result: FAILED. 1 passed; 1 failed;"));
}

}  // namespace
}  // namespace platform
