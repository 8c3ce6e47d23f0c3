// Small fixtures shared by the store's tests: a database opened for one test, owned by it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/database.h"

namespace kerv::testing_support {

// Opens the database at path for a test; null (and a test failure naming the error) when it
// cannot be opened.
inline std::unique_ptr<Db> openTestDatabase(const std::string& path) {
  auto opened = openDatabase(path);
  EXPECT_TRUE(opened) << opened.error().message;
  return opened ? std::move(*opened) : nullptr;
}

}  // namespace kerv::testing_support
