// A host start as far as the window: claims the single instance and, with --data <folder>, loads
// the trust bundle from that data folder. Prints "first", "second" or "unprotected", then
// "ready", and "raise" for each raise request; ends when its standard input closes.
#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

#include <array>
#include <cstdio>

#include "tovi/host/single_instance.h"
#include "tovi/host/trust_store_start.h"

namespace {

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  tovi::host::SingleInstance instance;
  instance.SetRaiseRequested([] { Say("raise"); });
  switch (instance.Claim()) {
    case tovi::host::SingleInstance::Start::kSecond:
      Say("second");
      return 0;
    case tovi::host::SingleInstance::Start::kFirst:
      Say("first");
      break;
    case tovi::host::SingleInstance::Start::kUnprotected:
      Say("unprotected");
      break;
  }
  const QStringList arguments = QCoreApplication::arguments();
  const qsizetype data = arguments.indexOf("--data");
  if (data >= 0 && data + 1 < arguments.size() &&
      !tovi::host::InstallTrustStore(arguments[data + 1])) {
    return 1;
  }
  Say("ready");

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &application, [&] {
    std::array<char, 256> buffer{};
    if (::read(STDIN_FILENO, buffer.data(), buffer.size()) <= 0) {
      input.setEnabled(false);
      QCoreApplication::quit();
    }
  });
  return QCoreApplication::exec();
}
