/*
 * Loads the bundled CA certificates, in one blocking call or split in two. In the split form the
 * constructor reads the file and starts parsing on another thread, and Install waits for that
 * result and applies it. Standard exceptions are logged, not passed on.
 */
#include "tovi/host/trust_store_start.h"

#include <QByteArray>

#include <exception>

#include "tovi/common/native_log.h"
#include "utils/trust_bundle.h"

namespace tovi::host {

namespace {

constexpr char kTrustBundleAsset[] = "assets/certificates/mozilla-ca.pem";

QString BundlePath(const QString& dataFolder) {
  return dataFolder + "/" + kTrustBundleAsset;
}

}  // namespace

bool InstallTrustStore(const QString& dataFolder) noexcept {
  try {
    app::TrustBundle::install(BundlePath(dataFolder));
    return true;
  } catch (const std::exception& error) {
    WriteNativeLog(error.what());
    return false;
  }
}

TrustStoreStart::TrustStoreStart(const QString& dataFolder) {
  const QString path = BundlePath(dataFolder);
  try {
    QByteArray bundle = app::TrustBundle::read(path);
    parse_ = std::async(std::launch::async, [bundle = std::move(bundle), path] {
      return app::TrustBundle::parse(bundle, path);
    });
  } catch (const std::exception& error) {
    WriteNativeLog(error.what());
  }
}

bool TrustStoreStart::Install() noexcept {
  // Nothing to wait for when the constructor's read or launch threw.
  if (!parse_.valid()) return false;
  try {
    // get() rethrows what the parse threw.
    app::TrustBundle::trust(parse_.get());
    return true;
  } catch (const std::exception& error) {
    WriteNativeLog(error.what());
    return false;
  }
}

}  // namespace tovi::host
