// The Linux pipe listener against a bare socket client in this process: the connection is
// closed only once the client has taken its answer, as a client whose read races the close can
// be told the pipe has ended although the answer is waiting.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "linux/unique_fd.h"
#include "tovi/os/event.h"
#include "tovi/os/fake/temp_dir.h"
#include "tovi/os/peer_process.h"
#include "tovi/os/pipe_listener.h"
#include "tovi/os/pipe_transfer.h"

namespace tovi::os {
namespace {

using namespace std::chrono_literals;
using linux_layer::UniqueFd;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kReply = "reply";
constexpr std::string_view kRefusal = "refused";
// Far beyond what the test waits, so that only the client's reading can end a connection.
constexpr auto kPatience = 10s;

// Serves every client handed out with kReply; refuses all clients unless `admitted`.
class Server {
 public:
  Server(const std::string& name, bool admitted) : listener_(name) {
    EXPECT_EQ(stop_.Create(), 0u);
    PipeAdmission admission;
    admission.check = [admitted](const PeerProcess&) {
      return admitted ? PeerVerdict::kTrusted : PeerVerdict::kRefused;
    };
    admission.refusal = std::string(kRefusal);
    admission.requestWait = kPatience;
    listener_.Admit(std::move(admission));
    EXPECT_EQ(listener_.CreateInstance(4096), kErrorSuccess);
    thread_ = std::async(std::launch::async, [this] { Run(); });
  }
  ~Server() {
    stop_.Set();
    thread_.get();
  }

 private:
  void Run() {
    while (!stop_.IsSet()) {
      if (listener_.WaitConnect(stop_, 50ms) != ConnectWait::kConnected) continue;
      std::string_view request;
      listener_.ReadRequest(request, kPatience, stop_);
      std::size_t moved = 0;
      std::string reply(kReply);
      PipeTransferWithTimeout(listener_.Connection(), PipeDirection::kWrite, reply.data(),
                              reply.size(), moved, kPatience, &stop_);
      listener_.AwaitClientDone(stop_, kPatience);
      listener_.CloseInstance();
      listener_.CreateInstance(4096);
    }
  }

  PipeListener listener_;
  Event stop_;
  std::future<void> thread_;
};

UniqueFd Connect(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fd.Reset();
  }
  return fd;
}

bool HungUp(int fd, std::chrono::milliseconds wait) {
  pollfd entry{fd, POLLRDHUP, 0};
  return ::poll(&entry, 1, static_cast<int>(wait.count())) == 1 &&
         (entry.revents & (POLLRDHUP | POLLHUP)) != 0;
}

TEST(LinuxPipeListenerTest, AClientIsHungUpOnOnlyOnceItHasTakenItsAnswer) {
  struct Case {
    bool admitted;
    std::string_view answer;
  };
  for (const Case& c : {Case{true, kReply}, Case{false, kRefusal}}) {
    SCOPED_TRACE(c.answer);
    fake::TempDir dir;
    const std::string name = (dir.Path() / "pipe").string();
    Server server(name, c.admitted);
    UniqueFd client = Connect(name);
    ASSERT_TRUE(client.Valid());
    ASSERT_EQ(::send(client.Get(), "{}", 2, MSG_NOSIGNAL), 2);

    pollfd entry{client.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 5000), 1);
    // The answer waits unread: the listener must still hold the connection.
    EXPECT_FALSE(HungUp(client.Get(), 300ms));

    char answer[64];
    const ssize_t length = ::recv(client.Get(), answer, sizeof answer, 0);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string_view(answer, static_cast<std::size_t>(length)), c.answer);
    // Taken: the listener lets go at once, not at the end of its patience.
    const auto taken = Steady::now();
    EXPECT_TRUE(HungUp(client.Get(), 5000ms));
    EXPECT_LT(Steady::now() - taken, 2s);
  }
}

