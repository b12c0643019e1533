/*
 * Checks the system's file system object against real files in temporary folders: attributes of
 * missing and present paths, appending, and parsing of security descriptors. Results are compared
 * as WinError values, with success required wherever later checks depend on it.
 */
#include "tovi/os/file_system.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tovi/os/fake/temp_dir.h"

namespace tovi::os {
namespace {

namespace fs = std::filesystem;

TEST(FileSystemTest, AttributesOfMissingFileAndFolder) {
  fake::TempDir temp;
  PathAttributes attributes;
  EXPECT_EQ(SystemFileSystem().QueryAttributes(temp.Path() / "missing", attributes),
            kErrorFileNotFound);
  ASSERT_EQ(SystemFileSystem().QueryAttributes(temp.Path(), attributes), kErrorSuccess);
  EXPECT_TRUE(attributes.directory);
  EXPECT_FALSE(attributes.link);
}

TEST(FileSystemTest, AppendCreatesThenAppends) {
  fake::TempDir temp;
  const fs::path file = temp.Path() / "log";
  ASSERT_EQ(SystemFileSystem().AppendToFile(file, "one\r\n"), kErrorSuccess);
  // The explicit length keeps the embedded null, which a plain literal would end at. The file then
  // holds 5 + 4 = 9 bytes, with no line ending translated.
  ASSERT_EQ(SystemFileSystem().AppendToFile(file, std::string("tw\0o", 4)), kErrorSuccess);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("one\r\ntw\0o", 9));
  // Appending creates a missing file but not a missing parent folder.
  EXPECT_NE(SystemFileSystem().AppendToFile(temp.Path() / "no" / "such", "x"), kErrorSuccess);
}

TEST(FileSystemTest, RuntimeDescriptorParsesAndMalformedOneIsRefused) {
  std::unique_ptr<SecurityDescriptor> descriptor;
  EXPECT_EQ(SystemFileSystem().ParseSecurityDescriptor(
                u"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;IU)", descriptor),
            kErrorSuccess);
  EXPECT_NE(descriptor, nullptr);
  std::unique_ptr<SecurityDescriptor> broken;
  // The last entry lacks its closing parenthesis.
  EXPECT_NE(SystemFileSystem().ParseSecurityDescriptor(u"O:SYD:P(A;OICI;FA;;;SY", broken),
            kErrorSuccess);
}

}  // namespace
}  // namespace tovi::os
