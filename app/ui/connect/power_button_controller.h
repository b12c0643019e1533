// The power button's controller: what the button shows (its colour, the turning rings, the
// overlay with its cancel button, the "Connected" badge, whether taps count), derived from the
// connection holder and the present tap; the tap (stop, or find a server, check access with one
// device or server repair and a single retry, and start); the cancel; and the sizes for the
// window. Each tap carries a generation of its own: a cancelled tap never goes on to start, and
// a later tap is not disturbed by it. Made by QML, which sets the properties (the connection
// holder, the snack bars, the theme whose language the access check's denial is shown in, none:
// English, and the home's account); tests set them in C++.
#pragma once

#include <QtQml/qqml.h>
#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/vpn_server.h"
#include "providers/vpn_provider.h"
#include "ui/connect/power_button_services.h"
#include "ui/shared/holders_controller.h"
#include "ui/shared/screen_scope.h"
#include "ui/shared/screen_token.h"
#include "ui/shared/snack_bar_service.h"

namespace tovi::app {

class PowerButtonController : public HoldersController {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(tovi::app::PowerButtonServices* services READ services WRITE setServices NOTIFY
                 servicesChanged)
  Q_PROPERTY(double windowWidth READ windowWidth WRITE setWindowWidth NOTIFY sizesChanged)
  Q_PROPERTY(double windowHeight READ windowHeight WRITE setWindowHeight NOTIFY sizesChanged)

  Q_PROPERTY(Tone tone READ tone NOTIFY displayChanged)
  Q_PROPERTY(bool animating READ animating NOTIFY displayChanged)
  Q_PROPERTY(bool disconnecting READ disconnecting NOTIFY displayChanged)
  Q_PROPERTY(bool showConnected READ showConnected NOTIFY displayChanged)
  Q_PROPERTY(bool showCancel READ showCancel NOTIFY displayChanged)
  Q_PROPERTY(bool tapsBlocked READ tapsBlocked NOTIFY displayChanged)
  Q_PROPERTY(bool isCancelling READ isCancelling NOTIFY displayChanged)
  // The overlay's power icon (else its shield) and texts: those of the state it last faded in
  // with, kept while it fades out.
  Q_PROPERTY(bool overlayDisconnecting READ overlayDisconnecting NOTIFY displayChanged)
  Q_PROPERTY(QString overlayTitle READ overlayTitle NOTIFY displayChanged)
  Q_PROPERTY(QString overlayHint READ overlayHint NOTIFY displayChanged)
  Q_PROPERTY(QString cancelLabel READ cancelLabel NOTIFY displayChanged)
  Q_PROPERTY(QString cancelAccessibleName READ cancelAccessibleName NOTIFY displayChanged)
  Q_PROPERTY(QString badgeLabel READ badgeLabel CONSTANT)

  Q_PROPERTY(bool landscape READ landscape NOTIFY sizesChanged)
  Q_PROPERTY(bool compact READ compact NOTIFY sizesChanged)
  Q_PROPERTY(double squareSize READ squareSize NOTIFY sizesChanged)
  Q_PROPERTY(double diameter READ diameter NOTIFY sizesChanged)
  Q_PROPERTY(double iconSize READ iconSize NOTIFY sizesChanged)
  Q_PROPERTY(double outerRadius READ outerRadius NOTIFY sizesChanged)
  Q_PROPERTY(double innerRadius READ innerRadius NOTIFY sizesChanged)

 public:
  // The disc's colour: blue at rest and while starting, green connected, red while stopping.
  enum class Tone { Blue, Green, Red };
  Q_ENUM(Tone)

  // What the display depends on.
  struct DisplayInputs {
    VpnViewState viewState = VpnViewState::idle;
    bool switchingServer = false;
    bool startInProgress = false;
    bool appReady = false;
    bool tapInProgress = false;
    bool tapStartsConnection = false;
    bool cancelRequested = false;
    bool isCancelling = false;
  };
  struct Display {
    Tone tone = Tone::Blue;
    bool disconnecting = false;
    bool showConnected = false;
    bool working = false;
    bool animating = false;
    bool switchingLabel = false;
    bool tapsBlocked = true;
    bool showCancel = false;
    bool isCancelling = false;
    bool operator==(const Display&) const = default;
  };
  static Display deriveDisplay(const DisplayInputs& inputs);

