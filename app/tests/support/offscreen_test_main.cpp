// Main of the screen controllers' tests: the GUI application their system services need (the URL
// handler) on the offscreen platform, and the trust bundle of the build as the application
// installs it; the guard against the build's public hosts.
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "public_host_guard.h"
#include "tovi/app/build_settings.h"
#include "utils/trust_bundle.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  tovi::app::TrustBundle::install(QString::fromUtf8(tovi::app::build::kTrustBundlePath));
  tovi::app::testing::PublicHostGuard::install();
  return RUN_ALL_TESTS();
}
