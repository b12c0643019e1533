/*
 * Simulates a tunnel driver library with objects that write what happens to them back into the
 * FakeTunDriver. Load yields a library, the library opens or creates adapters, and destroying
 * either kind of object is recorded through its destructor. All of them hold a reference to the
 * driver, which must outlive them. No locking is done here.
 */
#include "tovi/os/fake/fake_tun_driver.h"

namespace tovi::os::fake {

namespace {

class FakeTunAdapter final : public TunAdapter {
 public:
  explicit FakeTunAdapter(FakeTunDriver& driver) : driver_(driver) {}
  ~FakeTunAdapter() override { ++driver_.closes; }
  std::uint64_t Luid() override { return driver_.adapterLuid; }

 private:
  FakeTunDriver& driver_;
};

class FakeTunLibrary final : public TunLibrary {
 public:
  explicit FakeTunLibrary(FakeTunDriver& driver) : driver_(driver) {}
  ~FakeTunLibrary() override { driver_.unloaded = true; }

  std::unique_ptr<TunAdapter> OpenAdapter(std::u16string_view name, WinError& error) override {
    ++driver_.opens;
    driver_.openedName = name;
    // Queued errors come before the existence check, one per call: with two queued, the third open
    // is the first to depend on adapterExists.
    if (!driver_.openErrors.empty()) {
      error = driver_.openErrors.front();
      driver_.openErrors.pop_front();
      return nullptr;
    }
    if (!driver_.adapterExists) {
      error = kErrorFileNotFound;
      return nullptr;
    }
    return std::make_unique<FakeTunAdapter>(driver_);
  }

  std::unique_ptr<TunAdapter> CreateAdapter(std::u16string_view name,
                                            std::u16string_view tunnelType,
                                            WinError& error) override {
    ++driver_.creates;
    driver_.openedName = name;
    driver_.createdType = tunnelType;
    if (!driver_.createErrors.empty()) {
      error = driver_.createErrors.front();
      driver_.createErrors.pop_front();
      return nullptr;
    }
    // Closing the adapter doesn't reset this, so later opens by whatever name succeed once the
    // queued errors are used up.
    driver_.adapterExists = true;
    return std::make_unique<FakeTunAdapter>(driver_);
  }

 private:
  FakeTunDriver& driver_;
};

}  // namespace

TunLoadResult FakeTunDriver::Load(const std::filesystem::path& folder,
                                  std::unique_ptr<TunLibrary>& out) {
  loadedFrom = folder;
  // For other results the caller's pointer is left alone, though the folder has been recorded.
  if (loadResult == TunLoadResult::kLoaded) out = std::make_unique<FakeTunLibrary>(*this);
  return loadResult;
}

}  // namespace tovi::os::fake
