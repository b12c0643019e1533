// A fresh folder for one test, removed with everything in it at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace tovi::os::fake {

// Gives a test its own folder under the system's temporary path, named from a clock stamp and a
// process-wide counter, and deletes it on destruction, where a failed removal is ignored so that
// the destructor cannot throw.
class TempDir {
 public:
  TempDir() {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (;;) {
      path_ = std::filesystem::temp_directory_path() /
              ("tovi-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
      // False means the name is taken, so the next number is tried; other failures throw.
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tovi::os::fake
