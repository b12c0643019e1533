/*
 * Reads the end of a file as raw bytes and passes them on for repair, dropping first what is left
 * of a character split by the cut.
 */
#include "output_tail.h"

#include <fstream>

#include "tovi/common/utf.h"

namespace tovi::service {

namespace {

constexpr std::size_t kLongestSequence = 4;

bool IsContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

std::string MakeValidUtf8(std::string_view bytes, bool cut) {
  if (cut) {
    // At most three bytes can be left over from a split four-byte character. If the kept bytes are
    // 82 AC 62, the end of a euro sign and "b", two are skipped and "b" remains.
    std::size_t skipped = 0;
    while (skipped < bytes.size() && skipped < kLongestSequence - 1 &&
           IsContinuation(static_cast<unsigned char>(bytes[skipped]))) {
      ++skipped;
    }
    bytes.remove_prefix(skipped);
  }
  return RepairUtf8(bytes);
}

std::string ReadOutputTail(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size < 0) return {};
  const bool cut = static_cast<std::uintmax_t>(size) > limit;
  const std::streamoff start = cut ? size - static_cast<std::streamoff>(limit) : 0;
  file.seekg(start);
  if (!file) return {};
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Keeps only what was really read, in case the file shrank after it was measured.
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return MakeValidUtf8(bytes, cut);
}

}  // namespace tovi::service
