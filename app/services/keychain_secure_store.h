// The encrypted store on QtKeychain: the Windows Credential Store, the Secret Service elsewhere.
#pragma once

#include "services/secure_store.h"

namespace tovi::app {

class KeychainSecureStore : public SecureStore {
 public:
  explicit KeychainSecureStore(QString service = QString());

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

 private:
  QString service_;
};

}  // namespace tovi::app
