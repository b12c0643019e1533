// The real encrypted store through QtKeychain and the Secret Service (run under its own
// session bus and keyring, see run_with_keyring.sh).
#include "services/keychain_secure_store.h"

#include <QUuid>

#include <gtest/gtest.h>

#include "api_test_helpers.h"

namespace tovi::app {
namespace {

using testing::Await;

TEST(KeychainSecureStoreTest, WritesReadsAndDeletes) {
  KeychainSecureStore store(QStringLiteral("tovi-connect-test-") +
                            QUuid::createUuid().toString(QUuid::WithoutBraces));
  EXPECT_EQ(Await(store.read(QStringLiteral("access_token"))), std::nullopt);
  Await(store.write(QStringLiteral("access_token"), QStringLiteral("tok ✓ 1")));
  EXPECT_EQ(Await(store.read(QStringLiteral("access_token"))), QStringLiteral("tok ✓ 1"));
  Await(store.write(QStringLiteral("access_token"), QStringLiteral("tok 2")));
  EXPECT_EQ(Await(store.read(QStringLiteral("access_token"))), QStringLiteral("tok 2"));
  Await(store.remove(QStringLiteral("access_token")));
  EXPECT_EQ(Await(store.read(QStringLiteral("access_token"))), std::nullopt);
  Await(store.remove(QStringLiteral("access_token")));
}

}  // namespace
}  // namespace tovi::app
