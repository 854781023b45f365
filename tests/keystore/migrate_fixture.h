/*
 * Migration fixture that lays down the loose cert.pem and key.pem pair and builds the exact error
 * expected when bundle.dpapi is missing, ending in the login hint.
 */
#pragma once

#include <string>

#include "fixture.h"

namespace vonra::keystore {

constexpr const char* kLoginHint = " \u2014 run: vonra login --org <orgId>";

class Migration : public KeystoreTest {
 protected:
  void writeLooseKeyPair() {
    write("cert.pem", device_.PEM());
    write("key.pem", device_.key.PEM());
  }
  std::string loadCertError() const {
    return "load cert (open " + file("bundle.dpapi").string() + ": " + support::NoSuchFileText() +
           ")" + kLoginHint;
  }
};

}  // namespace vonra::keystore
