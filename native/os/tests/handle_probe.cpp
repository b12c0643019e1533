// Started by a test with a handle value of the test's own: prints "closed" when that value is
// no handle here, else "open " and the path of the file it names (or "?" when it names none).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto value = static_cast<std::uintptr_t>(std::strtoull(argv[1], nullptr, 10));
  const HANDLE handle = reinterpret_cast<HANDLE>(value);
  DWORD flags = 0;
  if (!::GetHandleInformation(handle, &flags)) {
    std::printf("closed\n");
    return 0;
  }
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetFinalPathNameByHandleW(handle, path, MAX_PATH, FILE_NAME_NORMALIZED);
  std::string text = "?";
  if (length > 0 && length < MAX_PATH) {
    text.clear();
    for (DWORD i = 0; i < length; ++i) text += path[i] < 128 ? static_cast<char>(path[i]) : '_';
  }
  std::printf("open %s\n", text.c_str());
  return 0;
}
