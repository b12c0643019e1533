// The system's URL handler for a test: while it lives, every https link handed to
// QDesktopServices lands here instead of in a browser.
#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace tovi::app::testing {

class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  UrlRecorder();
  ~UrlRecorder() override;

  QList<QUrl> opened;

 public slots:
  void open(const QUrl& link);
};

}  // namespace tovi::app::testing
