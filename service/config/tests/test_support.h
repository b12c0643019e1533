// What the rewrite's tests share: the text a call raises, and a runtime folder in a temporary
// ProgramData.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "tovi/os/fake/fake_file_system.h"
#include "tovi/os/fake/temp_dir.h"

namespace tovi::service::testing {

inline std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

struct TempProgramData {
  TempProgramData() { fileSystem.programData = temp.Path(); }
  os::fake::TempDir temp;
  os::fake::FakeFileSystem fileSystem;
};

}  // namespace tovi::service::testing
