// The light and the dark theme as the screens' Material style reads them: one builder makes
// both from the brightness, on a colour scheme derived from a blue seed.
#pragma once

#include <QColor>
#include <QObject>

namespace tovi::app {

class AppTheme {
  Q_GADGET
  Q_PROPERTY(bool isDark MEMBER isDark CONSTANT)
  Q_PROPERTY(QColor primary MEMBER primary CONSTANT)
  Q_PROPERTY(QColor onPrimary MEMBER onPrimary CONSTANT)
  Q_PROPERTY(QColor primaryContainer MEMBER primaryContainer CONSTANT)
  Q_PROPERTY(QColor onPrimaryContainer MEMBER onPrimaryContainer CONSTANT)
  Q_PROPERTY(QColor secondary MEMBER secondary CONSTANT)
  Q_PROPERTY(QColor onSecondary MEMBER onSecondary CONSTANT)
  Q_PROPERTY(QColor error MEMBER error CONSTANT)
  Q_PROPERTY(QColor onError MEMBER onError CONSTANT)
  Q_PROPERTY(QColor background MEMBER background CONSTANT)
  Q_PROPERTY(QColor onBackground MEMBER onBackground CONSTANT)
  Q_PROPERTY(QColor appBar MEMBER appBar CONSTANT)
  Q_PROPERTY(QColor onAppBar MEMBER onAppBar CONSTANT)
  Q_PROPERTY(QColor surface MEMBER surface CONSTANT)
  Q_PROPERTY(QColor card MEMBER card CONSTANT)
  Q_PROPERTY(QColor onSurface MEMBER onSurface CONSTANT)
  Q_PROPERTY(QColor onSurfaceVariant MEMBER onSurfaceVariant CONSTANT)
  Q_PROPERTY(QColor outline MEMBER outline CONSTANT)
  Q_PROPERTY(QColor inputFill MEMBER inputFill CONSTANT)
  Q_PROPERTY(QColor snackBar MEMBER snackBar CONSTANT)
  Q_PROPERTY(QColor onSnackBar MEMBER onSnackBar CONSTANT)
  Q_PROPERTY(QColor snackBarAction MEMBER snackBarAction CONSTANT)

 public:
  static const AppTheme& light();
  static const AppTheme& dark();

  bool isDark = false;
  QColor primary;
  QColor onPrimary;
  QColor primaryContainer;
  QColor onPrimaryContainer;
  QColor secondary;
  QColor onSecondary;
  QColor error;
  QColor onError;
  // The page background; the app bar has the same colour.
  QColor background;
  QColor onBackground;
  QColor appBar;
  QColor onAppBar;
  // Cards, dialogs and bottom sheets, without a tint of the primary colour.
  QColor surface;
  // The home column's cards (server and traffic): white, and #2A2D33 in the dark theme.
  QColor card;
  QColor onSurface;
  QColor onSurfaceVariant;
  QColor outline;
  // The fill of the input fields.
  QColor inputFill;
  QColor snackBar;
  QColor onSnackBar;
  QColor snackBarAction;

 private:
  static AppTheme build(bool dark);
};

}  // namespace tovi::app
