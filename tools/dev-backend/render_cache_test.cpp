#include "render_cache.hpp"

#include <gtest/gtest.h>

#include "receipt_render.hpp"

TEST(RenderCache, DrawsEachJobAndWidthOnceWithinItsBound) {
  const std::string receipt = "\x1b@Total 9.90\n";
  RenderCache unbounded;
  Result<RenderCache::Png> a = unbounded.png("job-1", kPaper80mm, receipt);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->substr(1, 3), "PNG");
  EXPECT_EQ(*unbounded.png("job-1", kPaper80mm, receipt), *a);  // the same picture, not drawn again
  EXPECT_EQ(unbounded.drawn(), 1u);
  ASSERT_TRUE(unbounded.png("job-1", kPaper58mm, receipt).ok());
  EXPECT_EQ(unbounded.drawn(), 2u);

  // A bound that holds one picture: the least recently used one goes.
  RenderCache one((*a)->size() + 10);
  ASSERT_TRUE(one.png("job-1", kPaper80mm, receipt).ok());
  ASSERT_TRUE(one.png("job-2", kPaper80mm, receipt).ok());
  ASSERT_TRUE(one.png("job-2", kPaper80mm, receipt).ok());
  EXPECT_EQ(one.drawn(), 2u);
  ASSERT_TRUE(one.png("job-1", kPaper80mm, receipt).ok());
  EXPECT_EQ(one.drawn(), 3u);
}
