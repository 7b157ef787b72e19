/*
 * Loads the C library to check symbol lookup and the handing over of the handle, then a name that
 * does not exist to check the error text.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>

namespace norvane::platform {
namespace {

TEST(SharedLibrary, FindsTheSymbolsOfALoadedLibraryAndNamesWhatIsMissing) {
  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc.has_value()) << libc.error();
  EXPECT_NE(libc->symbol("getpid"), nullptr);
  EXPECT_EQ(libc->symbol("norvane_no_such_function"), nullptr);

  SharedLibrary moved = std::move(*libc);
  EXPECT_NE(moved.symbol("getpid"), nullptr);
  EXPECT_EQ(libc->symbol("getpid"), nullptr);  // the moved-from object holds nothing
}

TEST(SharedLibrary, AMissingLibraryIsRefusedWithTheLoadersReason) {
  auto missing = SharedLibrary::open("libnorvane-no-such-library.so.1");
  ASSERT_FALSE(missing.has_value());
  // The loader's wording is not fixed, so just the library name is looked for in it.
  EXPECT_NE(missing.error().find("libnorvane-no-such-library.so.1"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace norvane::platform
