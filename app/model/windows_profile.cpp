/*
 * Builds the text key of a profile from the server id and the normalized transport and fragment,
 * so spellings that differ only in case or outer spaces, such as " XHTTP " and "xhttp", share one
 * key.
 */
#include "model/windows_profile.h"

namespace tovi::app {

QString WindowsProfile::key(std::int64_t serverId, const QString& transport,
                            const QString& fragment) {
  return QString::number(serverId) + QLatin1Char('|') + normalizedTransport(transport) +
         QLatin1Char('|') + normalizedFragment(fragment);
}

QString WindowsProfile::normalizedTransport(const QString& transport) {
  const bool xhttp = transport.trimmed().toLower() == QLatin1String(kXhttpTransport);
  return QString::fromLatin1(xhttp ? kXhttpTransport : kRawTransport);
}

QString WindowsProfile::normalizedFragment(const QString& fragment) {
  return fragment.trimmed().toLower();
}

}  // namespace tovi::app
