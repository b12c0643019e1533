// The proxy core's start on Windows: the child gets exactly its standard handles.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tovi/os/fake/temp_dir.h"
#include "tovi/os/fake/win32_call_recorder.h"
#include "tovi/os/process.h"

namespace tovi::os {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The probe's output holds this file name when the marker's handle reached it, which is what the
// tests search for.
constexpr wchar_t kMarkerName[] = L"inherited_marker.txt";

// The probe is expected in the same folder as the test program.
std::filesystem::path ProbePath() {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path() / "tovi_handle_probe.exe";
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An inheritable handle of this process that nobody meant for the child.
class InheritableMarker {
 public:
  explicit InheritableMarker(const std::filesystem::path& folder) {
    // TRUE makes the handle inheritable, so any child started with plain inheritance receives it.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    handle_ = ::CreateFileW((folder / kMarkerName).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                            &attributes, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~InheritableMarker() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // An inherited handle keeps its numeric value in the child, so this decimal text is all the
  // probe needs to look for it.
  std::string Value() const { return std::to_string(reinterpret_cast<std::uintptr_t>(handle_)); }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

std::string Quoted(const std::filesystem::path& path) {
  return "\"" + path.string() + "\"";
}

// What the probe says of the marker's handle value, started the way the service starts its core.
std::string ProbeThroughTheLayer(const std::filesystem::path& folder,
                                 const InheritableMarker& marker) {
  Processes& processes = SystemProcesses();
  std::unique_ptr<StandardHandle> input;
  std::unique_ptr<StandardHandle> output;
  const auto log = folder / "probe.log";
  // Each early return gives a text that starts with neither "closed" nor "open ", so the caller's
  // check fails and prints the step that went wrong.
  if (processes.OpenNullInput(input) != kErrorSuccess) return "no input";
  if (processes.CreateOutputFile(log, output) != kErrorSuccess) return "no output";
  std::unique_ptr<Process> child;
  const WinError started =
      processes.StartSuspended({ProbePath(), Quoted(ProbePath()) + " " + marker.Value(), folder,
                                input.get(), output.get(), output.get()},
                               child);
  if (started != kErrorSuccess) return "not started " + std::to_string(started);
  // The parent lets go of its own handles while the child is still suspended; the child writes
  // through the ones it was given.
  output.reset();
  input.reset();
  if (child->Resume() != kErrorSuccess) return "not resumed";
  if (child->Wait(std::chrono::seconds(30)) != WaitResult::kEnded) return "did not end";
  return ReadAll(log);
}

// Works in two steps: a plain start first proves that the probe can see the marker, then a start
// through the layer must not show it.
TEST(WindowsProcessTest, TheChildFindsAnInheritableHandleOfItsParentClosed) {
  fake::TempDir temp;
  InheritableMarker marker(temp.Path());
  ASSERT_TRUE(marker.Valid());

  // The probe can tell: started with every inheritable handle, it sees the marker.
  const auto log = temp.Path() / "plain.log";
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  HANDLE out = ::CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Without this flag the standard handles set below would be ignored and the log would stay
  // empty.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = out;
  std::wstring commandLine = L"\"" + ProbePath().wstring() + L"\" " +
                             std::wstring(marker.Value().begin(), marker.Value().end());
  PROCESS_INFORMATION information{};
  // TRUE with no handle list passes on every inheritable handle, the marker included. The command
  // line goes in as a writable buffer because CreateProcessW may change it.
  ASSERT_TRUE(::CreateProcessW(ProbePath().c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                               CREATE_NO_WINDOW, nullptr, temp.Path().c_str(), &startup,
                               &information))
      << ::GetLastError();
  ::CloseHandle(out);
  ::WaitForSingleObject(information.hProcess, 30000);
  ::CloseHandle(information.hThread);
  ::CloseHandle(information.hProcess);
  // The control for the check below: if the probe could not recognise the marker, its absence
  // there would prove nothing.
  ASSERT_THAT(ReadAll(log), HasSubstr("inherited_marker.txt"));

  // Started as the service starts its core: the marker is not the child's.
  const std::string seen = ProbeThroughTheLayer(temp.Path(), marker);
  // "open " is accepted too, because handle values belong to one process and the child may have a
  // handle of its own at that number. What counts is that it is not the marker's file.
  EXPECT_THAT(seen,
              ::testing::AnyOf(::testing::StartsWith("closed"), ::testing::StartsWith("open ")));
  EXPECT_THAT(seen, Not(HasSubstr("inherited_marker.txt")));
}

TEST(WindowsProcessTest, TheChildIsGivenExactlyItsTwoStandardHandles) {
  fake::TempDir temp;
  InheritableMarker marker(temp.Path());
  ASSERT_TRUE(marker.Valid());
  // Has to exist before the probe is started, as the checks below read the calls made during that
  // start.
  fake::Win32CallRecorder recorder;
  const std::string seen = ProbeThroughTheLayer(temp.Path(), marker);
  EXPECT_THAT(seen, Not(HasSubstr("inherited_marker.txt")));

  std::uintptr_t nul = 0;
  std::uintptr_t log = 0;
  std::vector<fake::RecordedCall> lists;
  std::vector<fake::RecordedCall> creations;
  for (const auto& call : recorder.Calls()) {
    if (call.name == "CreateFileW" && call.path == L"NUL") nul = call.handle;
    // Matched by its ending, since the log is opened by its full path in the temporary folder; NUL
    // is opened by its bare name.
    if (call.name == "CreateFileW" && call.path.ends_with(L"probe.log")) {
      log = call.handle;
      // A handle can only be passed on through the list if it is itself inheritable.
      EXPECT_TRUE(call.inherit);
    }
    if (call.name == "UpdateProcThreadAttribute") lists.push_back(call);
    if (call.name == "CreateProcessW") creations.push_back(call);
  }
  ASSERT_NE(nul, 0u);
  ASSERT_NE(log, 0u);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].value, static_cast<std::uint32_t>(PROC_THREAD_ATTRIBUTE_HANDLE_LIST));
  // Three handles went into the start, but output and error are the same one, so the list holds
  // two entries, input first.
  EXPECT_THAT(lists[0].handles, ElementsAre(nul, log));
  ASSERT_EQ(creations.size(), 1u);
  // The list narrows inheritance and does not replace it, so the inherit flag must still be TRUE.
  EXPECT_TRUE(creations[0].inherit);
  EXPECT_EQ(creations[0].value, static_cast<std::uint32_t>(CREATE_SUSPENDED | CREATE_NO_WINDOW |
                                                           EXTENDED_STARTUPINFO_PRESENT));
  // The list sits in the extended part of the startup structure; Windows reads it only with the
  // matching flag and this larger size.
  EXPECT_EQ(creations[0].size, sizeof(STARTUPINFOEXW));
  // The list handed over is the one the handles were written into.
  EXPECT_EQ(creations[0].handle, lists[0].handle);
  EXPECT_EQ(creations[0].path, ProbePath().wstring());
}

}  // namespace
}  // namespace tovi::os
