// The Win32 entry points through which the Windows layer reaches the pipe, the pipe's client
// and the proxy core's start: one table, so that tests can record the exact calls, their order
// and arguments, and make any of them fail (tovi/os/fake/win32_call_recorder.h) where Wine
// cannot show what they did.
#pragma once

#ifdef _WIN32
#include <windows.h>

namespace tovi::os {

struct Win32Calls {
  decltype(&::CreateNamedPipeW) createNamedPipe = &::CreateNamedPipeW;
  decltype(&::DisconnectNamedPipe) disconnectNamedPipe = &::DisconnectNamedPipe;
  decltype(&::GetNamedPipeClientProcessId) getNamedPipeClientProcessId =
      &::GetNamedPipeClientProcessId;
  decltype(&::ReadFile) readFile = &::ReadFile;
  decltype(&::WriteFile) writeFile = &::WriteFile;
  decltype(&::OpenProcess) openProcess = &::OpenProcess;
  decltype(&::QueryFullProcessImageNameW) queryFullProcessImageName = &::QueryFullProcessImageNameW;
  decltype(&::CreateFileW) createFile = &::CreateFileW;
  decltype(&::GetFileInformationByHandle) getFileInformationByHandle =
      &::GetFileInformationByHandle;
  decltype(&::InitializeProcThreadAttributeList) initializeProcThreadAttributeList =
      &::InitializeProcThreadAttributeList;
  decltype(&::UpdateProcThreadAttribute) updateProcThreadAttribute = &::UpdateProcThreadAttribute;
  decltype(&::CreateProcessW) createProcess = &::CreateProcessW;
};

// The table in use (process-wide); only a test replaces entries, before the code it watches
// runs and restored after.
Win32Calls& ActiveWin32Calls();

}  // namespace tovi::os
#endif
