// Helpers shared by the store tests: a temporary home and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qel/os/bytes.hpp"
#include "qel/os/os.hpp"

namespace qel::store::test_util {

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    ASSERT_TRUE(os::create_dirs(path.parent_path()));
    ASSERT_TRUE(os::write_file(path, os::as_bytes(text)));
}

inline std::string read_text(const std::filesystem::path& path) {
    return os::read_file(path).value_or("<missing>");
}

// A fresh directory that QEL_HOME points at for the test's lifetime.
class TempHome : public ::testing::Test {
  protected:
    TempHome() : dir_(os::TempDir::create().value()), home_env_("QEL_HOME", dir_.path().string()) {}
    const std::filesystem::path& home() const { return dir_.path(); }
    std::filesystem::path identity() const { return home() / "identity"; }

  private:
    os::TempDir dir_;
    os::ScopedEnv home_env_;
};

}  // namespace qel::store::test_util
