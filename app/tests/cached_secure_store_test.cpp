// The remembering store over a scripted one that counts what reaches it and can hold its
// answers: it answers from memory only what cannot have changed since the store said it.
#include "services/cached_secure_store.h"

#include <QCoroFuture>
#include <QFuture>
#include <QMap>
#include <QPromise>
#include <QSet>

#include <gtest/gtest.h>

#include <memory>

#include "await_task.h"

namespace tovi::app {
namespace {

using testing::Await;

const QString kKey = QStringLiteral("access_token");

// Reads answer with what the store held when they arrived; writes apply when they end. Either
// can be held until the test lets it go.
class ScriptedStore : public SecureStore {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override {
    ++reads;
    const std::optional<QString> held = Value(key);
    const bool failing = failingReads.contains(key);
    co_await Hold(readGate);
    if (failing) throw SecureStoreError("read failed");
    std::optional<QString> value = held;
    co_return value;
  }
  QCoro::Task<void> write(QString key, QString value) override {
    ++writes;
    co_await Hold(writeGate);
    if (failingKeys.contains(key)) throw SecureStoreError("write failed");
    values.insert(key, value);
  }
  QCoro::Task<void> remove(QString key) override {
    ++removes;
    co_await Hold(removeGate);
    if (failingKeys.contains(key)) throw SecureStoreError("delete failed");
    values.remove(key);
  }

  using Gate = std::shared_ptr<QPromise<void>>;
  static Gate Closed() {
    auto gate = std::make_shared<QPromise<void>>();
    gate->start();
    return gate;
  }
  static void Open(Gate& gate) {
    if (gate) gate->finish();
    gate.reset();
  }

  QMap<QString, QString> values;
  // Writes and deletes of these keys fail, and reads of those.
  QSet<QString> failingKeys;
  QSet<QString> failingReads;
  Gate readGate;
  Gate writeGate;
  Gate removeGate;
  int reads = 0;
  int writes = 0;
  int removes = 0;

