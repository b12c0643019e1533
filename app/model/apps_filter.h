// The per-application rule that a native start sends: the filter mode and the program list.
// They travel as one value, taken once per start, so that a settings change during a start
// cannot pair the mode of one save with the list of another.
#pragma once

#include <QString>
#include <QStringList>

namespace tovi::app {

struct AppsFilter {
  // Only the listed programs use the tunnel.
  static constexpr char kAllow[] = "allow";
  // The listed programs bypass the tunnel.
  static constexpr char kDisallow[] = "disallow";

  QString appsFilterMode = QString::fromLatin1(kAllow);
  // Full paths of ".exe" files, trimmed, each exact text once, in the order they were added.
  QStringList selectedApps;

  bool operator==(const AppsFilter&) const = default;
};

}  // namespace tovi::app
