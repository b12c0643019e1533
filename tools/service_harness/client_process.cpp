/*
 * Forks the client with one end of a socket pair as both its stdin and stdout, then trades lines
 * with it over the other end. Ask sends a line and collects bytes in pending_ until a newline
 * completes the reply. The destructor ends the input first and waits, falling back to Kill.
 */
#include "client_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace tovi::service::testing {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kEndWait = 5s;

}  // namespace

ClientProcess::ClientProcess(const std::filesystem::path& client, const std::string& pipeName) {
  // A socket rather than pipes: a write to a client that died fails instead of raising SIGPIPE.
  int ends[2];
  // When this or the fork fails, pid_ and socket_ stay -1, so Started() is false and Ask returns
  // "".
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  std::string program = client.string();
  std::string pipe = pipeName;
  // The client reads its request file before it looks at the mode, so it gets an empty one.
  std::string requestFile = "/dev/null";
  std::string mode = "stdin";
  std::vector<char*> argv{program.data(), pipe.data(), requestFile.data(), mode.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies.
    ::dup2(ends[1], STDIN_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    return;
  }
  pid_ = pid;
  socket_ = ends[0];
}

ClientProcess::~ClientProcess() {
  // Closing only the write side gives the client end of input, while it can still write a reply in
  // progress.
  if (socket_ >= 0) ::shutdown(socket_, SHUT_WR);
  if (pid_ > 0) {
    const auto deadline = Steady::now() + kEndWait;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Steady::now() > deadline) {
        Kill();
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  if (socket_ >= 0) ::close(socket_);
}

std::string ClientProcess::Ask(const std::string& request, std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || socket_ < 0) return {};
  const std::string line = request + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    // send may take only part of the line, so the loop continues from what was sent.
    const ssize_t wrote = ::send(socket_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) return {};
    sent += static_cast<std::size_t>(wrote);
  }
  const auto deadline = Steady::now() + timeout;
  for (;;) {
    // Bytes past the newline wait for the next call: "a\nb" returns "a" and keeps "b".
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string reply = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return reply;
    }
    // The time left shrinks with each pass, so a reply arriving in pieces cannot stretch the
    // timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left <= 0ms) return {};
    pollfd entry{socket_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return {};
    char buffer[65536];
    const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
    if (got <= 0) return {};
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

void ClientProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // With the pid cleared after reaping, later Ask calls return "" and the destructor only closes
  // the socket.
  pid_ = -1;
}

}  // namespace tovi::service::testing
