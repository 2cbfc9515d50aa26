// A stand-in for the Windows binding, linked into the host tests in its
// place. Every call is recorded with its arguments, and the results come
// from a script the test sets up beforehand.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform.h"

namespace standin {

// Handles the stand-in gives out for a started interpreter.
inline platform::HANDLE const kProcessHandle =
    reinterpret_cast<platform::HANDLE>(std::uintptr_t{0x5001});
inline platform::HANDLE const kThreadHandle =
    reinterpret_cast<platform::HANDLE>(std::uintptr_t{0x5002});

struct Script {
  std::u16string modulePath;         // copied into the caller's buffer
  platform::DWORD moduleLength = 0;  // what GetModuleFileNameW returns
  // Attributes by path; a path not listed is absent.
  std::map<std::u16string, platform::DWORD> attributes;
  bool processStarts = true;
  bool exitCodeReadable = true;
  platform::DWORD exitCode = 0;
};

// One platform call. Which fields mean something depends on `name`.
struct Call {
  std::string name;
  std::u16string text;   // path, variable name, message text, command line
  std::u16string value;  // variable value, caption, application name
  platform::HANDLE handle = nullptr;
  std::uint64_t number = 0;  // nSize, milliseconds, uType, preset exit code
  // CreateProcessW only.
  bool commandLineWritable = false;
  void* processAttributes = nullptr;
  void* threadAttributes = nullptr;
  platform::BOOL inheritHandles = -1;
  platform::DWORD creationFlags = 0xFFFFFFFF;
  void* environment = nullptr;
  const char16_t* currentDirectory = nullptr;
  platform::STARTUPINFOW startupInfo = {};
  bool processInformationZeroed = false;
};

// Clears the log and installs a new script.
void Reset(const Script& script);

const std::vector<Call>& Calls();

// The names of the recorded calls, in order.
std::vector<std::string> CallNames();

// The first recorded call with this name, or null.
const Call* FindCall(const std::string& name);

}  // namespace standin
