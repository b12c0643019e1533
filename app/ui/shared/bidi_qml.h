// The text direction helpers for the screens, as the singleton Bidi: Bidi.base(text) gives a
// text its own paragraph direction, Bidi.isolate(value) keeps a joined value from reordering
// the text around it.
#pragma once

#include <QtQml/qqml.h>
#include <QObject>

#include "l10n/bidi_text.h"

namespace tovi::app {

class BidiQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Bidi)
  QML_SINGLETON

 public:
  using QObject::QObject;

  Q_INVOKABLE QString base(const QString& text) const { return bidi::withOwnBase(text); }
  Q_INVOKABLE QString isolate(const QString& value) const { return bidi::isolate(value); }
  Q_INVOKABLE QString joined(const QString& prefix, const QString& value) const {
    return bidi::withOwnBase(bidi::joined(prefix, value));
  }
};

}  // namespace tovi::app
