/*
 * Tests how calls submitted to a VpnServiceBridge reach a service and how the replies come back as
 * answers, with both ends played by in-memory fakes. A submitted call goes to FakeService::Send.
 * Its completion record is posted to UiQueue, and the answer lands in Answers once the test thread
 * pumps the queue or the bridge drains it. The later tests call DeliverVpnCompletion and
 * VpnMethodTimeout directly, without the fixture. Waits are bounded by time-outs that return
 * silently, so a lost call shows up in the checks that follow.
 */
#include "tovi/host/vpn_service_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tovi::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The kind decides which fields carry meaning: value for a success, code and message for an error.
// Result leaves the others null or empty, so tests can compare whole answers.
struct Answer {
  enum Kind { kSuccess, kError, kNotImplemented } kind;
  json value;
  std::string code;
  std::string message;
};

// Collects the outcome of calls under the ids the tests choose. The results it makes keep a
// reference to it, so it must outlive any call still pending.
class Answers {
 public:
  class Result final : public VpnPendingResult {
   public:
    Result(Answers& owner, int id) : owner_(owner), id_(id) {}
    void Success(const json& value) override { owner_.Add(id_, {Answer::kSuccess, value, {}, {}}); }
    void Error(const std::string& code, const std::string& message) override {
      owner_.Add(id_, {Answer::kError, nullptr, code, message});
    }
    void NotImplemented() override { owner_.Add(id_, {Answer::kNotImplemented, nullptr, {}, {}}); }

   private:
    Answers& owner_;
    int id_;
  };

  std::unique_ptr<VpnPendingResult> Make(int id) { return std::make_unique<Result>(*this, id); }
  void Add(int id, Answer answer) {
    std::lock_guard lock(mutex_);
    // A second answer to an id fails the test but does not stop it. The map keeps the first answer
    // while order_ records both: answering id 1 twice leaves one entry in byId_ and {1, 1} in
    // order_.
    EXPECT_EQ(byId_.count(id), 0u) << "answered twice: " << id;
    byId_.emplace(id, answer);
    order_.push_back(id);
  }
  std::map<int, Answer> ById() const {
    std::lock_guard lock(mutex_);
    return byId_;
  }
  std::vector<int> Order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<int, Answer> byId_;
  std::vector<int> order_;
};

