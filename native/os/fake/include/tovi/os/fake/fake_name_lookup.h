// A resolver for tests: each host name gets a scripted answer (an address list, a failure with
// any code, at the start or on completion, or no completion at all until cancelled). Address
// literals are recognised by the machine's own rules. Records what was asked.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tovi/os/name_lookup.h"

namespace tovi::os::fake {

struct FakeAnswer {
  // What Start returns; kErrorIoPending for a lookup that completes later.
  WinError startCode = kErrorIoPending;
  // Whether completion is signalled before a cancel.
  bool completes = true;
  // The result code of the completed lookup.
  WinError result = kErrorSuccess;
  std::vector<std::string> addresses;

  static FakeAnswer Addresses(std::vector<std::string> addresses);
  static FakeAnswer FailsWith(WinError code);
  static FakeAnswer FailsAtStart(WinError code);
  static FakeAnswer NeverCompletes();
};

struct FakeLookupRecord {
  std::string host;
  std::chrono::milliseconds hint{0};
  std::vector<std::chrono::milliseconds> waits;
  bool cancelled = false;
};

class FakeNameLookup final : public NameLookup {
 public:
  explicit FakeNameLookup(NameLookup& real = SystemNameLookup()) : real_(real) {}

  // Scripting (set before use).
  std::map<std::string, FakeAnswer> answers;
  // For hosts without an answer of their own.
  FakeAnswer otherwise = FakeAnswer::FailsWith(kWsaHostNotFound);
  // Fails CreateIPv4Lookup (the completion event cannot be created).
  WinError createError = kErrorSuccess;

  // Observations: one record per started lookup, in order.
  std::vector<FakeLookupRecord> Records() const;
  std::vector<std::string> Hosts() const;

  bool IsAddressLiteral(std::string_view host) override;
  WinError CreateIPv4Lookup(std::unique_ptr<IPv4Lookup>& out) override;

  // Used by the lookups it hands out.
  FakeAnswer AnswerFor(const std::string& host) const;
  void Record(const FakeLookupRecord& record);

 private:
  NameLookup& real_;
  mutable std::mutex mutex_;
  std::vector<FakeLookupRecord> records_;
};

}  // namespace tovi::os::fake
