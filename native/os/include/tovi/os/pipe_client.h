// The client end of a message pipe: open an existing instance by name, then whole messages each
// way, every transfer bounded by a time-out. Windows: a named pipe in message read mode. Linux: a
// SOCK_SEQPACKET Unix socket at the pipe's path, which keeps message boundaries the same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "tovi/os/win_error.h"

namespace tovi::os {

class PipeConnection {
 public:
  virtual ~PipeConnection() = default;

  // Reads return whole messages from now on.
  virtual WinError SetMessageReadMode() = 0;
  // One transfer, bounded by the time-out: kErrorSuccess, kErrorTimeout after the time-out, or
  // the transfer's own error (kErrorMoreData for a message larger than the buffer, kErrorBrokenPipe
  // when the other end closed).
  virtual WinError Write(std::string_view message, std::chrono::milliseconds timeout) = 0;
  virtual WinError Read(std::span<char> buffer, std::size_t& bytesRead,
                        std::chrono::milliseconds timeout) = 0;
  // Whoever created the pipe name is at the other end: kErrorSuccess when the server process
  // runs `program`, kErrorAccessDenied when it runs another one, or the error that kept it from
  // being identified. Windows: the server's process id and full image path, compared without
  // case. Linux: the server's account (SO_PEERCRED) must be root or this process's own, and the
  // file its process runs (device and inode, through /proc/<pid>/exe) must be `program`; a root
  // server whose program the kernel does not show to this process passes on its account.
  virtual WinError CheckServerProgram(const std::filesystem::path& program) = 0;
};

class PipeClient {
 public:
  virtual ~PipeClient() = default;

  // Opens an existing instance for reading and writing, unshared. kErrorFileNotFound when no
  // instance listens, kErrorPipeBusy when every instance is taken. On Windows the server may only
  // identify this client, never act as it (SECURITY_IDENTIFICATION).
  virtual WinError Open(const std::filesystem::path& name,
                        std::unique_ptr<PipeConnection>& out) = 0;
  // Waits up to the time-out for a busy pipe to offer a free instance.
  virtual WinError WaitForInstance(const std::filesystem::path& name,
                                   std::chrono::milliseconds timeout) = 0;
};

// The machine's pipes (process-wide, stateless).
PipeClient& SystemPipeClient();

}  // namespace tovi::os
