// The account page's controller: the first load after the first frame and the pull to refresh
// (the session restored when nobody is signed in, then usage, device usage, history and plans
// together), the plans the page keeps for itself and the current plan among them, the cards'
// rows in the language shown, the administrator's log export and "Upgrade Plan". QML makes it
// and sets the holders from the context properties (the snack bars, navigation and theme
// controller as every page's controller takes them); every view property follows the holders',
// the language's and the page's changes through viewChanged.
#pragma once

#include <QtQml/qqml.h>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "l10n/app_localizations.h"
#include "model/plan.h"
#include "model/user.h"
#include "model/user_subscription.h"
#include "providers/api_provider.h"
#include "providers/auth_provider.h"
#include "providers/device_usage_provider.h"
#include "providers/subscription_history_provider.h"
#include "providers/user_usage_provider.h"
#include "providers/vpn_provider.h"
#include "services/log_export_service.h"
#include "ui/shared/error_sink.h"
#include "ui/shared/page_controller.h"
#include "ui/shared/screen_token.h"

namespace tovi::app {

class AccountPageController : public PageController {
  Q_OBJECT
  QML_ELEMENT

  // The holders, set once from the context properties.
  Q_PROPERTY(tovi::app::AuthProvider* auth READ auth WRITE setAuth NOTIFY holdersChanged)
  Q_PROPERTY(tovi::app::ApiProvider* api READ api WRITE setApi NOTIFY holdersChanged)
  Q_PROPERTY(tovi::app::UserUsageProvider* userUsage READ userUsage WRITE setUserUsage NOTIFY
                 holdersChanged)
  Q_PROPERTY(tovi::app::DeviceUsageProvider* deviceUsage READ deviceUsage WRITE setDeviceUsage
                 NOTIFY holdersChanged)
  Q_PROPERTY(tovi::app::SubscriptionHistoryProvider* history READ history WRITE setHistory NOTIFY
                 holdersChanged)
  Q_PROPERTY(tovi::app::VpnProvider* vpn READ vpn WRITE setVpn NOTIFY holdersChanged)

  // The view. Header: name, e-mail and chips (maps of `text` and `admin`).
  Q_PROPERTY(QString headerName READ headerName NOTIFY viewChanged)
  Q_PROPERTY(QString headerEmail READ headerEmail NOTIFY viewChanged)
  Q_PROPERTY(QVariantList headerChips READ headerChips NOTIFY viewChanged)
  Q_PROPERTY(bool hasUser READ hasUser NOTIFY viewChanged)
  Q_PROPERTY(bool isAdmin READ isAdmin NOTIFY viewChanged)
  // Rows are maps of `label` and `value`; empty without a user (the card shows noUserData).
  Q_PROPERTY(QVariantList profileRows READ profileRows NOTIFY viewChanged)
  // Usage cards: maps of `loading`, `error` (empty when none) and `tiles` (maps of `kind`
  // — "download", "upload", "devices" or "total" —, `label` and `value`).
  Q_PROPERTY(QVariantMap accountUsageCard READ accountUsageCard NOTIFY viewChanged)
  Q_PROPERTY(QVariantMap deviceUsageCard READ deviceUsageCard NOTIFY viewChanged)
  Q_PROPERTY(QVariantList planRows READ planRows NOTIFY viewChanged)
  Q_PROPERTY(bool isLoadingPlans READ isLoadingPlans NOTIFY viewChanged)
  // "Loading Plans..." while the plans load, else "Upgrade Plan".
  Q_PROPERTY(QString upgradeLabel READ upgradeLabel NOTIFY viewChanged)
  // Empty unless the plan load threw.
  Q_PROPERTY(QString plansError READ plansError NOTIFY viewChanged)
  // Empty without a user (the card shows noSubscriptionData).
  Q_PROPERTY(QVariantList dateRows READ dateRows NOTIFY viewChanged)
  // A map of `state` ("loading", "error", "items" or "empty"), `text` (the error or the empty
  // line) and `entries` (maps of `title` and `rows`).
  Q_PROPERTY(QVariantMap historyCard READ historyCard NOTIFY viewChanged)
  Q_PROPERTY(bool isExportingLogs READ isExportingLogs NOTIFY viewChanged)
  // A pull to refresh runs.
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY viewChanged)
  // The diagnostic-log card's texts, English in every language.
  Q_PROPERTY(QString logsTitle READ logsTitle CONSTANT)
  Q_PROPERTY(QString logsHint READ logsHint CONSTANT)
  Q_PROPERTY(QString saveLogsLabel READ saveLogsLabel CONSTANT)
  Q_PROPERTY(QString shareLogsLabel READ shareLogsLabel CONSTANT)

 public:
  using UrlOpener = std::function<bool(const QUrl&)>;

