// GoogleTest from the prefix runs under Wine: one passing test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

TEST(Smoke, GoogleTestRuns) {
  EXPECT_THAT(std::string("hello"), testing::StartsWith("he"));
}
