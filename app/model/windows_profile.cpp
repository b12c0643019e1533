#include "model/windows_profile.h"

namespace tovi::app {

QString WindowsProfile::key(std::int64_t serverId, const QString& transport,
                            const QString& fragment) {
  const bool xhttp = transport.trimmed().toLower() == QLatin1String(kXhttpTransport);
  return QString::number(serverId) + QLatin1Char('|') +
         QLatin1String(xhttp ? kXhttpTransport : kRawTransport) + QLatin1Char('|') +
         fragment.trimmed().toLower();
}

}  // namespace tovi::app