// The UI thread's message queue, pumped by the test thread.
class UiQueue {
 public:
  // The record travels as an integer, the form DeliverVpnCompletion takes. With refuse set nothing
  // is queued, and false tells the bridge that the record was not taken.
  bool Post(VpnBridgeCompletion* record) {
    std::lock_guard lock(mutex_);
    if (refuse) return false;
    queue_.push_back(reinterpret_cast<std::uintptr_t>(record));
    posted_.notify_all();
    return true;
  }
  // Delivers what is queued; waits up to the time-out for at least `count` deliveries in all.
  void PumpUntil(int count, std::chrono::milliseconds timeout = 5000ms) {
    // One deadline covers the whole call, not each record. Records already queued are still
    // delivered after it has passed, because wait_until returns the predicate's result.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count runs over the queue's whole life, including deliveries made by Drain. A test that
    // pumps after every call must therefore ask for 1, then 2, then 3.
    while (delivered_ < count) {
      std::unique_lock lock(mutex_);
      if (!posted_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return;
      const std::uintptr_t record = queue_.front();
      queue_.pop_front();
      // Delivery runs without the lock, so a worker can post meanwhile, and code reached from the
      // delivery can use the queue without deadlock.
      lock.unlock();
      EXPECT_TRUE(DeliverVpnCompletion(kVpnCompletionMessage, record));
      ++delivered_;
    }
  }
  void Drain() {
    for (;;) {
      std::unique_lock lock(mutex_);
      if (queue_.empty()) return;
      const std::uintptr_t record = queue_.front();
      queue_.pop_front();
      lock.unlock();
      DeliverVpnCompletion(kVpnCompletionMessage, record);
      ++delivered_;
    }
  }

  bool refuse = false;

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::uintptr_t> queue_;
  int delivered_ = 0;
};

// A service stand-in: records requests and their time-outs, checks that none overlap, and can
// hold a request until the test lets it go.
class FakeService {
 public:
  json Send(const json& request, std::chrono::milliseconds timeout) {
    // fetch_add returns the number of requests before this one, so anything but 0 means another
    // Send has not finished yet.
    EXPECT_EQ(inFlight_.fetch_add(1), 0) << "requests overlap";
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(request);
      timeouts_.push_back(timeout);
      arrived_.notify_all();
      if (request.value("method", "") == holdMethod) {
        // Waiting gives up the mutex, so WaitForRequests and Requests still work while a request
        // is held. The released flag stays set, so later requests of the held method pass straight
        // through.
        released_.wait(lock, [&] { return released; });
      }
    }
    inFlight_.fetch_sub(1);
    // Without a set reply the method name is echoed as the result, which lets a test match an
    // answer to its call: "m3" comes back as "m3".
    if (reply.is_null()) return json{{"ok", true}, {"result", request["method"]}};
    return reply;
  }
  void WaitForRequests(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 5s, [&] { return requests_.size() >= count; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released = true;
    released_.notify_all();
  }
  std::vector<json> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::string holdMethod;
  bool released = false;
  json reply;

 private:
  std::atomic<int> inFlight_{0};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable released_;
  std::vector<json> requests_;
  std::vector<std::chrono::milliseconds> timeouts_;
};

class VpnServiceBridgeTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, so the bridge has to be destroyed before it. Tests keep it
  // in a local variable, which goes before the fixture's members do.
  std::unique_ptr<VpnServiceBridge> MakeBridge() {
    return std::make_unique<VpnServiceBridge>(
        [this](VpnBridgeCompletion* record) { return ui.Post(record); }, [this] { ui.Drain(); },
        [this](const json& request, std::chrono::milliseconds timeout) {
          return service.Send(request, timeout);
        });
  }
  static json Call(const std::string& method) { return json{{"method", method}, {"args", {}}}; }

  Answers answers;
  UiQueue ui;
  FakeService service;
};

TEST_F(VpnServiceBridgeTest, CallsReachTheServiceInOrderOneAtATime) {
  auto bridge = MakeBridge();
  for (int i = 0; i < 20; ++i) bridge->Submit(Call("m" + std::to_string(i)), answers.Make(i));
  ui.PumpUntil(20);
  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(requests[i]["method"], "m" + std::to_string(i));
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(answers.Order(), expected);
  EXPECT_EQ(answers.ById()[3].value, "m3");
}

