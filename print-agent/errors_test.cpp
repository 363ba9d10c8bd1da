#include "errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "ctx.hpp"

TEST(Errors, WrappingKeepsTheCauseReachable) {
  Error missing = Error::fromErrno("open /x/config.json", ENOENT);
  EXPECT_EQ(missing.text(), "open /x/config.json: no such file or directory");
  EXPECT_TRUE(is(missing, ErrorKind::NotExist));

  Error wrapped = Error::wrap("read \"/x/config.json\": ", missing);
  Error outer = Error::wrap("load config: ", wrapped);
  EXPECT_EQ(outer.text(), "load config: read \"/x/config.json\": open /x/config.json: no such file or directory");
  EXPECT_TRUE(is(outer, ErrorKind::NotExist));
  EXPECT_TRUE(is(outer, missing));
  EXPECT_EQ(outer.kind(), ErrorKind::Other);
  ASSERT_TRUE(outer.cause().has_value());
  EXPECT_TRUE(outer.cause()->same(wrapped));

  Error other = Error::fromErrno("open /x", EACCES);
  EXPECT_FALSE(is(other, ErrorKind::NotExist));
  EXPECT_EQ(other.text(), "open /x: permission denied");
}

TEST(Errors, CancellationIsTheSameValueOnlyUnwrapped) {
  Error c = canceledError();
  EXPECT_TRUE(c.same(canceledError()));
  EXPECT_EQ(c.text(), "context canceled");
  Error wrapped = Error::wrap("Get \"http://x\": ", c);
  EXPECT_TRUE(is(wrapped, ErrorKind::Canceled));
  EXPECT_TRUE(is(wrapped, canceledError()));
  EXPECT_FALSE(wrapped.same(canceledError()));
  // A fresh error with the same text is not the cancellation error.
  EXPECT_FALSE(Error("context canceled").same(canceledError()));
}

TEST(Errors, CauseInTheMiddleOfTheText) {
  Error run("exit status 3");
  Error e("lp -d Q -o raw failed: " + run.text() + " \xE2\x80\x94 oops", run);
  EXPECT_TRUE(is(e, run));
  EXPECT_EQ(e.text(), "lp -d Q -o raw failed: exit status 3 \xE2\x80\x94 oops");
}

TEST(Errors, ResultHoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "nope");
  Status s;
  EXPECT_TRUE(s.ok());
  Status f = Error("x");
  EXPECT_FALSE(f.ok());
}
