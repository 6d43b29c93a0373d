#pragma once
// A fixture with a fresh directory of its own, removed afterwards; the working directory is put
// back too, for tests that move into the directory.

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace unit_test {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/salvo-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cwd_ = std::filesystem::current_path();
  }
  void TearDown() override {
    std::filesystem::current_path(cwd_);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::filesystem::path cwd_;
};

}  // namespace unit_test