// A served client is let go once it has taken its answer also while every turn hands out the
// next client: after that one's reply, or as that one is closed unserved.
TEST(LinuxPipeListenerTest, AServedClientIsLetGoWhileTheNextOnesKeepComing) {
  for (const bool nextServed : {true, false}) {
    SCOPED_TRACE(nextServed ? "next one served" : "next one closed unserved");
    fake::TempDir dir;
    const std::string name = (dir.Path() / "pipe").string();
    PipeListener listener(name);
    Event stop;
    ASSERT_EQ(stop.Create(), 0u);
    PipeAdmission admission;
    admission.check = [](const PeerProcess&) { return PeerVerdict::kTrusted; };
    admission.refusal = std::string(kRefusal);
    admission.requestWait = kPatience;
    listener.Admit(std::move(admission));
    ASSERT_EQ(listener.CreateInstance(4096), kErrorSuccess);
    const auto next = [&](bool serve) {
      UniqueFd client = Connect(name);
      EXPECT_TRUE(client.Valid());
      EXPECT_EQ(::send(client.Get(), "{}", 2, MSG_NOSIGNAL), 2);
      EXPECT_EQ(listener.WaitConnect(stop, 5000ms), ConnectWait::kConnected);
      if (serve) {
        std::string_view request;
        EXPECT_EQ(listener.ReadRequest(request, kPatience, stop), kErrorSuccess);
        EXPECT_EQ(request, "{}");
        std::size_t moved = 0;
        std::string reply(kReply);
        EXPECT_EQ(PipeTransferWithTimeout(listener.Connection(), PipeDirection::kWrite,
                                          reply.data(), reply.size(), moved, kPatience, &stop),
                  kErrorSuccess);
        listener.AwaitClientDone(stop, kPatience);
      }
      listener.CloseInstance();
      EXPECT_EQ(listener.CreateInstance(4096), kErrorSuccess);
      return client;
    };
    UniqueFd first = next(true);
    char answer[64];
    ASSERT_EQ(::recv(first.Get(), answer, sizeof answer, 0), static_cast<ssize_t>(kReply.size()));
    // Taken, its end still open: no turn of the listener has gone by without a client since.
    UniqueFd second = next(nextServed);
    EXPECT_TRUE(HungUp(first.Get(), 0ms));
  }
}

