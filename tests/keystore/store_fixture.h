#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "keystore/internal.h"
#include "keystore/keystore.h"

namespace vonra::keystore {

class Stores : public KeystoreTest {};

// Both stores behave alike apart from what is in the file.
class EachStore : public KeystoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool plain() const { return GetParam(); }
  const Store& store() const {
    if (plain()) return file_store_;
    return dpapi_store_;
  }
  std::string name() const { return plain() ? "bundle.json" : "bundle.dpapi"; }

  FileStore file_store_;
  DPAPIStore dpapi_store_;
};

}  // namespace vonra::keystore
