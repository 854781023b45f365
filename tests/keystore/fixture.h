// A temporary home with an empty credential folder, and real device material
// made for each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "keystore/keystore.h"
#include "support/certs.h"
#include "support/file_text.h"
#include "support/system.h"
#include "support/temp_home.h"

namespace vonra::keystore {

class KeystoreTest : public ::testing::Test {
 protected:
  std::filesystem::path certs() const { return home_.Home() / ".vonra" / "certs"; }
  std::filesystem::path file(const std::string& name) const { return certs() / name; }
  bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }

  void write(const std::string& name, const std::string& data) const {
    std::filesystem::create_directories(certs());
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << data;
  }
  std::string read(const std::string& name) const { return support::ReadText(file(name)); }

  // A complete bundle for `device_id`: a client certificate issued by the
  // network's CA, its key, the CA, and no relay certificate.
  Bundle bundleFor(const std::string& device_id) const {
    return Bundle{.DeviceID = device_id,
                  .CertPEM = device_.PEM(),
                  .KeyPEM = device_.key.PEM(),
                  .CAPEM = ca_.PEM(),
                  .RelayPEM = std::nullopt};
  }

  support::TempHome home_;
  support::CA ca_ = support::CA::Create("Device network CA");
  support::Cert device_ = ca_.Issue({.common_name = "dev-1", .client = true});
};

}  // namespace vonra::keystore
