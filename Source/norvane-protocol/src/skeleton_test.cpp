/*
 * Checks only that the test program compiles, links with GoogleTest and starts.
 */
#include <gtest/gtest.h>
TEST(Skeleton, Builds) { SUCCEED(); }
