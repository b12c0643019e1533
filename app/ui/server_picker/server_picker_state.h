// The picker sheet's choice while it is open: the servers grouped by country, the initial choice
// from the connection manager's selection mode, what each tap chooses, which country cards are
// open, and when OK may be pressed. Only OK hands the choice on; it lives with the sheet.
#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "model/server_selection.h"
#include "model/vpn_server.h"

namespace tovi::app {

// What the sheet hands on with OK: with automatic true, neither country nor server.
struct ServerPickerResult {
  bool automatic = false;
  std::optional<QString> country;
  std::shared_ptr<VpnServer> server;
};

class ServerPickerState {
 public:
  using Servers = std::vector<std::shared_ptr<VpnServer>>;

  struct Group {
    // The servers' country trimmed, or the localised "Other" for a blank one.
    QString name;
    // In name order.
    Servers servers;
    // The first non-blank flag text of its servers, trimmed; empty when there is none.
    QString flagText;
    // The servers without a country are in it: its name is the localised "Other".
    bool other = false;
  };

  // servers: the available servers as listed; selection: the connection manager's; other: the
  // group name of servers without a country, in the language shown.
  ServerPickerState(const Servers& servers, const ServerSelection& selection, const QString& other);

  // Exact names make the groups; groups and their servers are ordered by their names in lower
  // case, code point by code point (ties keep the listed order).
  static std::vector<Group> groupServers(const Servers& servers, const QString& other);
  static bool lowerCaseLess(const QString& a, const QString& b);

  const std::vector<Group>& groups() const { return groups_; }
  bool automatic() const { return automatic_; }
  const std::optional<QString>& selectedCountry() const { return selectedCountry_; }
  const std::shared_ptr<VpnServer>& selectedServer() const { return selectedServer_; }
  const std::optional<QString>& expandedCountry() const { return expandedCountry_; }

  // The taps: "Fastest server", a country's first row, one server.
  void chooseAutomatic();
  void chooseCountry(const QString& group);
  void chooseServer(const QString& group, std::shared_ptr<VpnServer> server);
  // Opening a card also chooses its country's fastest server.
  void setOpen(const QString& group, bool open);
  bool isOpen(const QString& group) const;

  // The country itself is chosen (not one of its servers).
  bool countryChosen(const QString& group) const;
  // The chosen server when it is of this country; null otherwise.
  std::shared_ptr<VpnServer> chosenServerIn(const QString& group) const;
  bool okEnabled() const;
  ServerPickerResult result() const;

 private:
  std::vector<Group> groups_;
  bool automatic_ = false;
  std::optional<QString> selectedCountry_;
  std::shared_ptr<VpnServer> selectedServer_;
  std::optional<QString> expandedCountry_;
  // Each card's open state under its storage key, fixed when the sheet is built and changed
  // only by the user.
  QHash<QString, bool> openByKey_;
};

}  // namespace tovi::app
