/*
 * Wraps a Windows event handle that has one owner at a time: moving hands it over, and closing or
 * creating anew releases the old one. Until Create succeeds, setting and resetting do nothing and
 * waiting reports false.
 */
#include "tovi/os/event.h"

#include <windows.h>

#include <utility>

namespace tovi::os {

Event::Event(Event&& other) noexcept : handle_(std::exchange(other.handle_, kNoNativeEvent)) {}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kNoNativeEvent);
  }
  return *this;
}

Event::~Event() {
  Close();
}

void Event::Close() {
  if (handle_ != kNoNativeEvent) ::CloseHandle(handle_);
  handle_ = kNoNativeEvent;
}

WinError Event::Create() {
  Close();
  // Manual reset and initially unset: once set, it stays so for all waiters until Reset.
  handle_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (handle_ == nullptr) return ::GetLastError();
  return kErrorSuccess;
}

void Event::Set() {
  if (handle_ != kNoNativeEvent) ::SetEvent(handle_);
}

void Event::Reset() {
  if (handle_ != kNoNativeEvent) ::ResetEvent(handle_);
}

bool Event::IsSet() const {
  return Wait(std::chrono::milliseconds(0));
}

bool Event::Wait(std::chrono::milliseconds timeout) const {
  // Returns at once, without sitting out the timeout.
  if (handle_ == kNoNativeEvent) return false;
  return ::WaitForSingleObject(handle_, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

}  // namespace tovi::os
