// The first step of the application's start-up that can fail: the trust bundle among the assets
// of the data folder beside the host. Without it no backend call could be trusted, and no screen
// is built; the host must then end instead of waiting for a window that never comes while it
// holds the single-instance socket.
//
// Parsing the bundle's certificates takes a while; it runs on a thread of its own while the
// window and its engine are made, and the certificates are added before the application's
// start-up, which makes the first connections.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>

#include <future>

namespace tovi::host {

// Adds the bundle's certificates to the process's trust; on failure writes the error's text to
// the native log and returns false, and the host ends with exit code 1.
bool InstallTrustStore(const QString& dataFolder) noexcept;

class TrustStoreStart {
 public:
  // Reads the bundle now and parses it on another thread.
  explicit TrustStoreStart(const QString& dataFolder);
  TrustStoreStart(const TrustStoreStart&) = delete;
  TrustStoreStart& operator=(const TrustStoreStart&) = delete;
  // Waits for the parse when it still runs.
  ~TrustStoreStart() = default;

  // False when the file could not be read (the error is in the native log).
  bool Readable() const { return parse_.valid(); }
  // Waits for the parse and adds the certificates; false (logged) when there are none. Once.
  bool Install() noexcept;

 private:
  std::future<QList<QSslCertificate>> parse_;
};

}  // namespace tovi::host
