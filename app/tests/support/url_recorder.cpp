/*
 * Registers the recorder as the https handler on construction, appends each link it receives to a
 * list, and unregisters on destruction.
 */
#include "url_recorder.h"

#include <QDesktopServices>

namespace tovi::app::testing {

namespace {
constexpr char kScheme[] = "https";
}  // namespace

UrlRecorder::UrlRecorder() {
  QDesktopServices::setUrlHandler(QString::fromLatin1(kScheme), this, "open");
}

UrlRecorder::~UrlRecorder() {
  QDesktopServices::unsetUrlHandler(QString::fromLatin1(kScheme));
}

void UrlRecorder::open(const QUrl& link) {
  opened << link;
}

}  // namespace tovi::app::testing
