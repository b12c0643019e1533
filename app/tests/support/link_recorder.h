// Takes the links that would go to the system's URL handler (https only), while it lives.
#pragma once

#include <QDesktopServices>
#include <QObject>
#include <QUrl>

#include <vector>

namespace tovi::app::testing {

class LinkRecorder : public QObject {
  Q_OBJECT

 public:
  LinkRecorder() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
  ~LinkRecorder() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }

  Q_INVOKABLE void open(const QUrl& link) { links.push_back(link); }

  std::vector<QUrl> links;
};

}  // namespace tovi::app::testing
