// The key status holder the application offers to the screens beside the others. It holds no
// fields yet and has no operations; a field added here is a property with its own change
// signal, like those of the other holders.
#pragma once

#include <QObject>

namespace tovi::app {

class KeyStatusProvider : public QObject {
  Q_OBJECT

 public:
  explicit KeyStatusProvider(QObject* parent = nullptr);
};

}  // namespace tovi::app
