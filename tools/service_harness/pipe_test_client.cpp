// A client of the service pipe for tests, built under the host program's name beside the test
// server and copied under other names and folders that the server must refuse.
//
//   tovi_vpn <pipe> <request file>
//            [send|connect-only|silent <ms>|repeat <n>|lines <ms>|bench <n>|stdin]
//
// "lines" sends each line of the file on its own connection, prints each reply on a line, then
// stays alive for <ms> (an owner that is still there). "stdin" does the same for each line read
// from standard input, as the test writes them, and ends at the end of that input (a test drives
// one owner process step by step). "bench" times <n> round trips of the request and, on Linux,
// <n> round trips of a bare socket echo in this process as the floor.
//
// Prints the reply and exits 0; exits 2 when no reply came, 3 when it could not connect.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tovi/common/service_pipe.h"
#include "tovi/os/pipe_end.h"
#include "tovi/os/pipe_transfer.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <cstring>

#include "socket_echo.h"
#endif

namespace {

using tovi::os::PipeDirection;
using tovi::os::PipeEnd;

constexpr std::size_t kReplyBuffer = 1 << 20;
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr auto kReplyTimeout = std::chrono::milliseconds(30000);

PipeEnd Connect(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
#ifdef _WIN32
    const std::wstring wide(name.begin(), name.end());
    HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      ::SetNamedPipeHandleState(handle, &mode, nullptr, nullptr);
      return PipeEnd(handle);
    }
#else
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return PipeEnd(fd);
    }
    ::close(fd);
#endif
    if (std::chrono::steady_clock::now() > deadline) return PipeEnd();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// 0 reply printed, 2 no reply, 3 no connection.
int RoundTrip(const std::string& name, std::string request, bool print) {
  PipeEnd pipe = Connect(name);
  if (!pipe.Valid()) return 3;
  std::size_t moved = 0;
  if (tovi::os::PipeTransferWithTimeout(pipe, PipeDirection::kWrite, request.data(), request.size(),
                                        moved, kReplyTimeout, nullptr) != 0) {
    std::cerr << "not sent\n";
    return 2;
  }
  std::vector<char> reply(kReplyBuffer);
  const auto error = tovi::os::PipeTransferWithTimeout(pipe, PipeDirection::kRead, reply.data(),
                                                       reply.size(), moved, kReplyTimeout, nullptr);
  if (error != 0) {
    std::cerr << "no reply: " << error << "\n";
    return 2;
  }
  if (print) std::cout.write(reply.data(), static_cast<std::streamsize>(moved)) << std::flush;
  return 0;
}

using Micros = std::chrono::duration<double, std::micro>;

std::pair<double, double> MedianAndP99(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

#ifndef _WIN32
// The same connect, write, read and close against an echo thread: what any service pipe
// costs at the least.
std::vector<double> EchoFloor(const std::string& request, int count) {
  tovi::service::testing::SocketEcho echo;
  std::vector<double> samples;
  std::vector<char> reply(kReplyBuffer);
  for (int i = 0; i < count; ++i) {
    const auto started = std::chrono::steady_clock::now();
    tovi::service::testing::SeqpacketRoundTrip(echo.Path(), request, reply);
    samples.push_back(Micros(std::chrono::steady_clock::now() - started).count());
  }
  return samples;
}
#endif

int Bench(const std::string& name, const std::string& request, int count) {
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const auto started = std::chrono::steady_clock::now();
    if (RoundTrip(name, request, false) != 0) return 2;
    samples.push_back(Micros(std::chrono::steady_clock::now() - started).count());
  }
  const auto [median, p99] = MedianAndP99(samples);
  std::cout << "service round trip: median " << median << " us, p99 " << p99 << " us";
#ifndef _WIN32
  const auto [floorMedian, floorP99] = MedianAndP99(EchoFloor(request, count));
  std::cout << "; bare socket echo: median " << floorMedian << " us, p99 " << floorP99
            << " us; ratio median " << median / floorMedian << ", p99 " << p99 / floorP99;
#endif
  std::cout << "\n" << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
#ifdef _WIN32
  // Replies are printed byte for byte.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const std::string name = argv[1];
  std::ifstream file(argv[2], std::ios::binary);
  const std::string request((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
  const std::string mode = argc > 3 ? argv[3] : "send";
  if (mode == "connect-only") return Connect(name).Valid() ? 0 : 3;
  if (mode == "silent") {
    PipeEnd pipe = Connect(name);
    if (!pipe.Valid()) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[4])));
    return 0;
  }
  if (mode == "lines") {
    std::size_t start = 0;
    while (start < request.size()) {
      std::size_t end = request.find('\n', start);
      if (end == std::string::npos) end = request.size();
      if (end > start) {
        if (const int result = RoundTrip(name, request.substr(start, end - start), true)) {
          return result;
        }
        std::cout << "\n" << std::flush;
      }
      start = end + 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[4])));
    return 0;
  }
  if (mode == "stdin") {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (RoundTrip(name, line, true) == 3) std::cout << "<no connection>";
      std::cout << "\n" << std::flush;
    }
    return 0;
  }
  if (mode == "bench") return Bench(name, request, std::stoi(argv[4]));
  if (mode == "repeat") {
    const int count = std::stoi(argv[4]);
    for (int i = 0; i < count; ++i) {
      if (const int result = RoundTrip(name, request, false)) {
        std::cerr << "request " << i << " failed\n";
        return result;
      }
    }
    return 0;
  }
  return RoundTrip(name, request, true);
}
