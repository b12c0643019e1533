// The title bar's dark mode from the user's AppsUseLightTheme: the decision over a scripted
// setting, and under Windows the real registry value, written by the test.
#include <gtest/gtest.h>

#include "tovi/host/title_bar_theme.h"
#include "tovi/os/fake/fake_theme_setting.h"

#ifdef _WIN32
#include <windows.h>

#include <optional>
#endif

namespace tovi::host {
namespace {

TEST(DarkTitleBarTest, FollowsTheValueAndLeavesAnUnreadableOneAlone) {
  struct Case {
    std::uint32_t value;
    os::WinError error;
    std::optional<bool> dark;
  };
  const Case cases[] = {
      {0, os::kErrorSuccess, true},
      {1, os::kErrorSuccess, false},
      {2, os::kErrorSuccess, false},
      {0xFFFFFFFF, os::kErrorSuccess, false},
      {0, os::kErrorFileNotFound, std::nullopt},
      {0, os::kErrorAccessDenied, std::nullopt},
  };
  for (const Case& c : cases) {
    os::fake::FakeThemeSetting setting;
    setting.value = c.value;
    setting.error = c.error;
    EXPECT_EQ(DarkTitleBar(setting), c.dark) << c.value << " " << c.error;
    // Read again at every call: a colourisation change sees the new value.
    setting.value = c.value == 0 ? 1 : 0;
    DarkTitleBar(setting);
    EXPECT_EQ(setting.Reads(), 2);
  }
}

#ifdef _WIN32
constexpr wchar_t kPersonalizeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kValueName[] = L"AppsUseLightTheme";

// Puts back what the prefix held before the test.
class SavedValue {
 public:
  SavedValue() {
    DWORD size = sizeof(value_);
    if (::RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kValueName, RRF_RT_REG_DWORD, nullptr,
                       &value_, &size) == ERROR_SUCCESS) {
      saved_ = true;
    }
  }
  ~SavedValue() {
    if (saved_) {
      ::RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalizeKey, kValueName, REG_DWORD, &value_,
                        sizeof(value_));
    } else {
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kPersonalizeKey, kValueName);
    }
  }

 private:
  DWORD value_ = 0;
  bool saved_ = false;
};

// One test, so that no parallel test of this program writes the value meanwhile.
TEST(SystemThemeSettingTest, ReadsTheUsersRegistryValue) {
  const SavedValue saved;
  const auto setDword = [](DWORD value) {
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalizeKey, kValueName, REG_DWORD, &value,
                                sizeof(value)),
              ERROR_SUCCESS);
  };
  setDword(0);
  EXPECT_EQ(DarkTitleBar(), true);
  setDword(1);
  EXPECT_EQ(DarkTitleBar(), false);

  // Another type than DWORD: not read, so nothing is changed.
  const wchar_t text[] = L"0";
  ASSERT_EQ(
      ::RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalizeKey, kValueName, REG_SZ, text, sizeof(text)),
      ERROR_SUCCESS);
  std::uint32_t value = 7;
  EXPECT_EQ(os::SystemThemeSetting().ReadAppsUseLightTheme(value), 1630u);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(DarkTitleBar(), std::nullopt);

  ASSERT_EQ(::RegDeleteKeyValueW(HKEY_CURRENT_USER, kPersonalizeKey, kValueName), ERROR_SUCCESS);
  EXPECT_EQ(os::SystemThemeSetting().ReadAppsUseLightTheme(value), os::kErrorFileNotFound);
  EXPECT_EQ(DarkTitleBar(), std::nullopt);
}
#else
TEST(SystemThemeSettingTest, LinuxHasNoValue) {
  std::uint32_t value = 7;
  EXPECT_EQ(os::SystemThemeSetting().ReadAppsUseLightTheme(value), os::kErrorFileNotFound);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(DarkTitleBar(), std::nullopt);
}
#endif

}  // namespace
}  // namespace tovi::host
