// A fresh, empty home folder for each test (support::TempHome: HOME, and on
// Windows USERPROFILE, point at it; both are restored afterwards).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "config/config.h"
#include "support/file_text.h"
#include "support/temp_home.h"

namespace vonra::config {

class ConfigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(dir(), std::filesystem::perms::owner_all, ec);
  }

  std::filesystem::path dir() const { return home_.Home() / ".vonra"; }
  std::filesystem::path file() const { return dir() / "config.json"; }

  void writeConfig(std::string_view text) {
    std::filesystem::create_directories(dir());
    std::ofstream(file(), std::ios::binary) << text;
  }

  support::TempHome home_;
};

}  // namespace vonra::config
