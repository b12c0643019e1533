// The answer of the route helper step ("runHelper"), read from the channel's result map.
#pragma once

#include <QString>
#include <QVariantMap>

namespace tovi::app {

struct HelperResult {
  // The service's answer when the proxy core no longer ran at the helper step: the tunnel
  // adapter did not come up with the first proxy-core process.
  static constexpr qint64 kAdapterUnavailableExitCode = 3;

  bool ok = false;
  qint64 exitCode = -1;
  bool timedOut = false;
  QString message;

  // ok and timedOut only when the key holds a boolean true (a 1 or a "true" is not); exitCode a
  // number truncated to an integer, or another value's text parsed as a decimal integer, -1 when
  // missing or unparsable; message the key's text, empty when absent.
  static HelperResult fromMap(const QVariantMap& map);

  // "HelperResult(ok=true, exitCode=0, timedOut=false)".
  QString toString() const;
};

}  // namespace tovi::app
