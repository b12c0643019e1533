// The end of the proxy core's output log as text that every reply can carry.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovi::service {

// Replaces each ill-formed UTF-8 sequence with U+FFFD. With `cut`, the bytes of a character
// whose beginning was cut off are dropped from the start instead.
std::string MakeValidUtf8(std::string_view bytes, bool cut);

// At most the last `limit` bytes of the file, less a character cut at the start, as valid
// UTF-8; empty when the file cannot be read.
std::string ReadOutputTail(const std::filesystem::path& path, std::size_t limit);

}  // namespace tovi::service
