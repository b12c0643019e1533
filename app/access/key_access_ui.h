// What the temporary key request needs of the screens beyond the screen that asked: the plain
// snack bar, the sign-in page and the system's URL handler. The screens' layer implements it.
#pragma once

#include <QUrl>

#include "utils/screen_context.h"
#include "utils/snack_bar.h"

namespace tovi::app {

class KeyAccessUi {
 public:
  virtual ~KeyAccessUi() = default;

  // Queues the snack bar behind the one the screen shows.
  virtual void showSnackBar(ScreenContext& screen, SnackBar snackBar) = 0;
  // Opens the sign-in page on top of the screen.
  virtual void openSignInPage(ScreenContext& screen) = 0;
  // Hands the link to the system's URL handler; false when it could not be opened.
  virtual bool openUrl(const QUrl& link) = 0;
};

}  // namespace tovi::app
