#include "tovi/host/trust_store_start.h"

#include <exception>

#include "tovi/common/native_log.h"
#include "utils/trust_bundle.h"

namespace tovi::host {

namespace {

constexpr char kTrustBundleAsset[] = "assets/certificates/mozilla-ca.pem";

}  // namespace

bool InstallTrustStore(const QString& dataFolder) noexcept {
  try {
    app::TrustBundle::install(dataFolder + "/" + kTrustBundleAsset);
    return true;
  } catch (const std::exception& error) {
    WriteNativeLog(error.what());
    return false;
  }
}

}  // namespace tovi::host
