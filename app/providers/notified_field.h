// Per-field change signals for the state holders: a holder changes its fields, then notifies;
// only the fields whose value differs from the one last notified emit, so a binding to one
// field is not re-evaluated when another changes.
#pragma once

namespace tovi::app {

template <typename Holder, typename T>
void notifyField(Holder* holder, const T& current, T& notified, void (Holder::*changed)()) {
  if (current == notified) return;
  notified = current;
  emit(holder->*changed)();
}

}  // namespace tovi::app