  // The sizes for a window.
  struct Sizes {
    bool landscape = false;
    bool compact = false;
    double square = 0;
    double diameter = 0;
    double icon = 0;
    double outerRadius = 0;
    double innerRadius = 0;
    bool operator==(const Sizes&) const = default;
  };
  static Sizes sizesFor(double windowWidth, double windowHeight);

  // The snack bar's text for a state, when a tap arrives while the holder is busy.
  static QString stateText(VpnViewState state);

  explicit PowerButtonController(QObject* parent = nullptr);
  // The button leaves: nothing more is shown or set for it.
  ~PowerButtonController() override;

  PowerButtonServices* services() const { return services_; }
  void setServices(PowerButtonServices* services);
  double windowWidth() const { return windowWidth_; }
  void setWindowWidth(double width);
  double windowHeight() const { return windowHeight_; }
  void setWindowHeight(double height);

  const Display& display() const { return display_; }
  Tone tone() const { return display_.tone; }
  bool animating() const { return display_.animating; }
  bool disconnecting() const { return display_.disconnecting; }
  bool showConnected() const { return display_.showConnected; }
  bool showCancel() const { return display_.showCancel; }
  bool tapsBlocked() const { return display_.tapsBlocked; }
  bool isCancelling() const { return display_.isCancelling; }
  bool overlayDisconnecting() const { return overlay_.disconnecting; }
  QString overlayTitle() const;
  QString overlayHint() const;
  QString cancelLabel() const;
  QString cancelAccessibleName() const;
  QString badgeLabel() const;

  bool landscape() const { return sizes_.landscape; }
  bool compact() const { return sizes_.compact; }
  double squareSize() const { return sizes_.square; }
  double diameter() const { return sizes_.diameter; }
  double iconSize() const { return sizes_.icon; }
  double outerRadius() const { return sizes_.outerRadius; }
  double innerRadius() const { return sizes_.innerRadius; }

  bool tapInProgress() const { return tapInProgress_; }
  bool tapStartsConnection() const { return tapStartsConnection_; }
  bool cancelRequested() const { return cancelRequested_; }

  // The circle's tap: nothing while taps are blocked. Not waited for.
  Q_INVOKABLE void tap();
  // The cancel button. Not waited for.
  Q_INVOKABLE void cancelConnect();

  // The same, to wait for. A failure passes on after the button was reset; tap and cancelConnect
  // hand it to the error hooks.
  QCoro::Task<void> onTap();
  QCoro::Task<void> _cancelConnect();

 signals:
  void servicesChanged();
  void displayChanged();
  void sizesChanged();

 private:
  using Token = ScreenToken<PowerButtonController>;
  class TapScreen;

  Token token() const;
  // The display follows the connection holder in place.
  void watchVpn();
  // A scope over new snack bars; the old one shows nothing more.
  void followSnackBars();
  void refresh();
  void resetTap();
  // The tap of this generation was cancelled, or the button has left.
  bool cancelled(std::uint64_t generation) const { return generation <= cancelledThrough_; }
  void showSnack(const QString& text);
  void report(const QString& errorType, const QString& message, const QString& stack,
              std::optional<int> statusCode) const;
  std::shared_ptr<ErrorSink> errorHooks() const;
  void reshape();

  QCoro::Task<void> _handleTap(std::uint64_t generation, std::shared_ptr<VpnServer> server);
  // The start after the access check; false: the tap ends here.
  QCoro::Task<void> _start(std::uint64_t generation, std::shared_ptr<VpnServer> server);

  std::vector<QMetaObject::Connection> vpnWatch_;
  QPointer<PowerButtonServices> services_;
  double windowWidth_ = 0;
  double windowHeight_ = 0;
  // The button's own scope, made anew for each snack bar service (the page's is made once).
  QPointer<SnackBarService> scopeSnackBars_;
  std::shared_ptr<ScreenScope> scope_;
  // The screen the present tap's access check shows its denial on: shown while that tap is
  // neither cancelled nor over; kept until the next tap, for the denial's "Get Key".
  std::shared_ptr<TapScreen> tapScreen_;

  bool tapInProgress_ = false;
  bool tapStartsConnection_ = false;
  bool cancelRequested_ = false;
  bool isCancelling_ = false;
  // The present tap's generation, and the last one that a cancel ended.
  std::uint64_t tapGeneration_ = 0;
  std::uint64_t cancelledThrough_ = 0;
  Display display_;
  // The last display that animated: what the overlay says.
  Display overlay_;
  Sizes sizes_;
};

}  // namespace tovi::app
