// The arguments handed to the application module: the conversion over tables of both encodings,
// and the real process's command line as the system splits it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "this_program.h"
#include "tovi/host/application_arguments.h"
#include "tovi/os/fake/temp_dir.h"
#include "tovi/os/process.h"

namespace tovi::host {
namespace {

using Strings = std::vector<std::string>;

TEST(WideToUtf8Test, ConvertsWellFormedTextAndEmptiesTheRest) {
  EXPECT_EQ(WideToUtf8(u""), "");
  EXPECT_EQ(WideToUtf8(u"--flag=1"), "--flag=1");
  EXPECT_EQ(WideToUtf8(u"\u00e4 \u043e\u043a \u0622\u0645\u0627\u062f\u0647"),
            "\xc3\xa4 \xd0\xbe\xd0\xba \xd8\xa2\xd9\x85\xd8\xa7\xd8\xaf\xd9\x87");
  EXPECT_EQ(WideToUtf8(u"\U0001F1EE\U0001F1F7"), "\xf0\x9f\x87\xae\xf0\x9f\x87\xb7");
  const char16_t unpairedHigh[] = {u'a', 0xD83C, u'b', 0};
  const char16_t unpairedLow[] = {0xDC00, 0};
  const char16_t cutAtEnd[] = {u'a', 0xD83C, 0};
  EXPECT_EQ(WideToUtf8(unpairedHigh), "");
  EXPECT_EQ(WideToUtf8(unpairedLow), "");
  EXPECT_EQ(WideToUtf8(cutAtEnd), "");
}

TEST(ApplicationArgumentsTest, LeavesOutTheProgramNameAndKeepsEveryPlace) {
  const char16_t unpaired[] = {u'x', 0xDFFF, 0};
  EXPECT_EQ(ApplicationArguments(std::vector<std::u16string>{}), Strings{});
  EXPECT_EQ(ApplicationArguments(std::vector<std::u16string>{u"C:\\tovi\\tovi_vpn.exe"}),
            Strings{});
  EXPECT_EQ(ApplicationArguments(
                std::vector<std::u16string>{u"tovi_vpn", u"a", unpaired, u"", u"\u00e4"}),
            (Strings{"a", "", "", "\xc3\xa4"}));

  EXPECT_EQ(ApplicationArguments(std::vector<std::string>{}), Strings{});
  EXPECT_EQ(ApplicationArguments(std::vector<std::string>{"/opt/tovi/tovi_vpn"}), Strings{});
  // A lone continuation byte, an overlong slash, an encoded surrogate, a cut sequence.
  EXPECT_EQ(ApplicationArguments(std::vector<std::string>{"tovi_vpn", "a", "\x80", "\xc0\xaf",
                                                          "\xed\xa0\x80", "\xc3", "\xc3\xa4"}),
            (Strings{"a", "", "", "", "", "\xc3\xa4"}));
}

// A real child process, started with a Windows command line (the Linux layer splits it by the
// same rules), prints what it would hand to the application.
TEST(CommandLineArgumentsTest, SplitsTheProcessCommandLine) {
  const os::fake::TempDir folder;
  const auto program =
      testing::ThisProgram().parent_path() /
      ("tovi_host_arguments_program" + testing::ThisProgram().extension().string());
  std::string commandLine = "\"" + program.string() +
                            "\" plain \"two words\" \"\" \xc3\xa4\xd0\xbe\xd0\xba "
                            "back\\\\\\\"slash dir\\\\ \"quoted\\\\\"";
  Strings expected = {"plain",         "two words", "",        "\xc3\xa4\xd0\xbe\xd0\xba",
                      "back\\\"slash", "dir\\\\",   "quoted\\"};
#ifndef _WIN32
  // Not UTF-8: handed on as an empty text, in its place.
  commandLine += " \xff last";
  expected.push_back("");
  expected.push_back("last");
#endif

  os::Processes& processes = os::SystemProcesses();
  std::unique_ptr<os::StandardHandle> input;
  std::unique_ptr<os::StandardHandle> output;
  ASSERT_EQ(processes.OpenNullInput(input), os::kErrorSuccess);
  ASSERT_EQ(processes.CreateOutputFile(folder.Path() / "out.txt", output), os::kErrorSuccess);
  std::unique_ptr<os::Process> child;
  ASSERT_EQ(
      processes.StartSuspended(
          {program, commandLine, folder.Path(), input.get(), output.get(), output.get()}, child),
      os::kErrorSuccess);
  output.reset();
  ASSERT_EQ(child->Resume(), os::kErrorSuccess);
  ASSERT_EQ(child->Wait(std::chrono::seconds(30)), os::WaitResult::kEnded);
  std::uint32_t exitCode = 1;
  ASSERT_EQ(child->ExitCode(exitCode), os::kErrorSuccess);
  EXPECT_EQ(exitCode, 0u);

  // One argument a line, with its bytes as hexadecimal pairs.
  std::ifstream file(folder.Path() / "out.txt", std::ios::binary);
  Strings printed;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string bytes;
    for (std::size_t at = 0; at + 1 < line.size(); at += 2) {
      bytes += static_cast<char>(std::stoi(line.substr(at, 2), nullptr, 16));
    }
    printed.push_back(bytes);
  }
  EXPECT_EQ(printed, expected);
}

}  // namespace
}  // namespace tovi::host