TEST_F(VpnServiceBridgeTest, ClosingDuringSlowStartWaitsAnswersItFirstAndCancelsTheRest) {
  service.holdMethod = "start";
  auto bridge = MakeBridge();
  bridge->Submit(Call("start"), answers.Make(1));
  bridge->Submit(Call("isRunning"), answers.Make(2));
  bridge->Submit(Call("status"), answers.Make(3));
  // The start must already be with the service when closing begins; still queued, it would be
  // cancelled like the other two.
  service.WaitForRequests(1);

  // The release comes from another thread because stopping blocks this one. The limit below is 150
  // ms rather than 200 because part of the sleep may have passed before the clock is read.
  auto releaser = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);
    service.Release();
  });
  const auto before = std::chrono::steady_clock::now();
  StopVpnServiceBridge(*bridge);  // blocks until the start has finished
  EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
  releaser.get();

  // A call made while closing is answered at once.
  bridge->Submit(Call("stop"), answers.Make(4));

  const auto byId = answers.ById();
  ASSERT_EQ(byId.size(), 4u);
  // Nothing pumps the queue in this test, so the answer to call 1 relies on the bridge using its
  // drain callback while stopping.
  EXPECT_EQ(answers.Order(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(byId.at(1).kind, Answer::kSuccess);
  for (int id : {2, 3, 4}) {
    EXPECT_EQ(byId.at(id).code, "CANCELLED");
    EXPECT_EQ(byId.at(id).message, "Windows app is closing");
  }
  EXPECT_EQ(service.Requests().size(), 1u);  // nothing sent after closing began
}

TEST_F(VpnServiceBridgeTest, RepliesBecomeAnswers) {
  struct Case {
    json reply;
    Answer::Kind kind;
    json value;
    std::string code;
    std::string message;
  };
  // A missing "ok" counts as false, and an error without code or message gets the default texts. A
  // wrong type is not converted: "yes" for "ok" is an invalid response. The bracketed texts are
  // the JSON library's own exception messages, so a library release that rewords them breaks these
  // cases.
  const std::vector<Case> cases = {
      {{{"ok", true}}, Answer::kSuccess, nullptr, "", ""},
      {{{"ok", true}, {"result", 5}}, Answer::kSuccess, 5, "", ""},
      {{{"ok", false}}, Answer::kError, nullptr, "NATIVE_FAILURE", "Windows VPN operation failed"},
      {{{"ok", false}, {"code", "VPN_IN_USE"}, {"message", "busy"}},
       Answer::kError,
       nullptr,
       "VPN_IN_USE",
       "busy"},
      {{{"ok", false}, {"code", "METHOD_UNAVAILABLE"}, {"message", "x"}},
       Answer::kNotImplemented,
       nullptr,
       "",
       ""},
      {json::object(), Answer::kError, nullptr, "NATIVE_FAILURE", "Windows VPN operation failed"},
      {json::array({1}), Answer::kError, nullptr, "INVALID_NATIVE_RESPONSE",
       "[json.exception.type_error.306] cannot use value() with array"},
      {{{"ok", "yes"}},
       Answer::kError,
       nullptr,
       "INVALID_NATIVE_RESPONSE",
       "[json.exception.type_error.302] type must be boolean, but is string"},
      {{{"ok", false}, {"code", 7}},
       Answer::kError,
       nullptr,
       "INVALID_NATIVE_RESPONSE",
       "[json.exception.type_error.302] type must be string, but is number"},
  };
  auto bridge = MakeBridge();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The reply is changed only between calls: the pump below has delivered the previous answer,
    // so the worker has finished with the old reply.
    service.reply = cases[i].reply;
    bridge->Submit(Call("status"), answers.Make(static_cast<int>(i)));
    ui.PumpUntil(static_cast<int>(i) + 1);
    const Answer answer = answers.ById().at(static_cast<int>(i));
    EXPECT_EQ(answer.kind, cases[i].kind) << cases[i].reply.dump();
    EXPECT_EQ(answer.value, cases[i].value) << cases[i].reply.dump();
    EXPECT_EQ(answer.code, cases[i].code) << cases[i].reply.dump();
    EXPECT_EQ(answer.message, cases[i].message) << cases[i].reply.dump();
  }
}

TEST_F(VpnServiceBridgeTest, WorkerFailuresAreNativeFailures) {
  auto bridge = MakeBridge();
  bridge->Submit(json{{"method", "runHelper"}, {"args", {{"timeoutMs", "abc"}}}}, answers.Make(1));
  ui.PumpUntil(1);
  EXPECT_EQ(answers.ById().at(1).code, "NATIVE_FAILURE");
  EXPECT_EQ(answers.ById().at(1).message, "invalid stoi argument");
  // The bad time-out is found before anything is sent, so the service sees no request, yet the
  // call is still answered.
  EXPECT_TRUE(service.Requests().empty());
}

TEST_F(VpnServiceBridgeTest, UnpostedCompletionLeavesTheCallUnanswered) {
  ui.refuse = true;
  auto bridge = MakeBridge();
  bridge->Submit(Call("status"), answers.Make(1));
  // Without this wait the call could still be queued when the bridge stops, and it would then be
  // answered as cancelled.
  service.WaitForRequests(1);
  StopVpnServiceBridge(*bridge);
  EXPECT_TRUE(answers.ById().empty());
}

