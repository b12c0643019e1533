// The demo driven through its window, one function per step: the headless run of scripts/run
// and the window's end-to-end test share them. Each step records what it saw and how long it
// took; Report() prints them.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "demo_network.h"
#include "window_driver.h"

namespace tovi::demo {

struct StepRecord {
  std::string name;
  bool ok = false;
  std::chrono::milliseconds took{0};
  std::string detail;
};

// A text the window showed, first seen this long after the tap that led to it.
struct SeenState {
  std::string text;
  std::chrono::milliseconds after{0};
};

class DemoRun {
 public:
  DemoRun(DemoNetwork& network, WindowDriver& window);

  // Runs the step unless an earlier one failed; false when it (or an earlier one) failed.
  bool Step(const std::string& name, const std::function<bool(std::string& detail)>& body);
  bool Failed() const { return failed_; }
  const std::vector<StepRecord>& Steps() const { return steps_; }

  // The steps.
  bool ShowWindow(std::string& detail);
  // The access-code dialog the home screen offers from its second start on.
  bool SignInByCode(const std::string& code, std::string& detail);
  // The menu's sign-in page.
  bool SignInThroughPage(const std::string& code, std::string& detail);
  // The home screen's start-up has ended (its loading view gone, the power button there).
  bool HomeReady(std::string& detail);
  // Closes the window as a user does and waits for the host to end.
  bool CloseWindow(std::string& detail);
  bool Connect(std::string& detail);
  bool ClockTicks(std::string& detail);
  bool ReadThroughTunnel(std::string& detail);
  bool Disconnect(std::string& detail);
  // Picks the country's server in the server picker while connected, and waits until the
  // window is connected to it.
  bool SwitchServer(const std::string& country, const std::string& server, std::string& detail);

  // From the host's start to its window on the screen with the root drawn.
  std::chrono::milliseconds HostStartToShown() const { return shown_; }
  // From each connecting tap on the power button to "Connected" in the window, in order.
  const std::vector<std::chrono::milliseconds>& TapsToConnected() const { return connects_; }
  const std::vector<SeenState>& StatesSeen() const { return states_; }
  // The tunnel's address as the internet saw it in the page read through the tunnel.
  const std::string& TunnelSource() const { return tunnelSource_; }

  std::string Report() const;

 private:
  // Clicks the item of that name once it is there.
  bool ClickNamed(const std::string& name, std::string& detail);
  // Clicks the item `find` picks once it is inside the window and at rest.
  bool ClickFound(const std::function<const WindowItem*(const WindowPicture&)>& find,
                  const std::string& what, std::string& detail);
  // Types the code into the field of that name and waits until it shows it.
  bool TypeInto(const std::function<const WindowItem*(const WindowPicture&)>& field,
                const std::string& code, std::string& detail);
  bool SignedIn(const std::string& how, std::string& detail);
  // Notes the progress texts that appeared since the last picture.
  void NoteStates(const WindowPicture& picture, std::set<std::string>& shown,
                  std::chrono::steady_clock::time_point since);
  // Taps the power button and follows the window's texts until `done` holds.
  bool TapPowerButton(const std::function<bool(const WindowPicture&)>& done,
                      std::chrono::milliseconds& took, std::string& detail);

  DemoNetwork& network_;
  WindowDriver& window_;
  std::vector<StepRecord> steps_;
  bool failed_ = false;
  std::chrono::milliseconds shown_{0};
  std::chrono::milliseconds connected_{0};
  std::vector<std::chrono::milliseconds> connects_;
  std::vector<SeenState> states_;
  std::string tunnelSource_;
  int starts_ = 0;
};

// "Connected" in the window: the power button's badge.
bool ShowsConnected(const WindowPicture& picture);
// The service's split routes into the tunnel, in the client namespace.
bool TunnelRoutesSet(const DemoNetwork& network);

}  // namespace tovi::demo
