// Temporary homes for tests that read or write the data directory, and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "qel/os/bytes.hpp"
#include "qel/os/os.hpp"
#include "qel/testing/temp_home.hpp"

namespace qel::test {

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    ASSERT_TRUE(os::create_dirs(path.parent_path()));
    ASSERT_TRUE(os::write_file(path, os::as_bytes(text)));
}

// A fixture whose tests each run in a temporary home of their own.
class TempHomeTest : public ::testing::Test {
  protected:
    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path identity() const { return home_.identity(); }

  private:
    TempHome home_;
};

}  // namespace qel::test
