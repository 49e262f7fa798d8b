#include <gtest/gtest.h>
TEST(AppRules, Placeholder) {}
