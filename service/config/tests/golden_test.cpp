// Whole documents: the configurations the application builds, rewritten in each filter mode,
// compared byte for byte with the runtime configuration the proxy core is started with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "golden_documents.h"
#include "test_support.h"
#include "tovi/os/fake/fake_name_lookup.h"
#include "tovi/service/runtime_config.h"

namespace tovi::service {
namespace {

using os::fake::FakeAnswer;
using ::testing::ElementsAre;
using testing::GoldenDocuments;

// One filter setting; `name` is the middle part of the expected document's file name.
struct GoldenMode {
  const char* name;
  const char* filterMode;
  std::vector<std::string> apps;
};

// `variant` picks the client document, and `serverAddress` is the one bypass address expected from
// it.
struct GoldenCase {
  const char* variant;
  const char* serverAddress;
};

// "normal" uses the allow mode with no programs, which leaves the allow-list off and the proxy as
// the default outbound.
const GoldenMode kModes[] = {
    {"normal", "allow", {}},
    {"allow", "allow", {"chrome.exe", "Telegram.exe"}},
    {"disallow", "disallow", {"steam.exe", "qbittorrent.exe"}},
};

const GoldenCase kCases[] = {
    {"reality", "192.0.2.10"},
    {"reality_fragment", "192.0.2.10"},
    {"xhttp_tls", "198.51.100.20"},
    {"xhttp_reality_fragment", "203.0.113.45"},
};

// An unknown name is recorded as a test failure and yields an empty text; that text is static, so
// the returned reference stays valid.
const std::string& Document(const std::string& name) {
  static const std::string missing;
  const auto found = GoldenDocuments().find(name);
  EXPECT_NE(found, GoldenDocuments().end()) << "no golden document " << name;
  return found == GoldenDocuments().end() ? missing : found->second;
}

TEST(GoldenTest, ApplicationConfigurationsBecomeTheExpectedRuntimeConfiguration) {
  // Set to a folder to write the documents this build produces (after a deliberate change).
  const char* writeTo = std::getenv("TOVI_GOLDEN_OUT");
  // Four variants in three modes give twelve documents, such as reality.allow.runtime.json; the
  // trace names the one that failed.
  for (const GoldenCase& golden : kCases) {
    for (const GoldenMode& mode : kModes) {
      const std::string expectedName =
          std::string(golden.variant) + "." + mode.name + ".runtime.json";
      SCOPED_TRACE(expectedName);
      testing::TempProgramData programData;
      os::fake::FakeNameLookup lookup;
      // Two addresses, of which the first has to end up in the document and in the state.
      lookup.answers["nl-ams-1.tovi.example"] = FakeAnswer::Addresses({"192.0.2.10", "192.0.2.11"});
      lookup.answers["de-fra-2.tovi.example"] = FakeAnswer::Addresses({"198.51.100.20"});
      // Starts with a leftover address, so the exact match on one address below also proves that
      // the list is emptied.
      RuntimeConfigState state{"Ethernet 2", {"10.9.9.9"}};

      const std::string runtime =
          BuildRuntimeConfig(state, Document(std::string(golden.variant) + ".client.json"),
                             mode.filterMode, mode.apps, lookup, programData.fileSystem);

      // Written before the comparison, so a mismatch still leaves its document behind. Binary mode
      // keeps line endings as they are.
      if (writeTo != nullptr) {
        std::ofstream(std::string(writeTo) + "/" + expectedName, std::ios::binary) << runtime;
      }
      EXPECT_EQ(runtime, Document(expectedName));
      EXPECT_THAT(state.serverAddresses, ElementsAre(golden.serverAddress));
    }
  }
}

}  // namespace
}  // namespace tovi::service
