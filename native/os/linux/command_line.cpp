/*
 * Splits a command line in one pass over its characters, with one flag for being inside an
 * argument and one for being inside quotes.
 */
#include "command_line.h"

namespace tovi::os::linux_layer {

std::vector<std::string> SplitWindowsCommandLine(std::string_view commandLine) {
  std::vector<std::string> arguments;
  std::string current;
  // Kept apart from `current` being empty, so that a pair of quotes with nothing between them
  // still yields an empty argument.
  bool inArgument = false;
  bool quoted = false;
  size_t i = 0;
  while (i < commandLine.size()) {
    const char c = commandLine[i];
    if ((c == ' ' || c == '\t') && !quoted) {
      if (inArgument) arguments.push_back(std::move(current));
      current.clear();
      inArgument = false;
      ++i;
      continue;
    }
    inArgument = true;
    if (c == '\\') {
      size_t backslashes = 0;
      while (i < commandLine.size() && commandLine[i] == '\\') {
        ++backslashes;
        ++i;
      }
      // Three backslashes and a quote give one backslash and a literal quote. With two, one
      // backslash is added and the quote is left for the next pass, where it opens or closes
      // quoting.
      if (i < commandLine.size() && commandLine[i] == '"') {
        current.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          current += '"';
          ++i;
        }
      } else {
        current.append(backslashes, '\\');
      }
      continue;
    }
    if (c == '"') {
      // Inside quotes, a doubled quote is a literal quote.
      if (quoted && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
        current += '"';
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current += c;
    ++i;
  }
  if (inArgument) arguments.push_back(std::move(current));
  return arguments;
}

}  // namespace tovi::os::linux_layer
