// Qt's own dialog, drawn in the window where no desktop dialog answers, is a popup of the window
// rather than of the page: it takes neither the screens' colours nor their direction, and Qt
// opens it without modality. Declared beside a FileDialog, this gives the dialog Qt shows the
// theme, the direction and the dimming of a modal dialog, again whenever one of them changes.
#pragma once

#include <QtQml/qqml.h>
#include <QColor>
#include <QObject>
#include <QPointer>

namespace tovi::app {

class ThemedQtDialog : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* dialog READ dialog WRITE setDialog NOTIFY changed)
  Q_PROPERTY(bool dark MEMBER dark_ WRITE setDark NOTIFY changed)
  Q_PROPERTY(bool mirrored MEMBER mirrored_ WRITE setMirrored NOTIFY changed)
  Q_PROPERTY(QColor accent MEMBER accent_ WRITE setAccent NOTIFY changed)
  Q_PROPERTY(QColor outline MEMBER outline_ WRITE setOutline NOTIFY changed)
  Q_PROPERTY(QColor pressed MEMBER pressed_ WRITE setPressed NOTIFY changed)
  Q_PROPERTY(QColor background MEMBER background_ WRITE setBackground NOTIFY changed)
  Q_PROPERTY(QColor foreground MEMBER foreground_ WRITE setForeground NOTIFY changed)
  // The dialog Qt shows for the declared one, once it has been opened.
  Q_PROPERTY(QObject* shown READ shown NOTIFY shownChanged)

 public:
  using QObject::QObject;

  QObject* dialog() const { return dialog_; }
  QObject* shown() const { return shown_; }
  void setDialog(QObject* dialog);
  void setDark(bool dark);
  void setMirrored(bool mirrored);
  void setAccent(const QColor& accent);
  void setOutline(const QColor& outline);
  void setPressed(const QColor& pressed);
  void setBackground(const QColor& background);
  void setForeground(const QColor& foreground);

 signals:
  void changed();
  void shownChanged();

 private slots:
  void dialogShown();

 private:
  void apply();
  void applyStyle(QObject* target) const;
  void write(QObject* target, const char* name, const QVariant& value) const;

  QPointer<QObject> dialog_;
  QPointer<QObject> shown_;
  QMetaObject::Connection visibleChanged_;
  bool dark_ = false;
  bool mirrored_ = false;
  QColor accent_;
  QColor outline_;
  QColor pressed_;
  QColor background_;
  QColor foreground_;
};

}  // namespace tovi::app
