// Main of the application-module tests: a Qt event loop under every test, and the trust bundle
// of the build (which holds the fake backend's CA) installed as the application installs it; the
// guard against the build's public hosts.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "public_host_guard.h"
#include "tovi/app/build_settings.h"
#include "utils/trust_bundle.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication application(argc, argv);
  tovi::app::TrustBundle::install(QString::fromUtf8(tovi::app::build::kTrustBundlePath));
  tovi::app::testing::PublicHostGuard::install();
  return RUN_ALL_TESTS();
}
