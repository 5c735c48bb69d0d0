#include "platform/runner/case_context.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace platform {
namespace {

TEST(CaseContext, ScopesNestAndStayOnTheirThread) {
  EXPECT_EQ(CaseContext::current(), nullptr);
  CaseContext outer(false);
  CaseContext inner(true);
  {
    const CaseContext::Scope outer_scope(&outer);
    EXPECT_EQ(CaseContext::current(), &outer);
    {
      const CaseContext::Scope inner_scope(&inner);
      EXPECT_EQ(CaseContext::current(), &inner);
      // Another worker thread runs another case, never this one.
      std::thread([] { EXPECT_EQ(CaseContext::current(), nullptr); }).join();
    }
    EXPECT_EQ(CaseContext::current(), &outer);
  }
  EXPECT_EQ(CaseContext::current(), nullptr);
}

}  // namespace
}  // namespace platform
