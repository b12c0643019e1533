// Prints the arguments the host would hand to the application: one a line, each byte as two
// hexadecimal digits (an empty argument is an empty line).
#include <cstdio>

#include "tovi/host/application_arguments.h"

int main() {
  for (const std::string& argument : tovi::host::CommandLineArguments()) {
    for (const char byte : argument) std::printf("%02x", static_cast<unsigned char>(byte));
    std::printf("\n");
  }
  return 0;
}