  // The page's scope ends with it: operations still running show and change nothing more.
  explicit AccountPageController(QObject* parent = nullptr);

  AuthProvider* auth() const { return auth_; }
  void setAuth(AuthProvider* auth);
  ApiProvider* api() const { return api_; }
  void setApi(ApiProvider* api);
  UserUsageProvider* userUsage() const { return userUsage_; }
  void setUserUsage(UserUsageProvider* usage);
  DeviceUsageProvider* deviceUsage() const { return deviceUsage_; }
  void setDeviceUsage(DeviceUsageProvider* usage);
  SubscriptionHistoryProvider* history() const { return history_; }
  void setHistory(SubscriptionHistoryProvider* history);
  VpnProvider* vpn() const { return vpn_; }
  void setVpn(VpnProvider* vpn);
  // By default the log folder of the user profile, shared through the desktop's handler.
  void setLogExport(std::shared_ptr<LogExportService> logExport);
  // By default the system's URL handler.
  void setUrlOpener(UrlOpener opener);

  QString headerName() const;
  QString headerEmail() const;
  QVariantList headerChips() const;
  bool hasUser() const;
  bool isAdmin() const;
  QVariantList profileRows() const;
  QVariantMap accountUsageCard() const;
  QVariantMap deviceUsageCard() const;
  QVariantList planRows() const;
  bool isLoadingPlans() const { return isLoadingPlans_; }
  QString upgradeLabel() const;
  QString plansError() const { return plansError_.value_or(QString()); }
  QVariantList dateRows() const;
  QVariantMap historyCard() const;
  bool isExportingLogs() const { return isExportingLogs_; }
  bool refreshing() const { return refreshing_; }
  QString logsTitle() const;
  QString logsHint() const;
  QString saveLogsLabel() const;
  QString shareLogsLabel() const;

  const std::vector<Plan>& plans() const { return plans_; }
  std::optional<Plan> currentPlan() const;

  // The first load, once per page (the page calls it after its first frame).
  Q_INVOKABLE void start();
  // The pull to refresh; refreshing stays true until its load has ended.
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void saveLogs();
  Q_INVOKABLE void shareLogs();
  Q_INVOKABLE void upgradePlan();
  // Pops the page when a screen lies below it.
  Q_INVOKABLE void goBack();

  // The operations behind the invokables, for tests to await.
  QCoro::Task<void> loadPage();
  QCoro::Task<void> refreshPage();
  QCoro::Task<void> saveLogsTask();
  QCoro::Task<void> shareLogsTask();
  QCoro::Task<void> openSubscribeTelegramLink();

  // The plan whose id is the user's plan id, else the first whose key is that id in decimal;
  // none without a user, a plan id or a match. The earliest match in list order wins.
  static std::optional<Plan> _resolveCurrentPlan(const std::optional<User>& user,
                                                 const std::vector<Plan>& plans);
  // The cents over 100 with two decimals, a blank and the currency upper-cased ("9.99 USD");
  // no currency leaves the amount and the blank.
  static QString _priceText(qint64 cents, const std::optional<QString>& currency);

 signals:
  void holdersChanged();
  void viewChanged();

 private:
  using Token = ScreenToken<AccountPageController>;

  Token token() { return Token(this, screen()); }
  QString text(const char* key) const;
  std::optional<User> user() const;
  // Follows the holder's change signals into viewChanged.
  void follow(QObject* holder);
  // Sets the field; a holder that redraws the page is followed (and the one before let go).
  template <typename Holder>
  void setHolder(QPointer<Holder>& field, Holder* holder, bool redraws);
  std::shared_ptr<LogExportService> logExport();

  static QCoro::Task<void> _loadPage(Token screen);
  static QCoro::Task<void> _loadPlans(Token screen);
  static QCoro::Task<void> _refreshPage(Token screen);
  static QCoro::Task<void> _saveLogs(Token screen);
  static QCoro::Task<void> _shareLogs(Token screen);
  static QCoro::Task<void> _openSubscribeTelegramLink(Token screen);

  QPointer<AuthProvider> auth_;
  QPointer<ApiProvider> api_;
  QPointer<UserUsageProvider> userUsage_;
  QPointer<DeviceUsageProvider> deviceUsage_;
  QPointer<SubscriptionHistoryProvider> history_;
  QPointer<VpnProvider> vpn_;
  // The language's changes redraw the page.
  QMetaObject::Connection localeFollowed_;
  std::shared_ptr<LogExportService> logExport_;
  UrlOpener openUrl_;
  std::shared_ptr<ErrorSink> errors_;

  bool didLoad_ = false;
  std::vector<Plan> plans_;
  bool isLoadingPlans_ = false;
  std::optional<QString> plansError_;
  bool isExportingLogs_ = false;
  bool refreshing_ = false;
};

}  // namespace tovi::app
