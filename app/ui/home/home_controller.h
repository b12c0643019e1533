// The home screen's controller: the application's start-up sequence with its loading, error and
// content views, the access-code prompt after a successful start-up, the drawer's entries, the
// language menu and the theme toggle. The start-up opens one readiness task on the connection
// holder and closes it exactly once, also when it fails or the screen goes meanwhile; until then
// the power button ignores taps.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

#include "model/user.h"
#include "theme/theme_controller.h"
#include "ui/home/home_holders.h"
#include "ui/shared/error_sink.h"
#include "ui/shared/navigation_model.h"
#include "ui/shared/screen_scope.h"
#include "ui/shared/screen_token.h"
#include "ui/shared/snack_bar_service.h"

namespace tovi::app {

class HomeController : public QObject {
  Q_OBJECT
  Q_PROPERTY(View view READ view NOTIFY viewChanged)
  // Empty unless the view is Error.
  Q_PROPERTY(QString loadError READ loadErrorText NOTIFY viewChanged)
  Q_PROPERTY(QString errorTitle READ errorTitle CONSTANT)
  Q_PROPERTY(QString retryLabel READ retryLabel CONSTANT)
  // The account as a map of its JSON keys for the widgets; undefined when nobody is signed in.
  Q_PROPERTY(QVariant user READ userValue NOTIFY userChanged)
  Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY drawerEntriesChanged)
  // Maps of `id`, `icon` and `text`, in order; activateDrawerEntry takes the id.
  Q_PROPERTY(QVariantList drawerEntries READ drawerEntries NOTIFY drawerEntriesChanged)
  // Maps of `code`, `flag` and `name`: en, ar, ru, fa.
  Q_PROPERTY(QVariantList languages READ languages CONSTANT)
  // The language menu's face: "EN", "AR", "RU" or "FA".
  Q_PROPERTY(QString languageFace READ languageFace NOTIFY languageChanged)
  // The theme toggle shows the light-mode icon while the mode is dark.
  Q_PROPERTY(bool showsLightModeIcon READ showsLightModeIcon NOTIFY themeModeChanged)

 public:
  // Capitalised, as QML requires of the values it reads.
  enum class View { Loading, Error, Content };
  Q_ENUM(View)

  using Console = std::function<void(const QString&)>;

  struct Parts {
    std::shared_ptr<HomeHolders> holders;
    QPointer<ThemeController> theme;
    QPointer<NavigationModel> navigation;
    QPointer<SnackBarService> snackBars;
    std::shared_ptr<ErrorSink> errorHooks;
    // The console lines of the start-up's failures; none: standard output.
    Console console;
  };

  explicit HomeController(Parts parts, QObject* parent = nullptr);
  // The screen goes: the status listener is disposed and its share of the usage refresh let go.
  // The internet watchdog keeps running.
  ~HomeController() override;

  View view() const { return view_; }
  const std::optional<QString>& loadError() const { return loadError_; }
  QString loadErrorText() const { return loadError_.value_or(QString()); }
  QString errorTitle() const;
  QString retryLabel() const;
  // The account as last taken from the session: at the end of each start-up and after a
  // successful access-code login; the power button, server card and watchdog get it.
  const std::optional<User>& user() const { return user_; }
  QVariant userValue() const;
  bool isAuthenticated() const;
  QVariantList drawerEntries() const;
  QVariantList languages() const;
  QString languageFace() const;
  bool showsLightModeIcon() const;
  const std::shared_ptr<ScreenScope>& screen() const { return scope_; }

  // Runs the start-up once per screen (the first frame is shown); later calls do nothing.
  Q_INVOKABLE void start();
  // The error view's "Try again": a whole new run, with a readiness task of its own.
  Q_INVOKABLE void retry();
  // One run of the start-up sequence.
  QCoro::Task<void> loadEntirePage();

  // The access-code prompt: asked for (codePromptRequested) when the screen is shown, nobody is
  // signed in and the session says so. Runs once per successful start-up, on its own.
  void showCodeLoginDialogIfNeeded();
  // The dialog's result: true after a successful access-code login.
  Q_INVOKABLE void codePromptFinished(bool loggedIn);

  // The app bar.
  Q_INVOKABLE void openSettings();
  Q_INVOKABLE void chooseLanguage(const QString& code);
  Q_INVOKABLE void toggleTheme();

  // The drawer: "account", "settings", "logout" or "signIn".
  Q_INVOKABLE void activateDrawerEntry(const QString& id);
  // Signs out, then a new home screen (which runs its own start-up) replaces this one.
  QCoro::Task<void> logout();

 signals:
  void viewChanged();
  void userChanged();
  void drawerEntriesChanged();
  void languageChanged();
  void themeModeChanged();
  void codePromptRequested();
  // Before a drawer entry that leaves the drawer closed.
  void drawerCloseRequested();

 private:
  using Token = ScreenToken<HomeController>;

  Token token() { return Token(this, scope_); }
  void setView(View view, std::optional<QString> error);
  void setUser(std::optional<User> user);
  void push(const char* route);
  void reportUncaught(std::exception_ptr error) const;

  std::shared_ptr<HomeHolders> holders_;
  QPointer<ThemeController> theme_;
  QPointer<NavigationModel> navigation_;
  std::shared_ptr<ErrorSink> errorHooks_;
  Console console_;
  std::shared_ptr<ScreenScope> scope_;

  bool startupScheduled_ = false;
  View view_ = View::Loading;
  std::optional<QString> loadError_;
  std::optional<User> user_;
  std::shared_ptr<void> refreshHold_;
};

}  // namespace tovi::app
