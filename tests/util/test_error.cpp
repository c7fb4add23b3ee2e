/*
 * Tests error chains: wrapping puts text in front, while the cause stays findable by identity with
 * Is or by type with As.
 */
#include <gtest/gtest.h>

#include "util/error.h"

namespace vorn::util {
namespace {

struct CodeError {
  int code;
  std::string Text() const { return "code " + std::to_string(code); }
};

TEST(ErrorTest, WrapBuildsTheTextAndKeepsTheCause) {
  const Error sentinel = Error::Sentinel("not logged in");
  Error wrapped = Error::Wrap("outer", Error::Wrap("inner", sentinel));
  EXPECT_EQ(wrapped.Text(), "outer: inner: not logged in");
  EXPECT_TRUE(Is(wrapped, sentinel));
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  const Error a = Error::Sentinel("same text");
  const Error b = Error::Sentinel("same text");
  EXPECT_TRUE(Is(a, a));
  EXPECT_FALSE(Is(a, b));
  EXPECT_FALSE(Is(Error("same text"), a));
  // A copy keeps the identity of its sentinel, unlike a second sentinel with equal text.
  Error copy = a;
  EXPECT_TRUE(Is(copy, a));
}

TEST(ErrorTest, TypedErrorsAreFoundThroughWrapping) {
  Error err = Error::WithCause("failed to start: code 42", Error::Of(CodeError{42}));
  // `found` is read after this temporary wrapper is gone, so the test relies on the wrapper
  // sharing the cause that `err` still holds.
  const CodeError* found = As<CodeError>(Error::Wrap("runner", err));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 42);
  EXPECT_EQ(As<CodeError>(Error("plain")), nullptr);
  EXPECT_EQ(Error::Of(CodeError{7}).Text(), "code 7");
}

}  // namespace
}  // namespace vorn::util
