// What the country flag shows for a server: the image "assets/flags/<code>.png" of the data
// folder when the flag and country fields give a code and that image exists, else nothing (the
// view shows a globe). The folder is the start-up's context property `dataFolder`.
#pragma once

#include <QtQml/qqml.h>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QUrl>

namespace tovi::app {

class CountryFlag : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QString flag READ flag WRITE setFlag NOTIFY flagChanged)
  Q_PROPERTY(QString country READ country WRITE setCountry NOTIFY countryChanged)
  // The data folder beside the host; empty until the view has its context.
  Q_PROPERTY(QString folder READ folder WRITE setFolder NOTIFY folderChanged)
  // Empty when there is no code.
  Q_PROPERTY(QString code READ code NOTIFY sourceChanged)
  // The image file; empty when there is no code or no image for it.
  Q_PROPERTY(QUrl source READ source NOTIFY sourceChanged)
  // The country trimmed, for accessibility.
  Q_PROPERTY(QString label READ label NOTIFY countryChanged)

 public:
  explicit CountryFlag(QObject* parent = nullptr);

  const QString& flag() const { return flag_; }
  void setFlag(const QString& flag);
  const QString& country() const { return country_; }
  void setCountry(const QString& country);
  const QString& folder() const { return folder_; }
  void setFolder(const QString& folder);
  const QString& code() const { return code_; }
  const QUrl& source() const { return source_; }
  QString label() const { return country_.trimmed(); }

  void classBegin() override {}
  // Takes the folder from the context when none was set.
  void componentComplete() override;

 signals:
  void flagChanged();
  void countryChanged();
  void folderChanged();
  void sourceChanged();

 private:
  void resolve();

  QString flag_;
  QString country_;
  QString folder_;
  QString code_;
  QUrl source_;
};

}  // namespace tovi::app
