/*
 * Hands the parent to QObject, which deletes the holder with it.
 */
#include "providers/key_status_provider.h"

namespace tovi::app {

KeyStatusProvider::KeyStatusProvider(QObject* parent) : QObject(parent) {}

}  // namespace tovi::app