// A request that came with its connection is taken in at the accept, with its sender, into the
// listener's one buffer: the client handed out reads its own request, whole, cut off or ended,
// whoever else was taken in at the same turn.
TEST(LinuxPipeListenerTest, ARequestTakenInAtTheAcceptIsTheClientsOwn) {
  struct Case {
    const char* name;
    // Clients queued before the listener's turn, in order: what each sends (null: it hangs up
    // without a request) and whether the check lets it in.
    std::vector<std::pair<const char*, bool>> clients;
    WinError read;
    std::string_view request;
  };
  const std::string oversized(8192, 'x');
  const Case cases[] = {
      {"refused one first", {{"refused", false}, {"{}", true}}, kErrorSuccess, "{}"},
      {"refused one after", {{"{}", true}, {"refused", false}}, kErrorSuccess, "{}"},
      {"larger than the buffer", {{oversized.c_str(), true}}, kErrorMoreData, ""},
      {"hung up", {{nullptr, true}}, kErrorBrokenPipe, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::TempDir dir;
    const std::string name = (dir.Path() / "pipe").string();
    PipeListener listener(name);
    Event stop;
    ASSERT_EQ(stop.Create(), 0u);
    std::size_t checked = 0;
    PipeAdmission admission;
    admission.check = [&](const PeerProcess&) {
      return c.clients.at(checked++).second ? PeerVerdict::kTrusted : PeerVerdict::kRefused;
    };
    admission.refusal = std::string(kRefusal);
    admission.requestWait = kPatience;
    listener.Admit(std::move(admission));
    ASSERT_EQ(listener.CreateInstance(4096), kErrorSuccess);
    std::vector<UniqueFd> clients;
    for (const auto& [request, admitted] : c.clients) {
      clients.push_back(Connect(name));
      ASSERT_TRUE(clients.back().Valid());
      if (request != nullptr) {
        const std::size_t size = std::strlen(request);
        ASSERT_EQ(::send(clients.back().Get(), request, size, MSG_NOSIGNAL),
                  static_cast<ssize_t>(size));
      } else {
        ::shutdown(clients.back().Get(), SHUT_WR);
      }
    }
    ASSERT_EQ(listener.WaitConnect(stop, 5000ms), ConnectWait::kConnected);
    std::string_view request = "untouched";
    EXPECT_EQ(listener.ReadRequest(request, kPatience, stop), c.read);
    EXPECT_EQ(request, c.request);
    PeerProcess sender;
    EXPECT_EQ(
        listener.OpenRequestSender(sender),
        c.read == kErrorSuccess || c.read == kErrorMoreData ? kErrorSuccess : kErrorAccessDenied);
    listener.CloseInstance();
  }
}

// The check at the accept stands for the check of the request only when it saw the client after
// the request was sent, found it trusted, and the request names it as its sender.
TEST(LinuxPipeListenerTest, ARequestIsVerifiedAtTheAcceptOnlyWhenItCameBeforeTheCheck) {
  struct Case {
    const char* name;
    PeerVerdict verdict;
    bool sentBeforeAccept;
    bool verified;
  };
  for (const Case& c : {Case{"trusted, request first", PeerVerdict::kTrusted, true, true},
                        Case{"trusted, request later", PeerVerdict::kTrusted, false, false},
                        Case{"check unsure", PeerVerdict::kUnsure, true, false}}) {
    SCOPED_TRACE(c.name);
    fake::TempDir dir;
    const std::string name = (dir.Path() / "pipe").string();
    PipeListener listener(name);
    Event stop;
    ASSERT_EQ(stop.Create(), 0u);
    int checks = 0;
    PipeAdmission admission;
    admission.check = [&](const PeerProcess&) {
      ++checks;
      return c.verdict;
    };
    admission.refusal = std::string(kRefusal);
    admission.requestWait = kPatience;
    listener.Admit(std::move(admission));
    ASSERT_EQ(listener.CreateInstance(4096), kErrorSuccess);
    UniqueFd client = Connect(name);
    ASSERT_TRUE(client.Valid());
    if (c.sentBeforeAccept) {
      ASSERT_EQ(::send(client.Get(), "{}", 2, MSG_NOSIGNAL), 2);
    }
    ConnectWait wait = listener.WaitConnect(stop, 200ms);
    if (!c.sentBeforeAccept) {
      // Accepted and checked, then waiting for its request.
      EXPECT_EQ(wait, ConnectWait::kTimedOut);
      EXPECT_EQ(checks, 1);
      ASSERT_EQ(::send(client.Get(), "{}", 2, MSG_NOSIGNAL), 2);
      wait = listener.WaitConnect(stop, 5000ms);
    }
    ASSERT_EQ(wait, ConnectWait::kConnected);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(listener.RequestSenderVerified(), c.verified);
    PeerProcess sender;
    EXPECT_EQ(listener.OpenRequestSender(sender), kErrorSuccess);
    listener.CloseInstance();
  }
}

// A process held of an earlier check stands for a client that connects with its id while it
// lives; once it has ended, the client is checked anew through a pidfd of its own.
TEST(LinuxPipeListenerTest, AHeldProcessOfTheClientsIdIsCheckedInPlaceOfItsOwnWhileItLives) {
  enum class Held { kNone, kLiving, kEnded };
  struct Case {
    const char* name;
    Held held;
    // The check refuses ended processes, and with this every process.
    bool refuseAll;
    bool admitted;
    // Checks, and whether the first looked at the held process.
    int checks;
    bool firstOnHeld;
  };
  const Case cases[] = {
      {"none held", Held::kNone, false, true, 1, false},
      {"held, living", Held::kLiving, false, true, 1, true},
      {"held, living, refused", Held::kLiving, true, false, 1, true},
      {"held, ended", Held::kEnded, false, true, 2, true},
  };
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerProcess held;
    if (c.held == Held::kLiving) {
      ASSERT_EQ(held.Open(self, PeerProcess::Access::kQueryAndSynchronize), kErrorSuccess);
    } else if (c.held == Held::kEnded) {
      const pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      ASSERT_GT(child, 0);
      PeerProcess ended;
      ASSERT_EQ(ended.Open(static_cast<std::uint32_t>(child), PeerProcess::Access::kSynchronize),
                kErrorSuccess);
      ASSERT_EQ(::waitpid(child, nullptr, 0), child);
      // Under this process's id, as a process that ended may have left it.
      held = PeerProcess(::dup(ended.Native()), self);
    }
    const int heldFd = held.Native();
    fake::TempDir dir;
    const std::string name = (dir.Path() / "pipe").string();
    PipeListener listener(name);
    Event stop;
    ASSERT_EQ(stop.Create(), 0u);
    std::vector<int> checked;
    std::uint32_t askedFor = 0;
    PipeAdmission admission;
    admission.check = [&](const PeerProcess& client) {
      checked.push_back(client.Native());
      return c.refuseAll || client.HasEnded() ? PeerVerdict::kRefused : PeerVerdict::kTrusted;
    };
    admission.held = [&](std::uint32_t pid) {
      askedFor = pid;
      return std::move(held);
    };
    admission.refusal = std::string(kRefusal);
    admission.requestWait = kPatience;
    listener.Admit(std::move(admission));
    ASSERT_EQ(listener.CreateInstance(4096), kErrorSuccess);
    UniqueFd client = Connect(name);
    ASSERT_TRUE(client.Valid());
    ASSERT_EQ(::send(client.Get(), "{}", 2, MSG_NOSIGNAL), 2);
    const ConnectWait wait = listener.WaitConnect(stop, c.admitted ? 5000ms : 300ms);
    EXPECT_EQ(askedFor, self);
    ASSERT_EQ(checked.size(), static_cast<std::size_t>(c.checks));
    EXPECT_EQ(checked.front() == heldFd, c.firstOnHeld);
    if (!c.admitted) {
      EXPECT_EQ(wait, ConnectWait::kTimedOut);
      char answer[64];
      const ssize_t length = ::recv(client.Get(), answer, sizeof answer, MSG_DONTWAIT);
      ASSERT_GT(length, 0);
      EXPECT_EQ(std::string_view(answer, static_cast<std::size_t>(length)), kRefusal);
      continue;
    }
    ASSERT_EQ(wait, ConnectWait::kConnected);
    PeerProcess sender;
    ASSERT_EQ(listener.OpenRequestSender(sender), kErrorSuccess);
    EXPECT_FALSE(sender.HasEnded());
    if (c.held == Held::kLiving) {
      EXPECT_EQ(sender.Native(), heldFd);
    }
    listener.CloseInstance();
  }
}

}  // namespace
}  // namespace tovi::os
