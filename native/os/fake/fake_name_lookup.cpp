/*
 * Answers IPv4 lookups from a table of scripted results, with the same steps as an asynchronous
 * lookup. Start picks the answer for the host, Wait settles a pending one, and the result and
 * address are read afterwards. Each lookup keeps its own record of host, waits and cancellation,
 * and hands it to the shared list when it is destroyed.
 */
#include "tovi/os/fake/fake_name_lookup.h"

namespace tovi::os::fake {

namespace {

// Holds a reference to the FakeNameLookup that made it, which must outlive it because the
// destructor still writes there.
class FakeIPv4Lookup final : public IPv4Lookup {
 public:
  explicit FakeIPv4Lookup(FakeNameLookup& owner) : owner_(owner) {}
  FakeIPv4Lookup(const FakeIPv4Lookup&) = delete;
  FakeIPv4Lookup& operator=(const FakeIPv4Lookup&) = delete;
  // A test sees the record only after the lookup is gone, and a lookup that was never started
  // leaves none.
  ~FakeIPv4Lookup() override {
    if (started_) owner_.Record(record_);
  }

  WinError Start(std::string_view host, std::chrono::milliseconds timeoutHint) override {
    started_ = true;
    record_.host = std::string(host);
    record_.hint = timeoutHint;
    answer_ = owner_.AnswerFor(record_.host);
    pending_ = answer_.startCode == kErrorIoPending;
    return answer_.startCode;
  }

  // Returns at once whatever the timeout, which is only recorded. False means the time ran out:
  // the answer never completes and nobody has cancelled.
  bool Wait(std::chrono::milliseconds timeout) override {
    record_.waits.push_back(timeout);
    if (!pending_) return true;
    if (answer_.completes || record_.cancelled) {
      pending_ = false;
      return true;
    }
    return false;
  }

  void Cancel() override { record_.cancelled = true; }

  WinError OverlappedResult() override {
    // Even an answer that will complete counts as pending until a Wait has settled it.
    if (pending_) return kErrorIoPending;
    // Cancelling changes the result only for an answer that never completes; one that completes
    // keeps its scripted result.
    return record_.cancelled && !answer_.completes ? kWsaCancelled : answer_.result;
  }

  std::optional<std::string> FirstAddress() override {
    // There is an address if Start succeeded at once, or if a pending lookup was waited for and
    // completed without error.
    const bool listed = answer_.startCode == kErrorSuccess ||
                        (answer_.startCode == kErrorIoPending && !pending_ && answer_.completes &&
                         answer_.result == kErrorSuccess);
    if (!listed || answer_.addresses.empty()) return std::nullopt;
    return answer_.addresses.front();
  }

 private:
  FakeNameLookup& owner_;
  FakeAnswer answer_;
  FakeLookupRecord record_;
  bool started_ = false;
  bool pending_ = false;
};

}  // namespace

FakeAnswer FakeAnswer::Addresses(std::vector<std::string> addresses) {
  FakeAnswer answer;
  answer.addresses = std::move(addresses);
  return answer;
}

FakeAnswer FakeAnswer::FailsWith(WinError code) {
  FakeAnswer answer;
  answer.result = code;
  return answer;
}

FakeAnswer FakeAnswer::FailsAtStart(WinError code) {
  FakeAnswer answer;
  answer.startCode = code;
  return answer;
}

// Wait keeps returning false for this answer until Cancel is called.
FakeAnswer FakeAnswer::NeverCompletes() {
  FakeAnswer answer;
  answer.completes = false;
  return answer;
}

std::vector<FakeLookupRecord> FakeNameLookup::Records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> FakeNameLookup::Hosts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> hosts;
  for (const auto& record : records_) hosts.push_back(record.host);
  return hosts;
}

bool FakeNameLookup::IsAddressLiteral(std::string_view host) {
  return real_.IsAddressLiteral(host);
}

WinError FakeNameLookup::CreateIPv4Lookup(std::unique_ptr<IPv4Lookup>& out) {
  if (createError != kErrorSuccess) return createError;
  out = std::make_unique<FakeIPv4Lookup>(*this);
  return kErrorSuccess;
}

FakeAnswer FakeNameLookup::AnswerFor(const std::string& host) const {
  // A host without an entry of its own gets the standing answer.
  const auto found = answers.find(host);
  return found != answers.end() ? found->second : otherwise;
}

void FakeNameLookup::Record(const FakeLookupRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

}  // namespace tovi::os::fake
