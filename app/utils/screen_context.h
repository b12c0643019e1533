// What the connection manager needs of the screen that asked it for something: a place for
// notices, whether the screen is still shown, and the language it shows. Screens implement it.
// Operations hold it weakly and check it after every wait: a screen may leave meanwhile.
#pragma once

#include <QString>

#include "utils/snack_bar.h"

namespace tovi::app {

class ScreenContext {
 public:
  virtual ~ScreenContext() = default;

  // Hides the snack bar on screen and shows this one, floating.
  virtual void showFloatingSnackBar(SnackBar snackBar) = 0;
  // False once the screen has left.
  virtual bool mounted() const = 0;
  // The code of the text table in use ("ar", "en", "fa" or "ru").
  virtual QString languageCode() const = 0;
};

}  // namespace tovi::app
