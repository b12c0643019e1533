// One host per user. The first start listens on a local socket in the user's runtime folder; a
// later start connects, asks the first to bring its window to the front and ends. A socket left
// by a host that crashed is taken over; the decision between listening and connecting is made
// under a lock file, so two starts at the same time give one first instance.
#pragma once

#include <QLocalServer>
#include <QLocalSocket>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace tovi::host {

class SingleInstance {
 public:
  enum class Start {
    kFirst,   // listening; raise requests arrive while the event loop runs
    kSecond,  // another host runs and was asked to raise its window: exit with 0
    // No usable folder, lock or socket: the host runs without the check.
    kUnprotected,
  };

  SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Stops listening and removes the socket.
  ~SingleInstance();

  // Called on the event loop for each later start, once the window code has hooked it; a request
  // that arrives before is dropped (there is no window to raise yet).
  void SetRaiseRequested(std::function<void()> raiseRequested);

  // Once, before the window is made.
  Start Claim();

  // $XDG_RUNTIME_DIR, or else a folder of the user's own (0700) under the temporary folder; empty
  // when neither is usable.
  static QString Folder();

 private:
  void Accept();
  // Closes a connection still waiting for its request; nothing for one already gone.
  void Drop(QLocalSocket* connection);

  std::unique_ptr<QLocalServer> server_;
  // Accepted connections whose request has not come yet, oldest first (children of server_).
  std::vector<QLocalSocket*> waiting_;
  std::function<void()> raiseRequested_;
};

}  // namespace tovi::host