 private:
  std::optional<QString> Value(const QString& key) const {
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return *found;
  }
  // Each operation keeps the gate that was closed when it arrived.
  static QCoro::Task<void> Hold(Gate gate) {
    if (gate) co_await gate->future();
  }
};

class CachedSecureStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedStore> inner_ = std::make_shared<ScriptedStore>();
  CachedSecureStore store_{inner_};
};

TEST_F(CachedSecureStoreTest, AnswersWhatItReadOrWroteWithoutAskingAgain) {
  inner_->values.insert(kKey, QStringLiteral("stored"));
  EXPECT_EQ(Await(store_.read(kKey)), QStringLiteral("stored"));
  EXPECT_EQ(Await(store_.read(kKey)), QStringLiteral("stored"));
  EXPECT_EQ(inner_->reads, 1);

  // Nothing stored is remembered too.
  const QString missing = QStringLiteral("refresh_token");
  EXPECT_EQ(Await(store_.read(missing)), std::nullopt);
  EXPECT_EQ(Await(store_.read(missing)), std::nullopt);
  EXPECT_EQ(inner_->reads, 2);

  Await(store_.write(kKey, QStringLiteral("new")));
  EXPECT_EQ(inner_->values.value(kKey), QStringLiteral("new"));
  EXPECT_EQ(Await(store_.read(kKey)), QStringLiteral("new"));
  EXPECT_EQ(inner_->reads, 2);
}

TEST_F(CachedSecureStoreTest, AWriteOfTheKnownValueEndsAtOnceAnyOtherReachesTheStore) {
  Await(store_.write(kKey, QStringLiteral("one")));
  Await(store_.write(kKey, QStringLiteral("one")));
  EXPECT_EQ(inner_->writes, 1);
  Await(store_.write(kKey, QStringLiteral("two")));
  EXPECT_EQ(inner_->writes, 2);
  EXPECT_EQ(inner_->values.value(kKey), QStringLiteral("two"));

  // A value read from the store counts as known as well.
  const QString other = QStringLiteral("user");
  inner_->values.insert(other, QStringLiteral("{}"));
  EXPECT_EQ(Await(store_.read(other)), QStringLiteral("{}"));
  Await(store_.write(other, QStringLiteral("{}")));
  EXPECT_EQ(inner_->writes, 2);
}

TEST_F(CachedSecureStoreTest, ADeleteAlwaysReachesTheStoreAndIsRemembered) {
  Await(store_.write(kKey, QStringLiteral("token")));
  Await(store_.remove(kKey));
  EXPECT_FALSE(inner_->values.contains(kKey));
  EXPECT_EQ(Await(store_.read(kKey)), std::nullopt);
  EXPECT_EQ(inner_->reads, 0);
  // Known to be gone, and deleted again all the same (a sign-out must reach the store).
  Await(store_.remove(kKey));
  EXPECT_EQ(inner_->removes, 2);
  // And written again after it.
  Await(store_.write(kKey, QStringLiteral("token")));
  EXPECT_EQ(inner_->writes, 2);
  EXPECT_EQ(inner_->values.value(kKey), QStringLiteral("token"));
}

TEST_F(CachedSecureStoreTest, AFailureLeavesTheKeyToTheStore) {
  inner_->values.insert(kKey, QStringLiteral("kept"));
  EXPECT_EQ(Await(store_.read(kKey)), QStringLiteral("kept"));

  // A failed write: what the store holds is read again.
  inner_->failingKeys.insert(kKey);
  EXPECT_THROW(Await(store_.write(kKey, QStringLiteral("lost"))), SecureStoreError);
  inner_->failingKeys.clear();
  // A failed read teaches nothing either.
  inner_->failingReads.insert(kKey);
  EXPECT_THROW(Await(store_.read(kKey)), SecureStoreError);
  inner_->failingReads.clear();
  EXPECT_EQ(Await(store_.read(kKey)), QStringLiteral("kept"));
  EXPECT_EQ(inner_->reads, 3);
  EXPECT_EQ(Await(store_.read(kKey)), QStringLiteral("kept"));
  EXPECT_EQ(inner_->reads, 3);

  // A failed delete too.
  inner_->failingKeys.insert(kKey);
  EXPECT_THROW(Await(store_.remove(kKey)), SecureStoreError);
  inner_->failingKeys.clear();
  EXPECT_EQ(Await(store_.read(kKey)), QStringLiteral("kept"));
  EXPECT_EQ(inner_->reads, 4);
  // And the write of the value it held then reaches the store: nothing was known.
  inner_->failingKeys.insert(kKey);
  EXPECT_THROW(Await(store_.write(kKey, QStringLiteral("again"))), SecureStoreError);
  inner_->failingKeys.clear();
  Await(store_.write(kKey, QStringLiteral("kept")));
  EXPECT_EQ(inner_->writes, 3);
}

// A late answer of a read that began before a write never replaces what the write stored.
TEST_F(CachedSecureStoreTest, AReadAnsweredAfterAWriteDoesNotUndoIt) {
  inner_->values.insert(kKey, QStringLiteral("old"));
  ScriptedStore::Gate gate = ScriptedStore::Closed();
  inner_->readGate = gate;
  QCoro::Task<std::optional<QString>> late = store_.read(kKey);
  inner_->readGate.reset();
  Await(store_.write(kKey, QStringLiteral("new")));
  ScriptedStore::Open(gate);
  EXPECT_EQ(Await(std::move(late)), QStringLiteral("old"));
  EXPECT_EQ(Await(store_.read(kKey)), QStringLiteral("new"));
  EXPECT_EQ(inner_->reads, 1);
}

// A read beside a write may have seen either side of it: only the write's end tells.
TEST_F(CachedSecureStoreTest, AReadBesideAWriteTeachesNothing) {
  inner_->values.insert(kKey, QStringLiteral("old"));
  ScriptedStore::Gate gate = ScriptedStore::Closed();
  inner_->writeGate = gate;
  QCoro::Task<void> writing = store_.write(kKey, QStringLiteral("new"));
  inner_->writeGate.reset();
  EXPECT_EQ(Await(store_.read(kKey)), QStringLiteral("old"));
  EXPECT_EQ(Await(store_.read(kKey)), QStringLiteral("old"));
  EXPECT_EQ(inner_->reads, 2);
  ScriptedStore::Open(gate);
  Await(std::move(writing));
  EXPECT_EQ(Await(store_.read(kKey)), QStringLiteral("new"));
  EXPECT_EQ(inner_->reads, 2);

  // The same with a write that fails: the store's own answer counts.
  gate = ScriptedStore::Closed();
  inner_->writeGate = gate;
  inner_->failingKeys.insert(kKey);
  QCoro::Task<void> failing = store_.write(kKey, QStringLiteral("lost"));
  inner_->writeGate.reset();
  EXPECT_EQ(Await(store_.read(kKey)), QStringLiteral("new"));
  ScriptedStore::Open(gate);
  EXPECT_THROW(Await(std::move(failing)), SecureStoreError);
  inner_->failingKeys.clear();
  EXPECT_EQ(Await(store_.read(kKey)), QStringLiteral("new"));
  EXPECT_EQ(inner_->reads, 4);
}

// Two changes of a key at once: the store decides which came last, so neither is remembered.
TEST_F(CachedSecureStoreTest, OverlappingChangesLeaveTheKeyToTheStore) {
  ScriptedStore::Gate gate = ScriptedStore::Closed();
  inner_->writeGate = gate;
  // Applied after the delete, which ends first.
  QCoro::Task<void> writing = store_.write(kKey, QStringLiteral("last"));
  inner_->writeGate.reset();
  Await(store_.remove(kKey));
  ScriptedStore::Open(gate);
  Await(std::move(writing));
  EXPECT_EQ(Await(store_.read(kKey)), QStringLiteral("last"));
  EXPECT_EQ(inner_->reads, 1);

  // The other way round: the later change ends last, still beside the earlier one.
  gate = ScriptedStore::Closed();
  inner_->removeGate = gate;
  QCoro::Task<void> removing = store_.remove(kKey);
  inner_->removeGate.reset();
  Await(store_.write(kKey, QStringLiteral("written")));
  ScriptedStore::Open(gate);
  Await(std::move(removing));
  EXPECT_EQ(Await(store_.read(kKey)), std::nullopt);
  EXPECT_EQ(inner_->reads, 2);
}

// The operations under way hold what they need: the store may go first.
TEST_F(CachedSecureStoreTest, AnOperationOutlivesTheStore) {
  auto store = std::make_unique<CachedSecureStore>(inner_);
  ScriptedStore::Gate gate = ScriptedStore::Closed();
  inner_->writeGate = gate;
  QCoro::Task<void> writing = store->write(kKey, QStringLiteral("value"));
  inner_->writeGate.reset();
  store.reset();
  ScriptedStore::Open(gate);
  Await(std::move(writing));
  EXPECT_EQ(inner_->values.value(kKey), QStringLiteral("value"));
}

}  // namespace
}  // namespace tovi::app
