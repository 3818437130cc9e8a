/*
 * Checks that percent-decoding refuses malformed input as a whole, and that a link or a bare query
 * is cut and split into a parameter map.
 */
#include "test_env.h"

#include "app/core/launch_parameters.h"

#include <gtest/gtest.h>

namespace {

TEST(LaunchParametersTest, DecodeIsStrict) {
  EXPECT_EQ(app::decodeUriComponent("a%3Db%26c"), "a=b&c");
  EXPECT_EQ(app::decodeUriComponent("%E4%B8%AD"), QString::fromUtf8("中"));
  EXPECT_EQ(app::decodeUriComponent("100%"), std::nullopt);
  EXPECT_EQ(app::decodeUriComponent("%zz"), std::nullopt);
  EXPECT_EQ(app::decodeUriComponent("%FF"), std::nullopt) << "not UTF-8";
}

// A question mark cuts only before the first equals sign: "a?b?c=1" gives c=1, while "c=1?d=2"
// keeps "1?d=2" as its value.
TEST(LaunchParametersTest, LeadingQueryAndParts) {
  struct Case {
    QString text;
    QMap<QString, QString> params;
  } cases[] = {
      {"https://x.example/p?source=web&channel= ch 1 ", {{"source", "web"}, {"channel", "ch1"}}},
      {"a?b?c=1", {{"c", "1"}}},
      {"c=1?d=2", {{"c", "1?d=2"}}},
      {"=x&k=&&z", {{"k", ""}}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::parseLaunchParameters(app::cutLeadingQuery(c.text)), c.params)
        << c.text.toStdString();
}

}  // namespace
