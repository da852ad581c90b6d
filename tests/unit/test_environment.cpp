// A setting read from the environment: an empty variable counts as unset.
#include "classlib/environment.h"

#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tolvexap {
namespace {

constexpr const char* kName = "TOLVEXAP_TEST_ENVIRONMENT_VALUE";

TEST(EnvironmentValueTest, SetEmptyAndUnset) {
  ASSERT_EQ(::setenv(kName, "file:/srv/counter", 1), 0);
  EXPECT_EQ(EnvironmentValue(kName), std::optional<std::string>("file:/srv/counter"));
  ASSERT_EQ(::setenv(kName, "", 1), 0);
  EXPECT_EQ(EnvironmentValue(kName), std::nullopt);
  ASSERT_EQ(::unsetenv(kName), 0);
  EXPECT_EQ(EnvironmentValue(kName), std::nullopt);
}

}  // namespace
}  // namespace tolvexap
