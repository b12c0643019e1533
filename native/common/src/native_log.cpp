#include "tovi/common/native_log.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "tovi/common/runtime_folder.h"

namespace tovi {

std::string FormatLogTimestamp(const os::LocalTime& time) {
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d.%03d", time.year, time.month,
                time.day, time.hour, time.minute, time.second, time.millisecond);
  return stamp;
}

NativeLog::NativeLog(os::FileSystem& fileSystem, os::Clock& clock)
    : fileSystem_(fileSystem), clock_(clock) {}

void NativeLog::Write(std::string_view text) noexcept {
  try {
    std::lock_guard lock(mutex_);
    std::string debugLine(text);
    debugLine += '\n';
    fileSystem_.DebuggerOutput(debugLine);
    try {
      const std::filesystem::path folder = NativeLogDirectory(fileSystem_);
      const std::filesystem::path path = folder / kNativeLogFileName;
      std::error_code error;
      const std::uintmax_t size = std::filesystem::file_size(path, error);
      if (!error && size > kNativeLogRotateBytes) {
        // Fails while another program holds the file open; the next line tries again.
        std::filesystem::rename(path, folder / kNativeLogPreviousFileName, error);
      }
      // The file is a text-mode file: every line feed is stored as CR LF.
      std::string line = FormatLogTimestamp(clock_.LocalNow());
      line.reserve(line.size() + text.size() + 8);
      line += ' ';
      for (const char c : text) {
        if (c == '\n') line += '\r';
        line += c;
      }
      line += "\r\n";
      fileSystem_.AppendToFile(path, line);
    } catch (...) {
      // The folder or file is out of reach: the line is lost, as the debugger output has it.
    }
  } catch (...) {
    // Out of memory or a failed lock: nothing more can be done without risking the caller.
  }
}

NativeLog& ProcessNativeLog() {
  static NativeLog log(os::SystemFileSystem(), os::SystemClock());
  return log;
}

void WriteNativeLog(std::string_view text) noexcept {
  ProcessNativeLog().Write(text);
}

}  // namespace tovi