TEST(DeliverVpnCompletionTest, OnlyRecordsTheBridgePostedAreDelivered) {
  // The result tells whether the message was the bridge's, not whether a record was delivered:
  // another message number gives false, while an unknown record under the right number gives true
  // and is dropped.
  EXPECT_FALSE(DeliverVpnCompletion(0x8048, 0));
  VpnBridgeCompletion stranger;
  EXPECT_TRUE(
      DeliverVpnCompletion(kVpnCompletionMessage, reinterpret_cast<std::uintptr_t>(&stranger)));
  EXPECT_TRUE(DeliverVpnCompletion(kVpnCompletionMessage, 0x1234));

  // A posted record is delivered once; the same address again is dropped.
  Answers answers;
  std::vector<std::uintptr_t> posted;
  std::mutex mutex;
  {
    VpnServiceBridge bridge(
        [&](VpnBridgeCompletion* record) {
          std::lock_guard lock(mutex);
          posted.push_back(reinterpret_cast<std::uintptr_t>(record));
          return true;
        },
        {},
        [](const json&, std::chrono::milliseconds) {
          return json{{"ok", true}};
        });
    bridge.Submit(json{{"method", "status"}}, answers.Make(1));
    StopVpnServiceBridge(bridge);
  }
  ASSERT_EQ(posted.size(), 1u);
  // The record is delivered after its bridge has been destroyed, so it must not depend on the
  // bridge still being there.
  EXPECT_TRUE(DeliverVpnCompletion(kVpnCompletionMessage, posted[0]));
  EXPECT_TRUE(DeliverVpnCompletion(kVpnCompletionMessage, posted[0]));
  EXPECT_EQ(answers.ById().size(), 1u);
}

TEST(VpnMethodTimeoutTest, ByMethod) {
  // Helper time-outs are held between 1000 and 30000 ms, with 20000 when none is given. The text
  // is read as stoi reads it: leading blanks and a plus sign are accepted and reading stops at the
  // first non-digit, so " \t+2500ms" gives 2500, while "-7" is raised to 1000.
  const std::vector<std::pair<json, long long>> cases = {
      {{{"method", "start"}}, 30000},
      {{{"method", "stop"}}, 30000},
      {{{"method", "isRunning"}}, 1000},
      {{{"method", "status"}}, 1000},
      {{{"method", "trafficStats"}}, 1000},
      {{{"method", "tunnelState"}}, 1000},
      {{{"method", "setAppRules"}}, 10000},
      {{{"method", "getXrayLastError"}}, 10000},
      {json::object(), 10000},
      {{{"method", "runHelper"}}, 20000},
      {{{"method", "runHelper"}, {"args", json::object()}}, 20000},
      {{{"method", "runHelper"}, {"args", {{"timeoutMs", "500"}}}}, 1000},
      {{{"method", "runHelper"}, {"args", {{"timeoutMs", "45000"}}}}, 30000},
      {{{"method", "runHelper"}, {"args", {{"timeoutMs", " \t+2500ms"}}}}, 2500},
      {{{"method", "runHelper"}, {"args", {{"timeoutMs", "-7"}}}}, 1000},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(VpnMethodTimeout(request).count(), expected) << request.dump();
  }
}

TEST(VpnMethodTimeoutTest, BadHelperTimeoutsRaise) {
  auto helper = [](json value) {
    return json{{"method", "runHelper"}, {"args", {{"timeoutMs", value}}}};
  };
  // The stoi texts are worded as in Microsoft's C++ runtime; other standard libraries word them
  // differently. 2147483648 is one above the largest 32-bit int, and a JSON number is refused even
  // when its value would be in range.
  const std::vector<std::pair<json, std::string>> cases = {
      {"abc", "invalid stoi argument"},
      {"", "invalid stoi argument"},
      {"-", "invalid stoi argument"},
      {"2147483648", "stoi argument out of range"},
      {"99999999999999999999", "stoi argument out of range"},
      {20000, "[json.exception.type_error.302] type must be string, but is number"},
  };
  for (const auto& [value, text] : cases) {
    try {
      VpnMethodTimeout(helper(value));
      ADD_FAILURE() << "no exception for " << value.dump();
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), text) << value.dump();
    }
  }
  // The smallest 32-bit int still converts, so it is raised to the lower limit instead of
  // throwing.
  EXPECT_EQ(VpnMethodTimeout(helper("-2147483648")).count(), 1000);
}

}  // namespace
}  // namespace tovi::host
