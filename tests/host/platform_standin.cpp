#include "platform_standin.h"

#include <cstring>

namespace standin {
namespace {

Script script;
std::vector<Call> calls;

Call& Record(const char* name) {
  calls.push_back(Call{});
  calls.back().name = name;
  return calls.back();
}

std::u16string Text(const char16_t* text) {
  return text == nullptr ? std::u16string() : std::u16string(text);
}

bool AllZero(const void* record, std::size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(record);
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// Windows may write to lpCommandLine during the call, so the buffer must be
// writable; writing to it here makes a read-only one fail loudly.
bool TouchWritable(char16_t* commandLine) {
  if (commandLine == nullptr) return false;
  const char16_t first = commandLine[0];
  commandLine[0] = u'#';
  commandLine[0] = first;
  return true;
}

}  // namespace

void Reset(const Script& next) {
  script = next;
  calls.clear();
}

const std::vector<Call>& Calls() { return calls; }

std::vector<std::string> CallNames() {
  std::vector<std::string> names;
  for (const Call& call : calls) names.push_back(call.name);
  return names;
}

const Call* FindCall(const std::string& name) {
  for (const Call& call : calls)
    if (call.name == name) return &call;
  return nullptr;
}

}  // namespace standin

namespace platform {

DWORD GetModuleFileNameW(HANDLE hModule, char16_t* lpFilename, DWORD nSize) {
  standin::Call& call = standin::Record("GetModuleFileNameW");
  call.handle = hModule;
  call.number = nSize;
  const std::u16string& path = standin::script.modulePath;
  const std::size_t copied = path.size() < nSize ? path.size() : nSize;
  std::memcpy(lpFilename, path.data(), copied * sizeof(char16_t));
  if (copied < nSize) lpFilename[copied] = u'\0';
  return standin::script.moduleLength;
}

DWORD GetFileAttributesW(const char16_t* lpFileName) {
  standin::Call& call = standin::Record("GetFileAttributesW");
  call.text = standin::Text(lpFileName);
  const auto found = standin::script.attributes.find(call.text);
  return found == standin::script.attributes.end() ? 0xFFFFFFFF : found->second;
}

BOOL SetEnvironmentVariableW(const char16_t* lpName, const char16_t* lpValue) {
  standin::Call& call = standin::Record("SetEnvironmentVariableW");
  call.text = standin::Text(lpName);
  call.value = standin::Text(lpValue);
  return 1;
}

BOOL CreateProcessW(const char16_t* lpApplicationName, char16_t* lpCommandLine,
                    void* lpProcessAttributes, void* lpThreadAttributes,
                    BOOL bInheritHandles, DWORD dwCreationFlags,
                    void* lpEnvironment, const char16_t* lpCurrentDirectory,
                    STARTUPINFOW* lpStartupInfo,
                    PROCESS_INFORMATION* lpProcessInformation) {
  standin::Call& call = standin::Record("CreateProcessW");
  call.value = standin::Text(lpApplicationName);
  call.text = standin::Text(lpCommandLine);
  call.commandLineWritable = standin::TouchWritable(lpCommandLine);
  call.processAttributes = lpProcessAttributes;
  call.threadAttributes = lpThreadAttributes;
  call.inheritHandles = bInheritHandles;
  call.creationFlags = dwCreationFlags;
  call.environment = lpEnvironment;
  call.currentDirectory = lpCurrentDirectory;
  call.startupInfo = *lpStartupInfo;
  call.processInformationZeroed =
      standin::AllZero(lpProcessInformation, sizeof *lpProcessInformation);
  if (!standin::script.processStarts) return 0;
  lpProcessInformation->hProcess = standin::kProcessHandle;
  lpProcessInformation->hThread = standin::kThreadHandle;
  lpProcessInformation->dwProcessId = 4242;
  lpProcessInformation->dwThreadId = 4243;
  return 1;
}

BOOL CloseHandle(HANDLE hObject) {
  standin::Record("CloseHandle").handle = hObject;
  return 1;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  standin::Call& call = standin::Record("WaitForSingleObject");
  call.handle = hHandle;
  call.number = dwMilliseconds;
  return 0;
}

BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode) {
  standin::Call& call = standin::Record("GetExitCodeProcess");
  call.handle = hProcess;
  call.number = *lpExitCode;
  if (!standin::script.exitCodeReadable) return 0;
  *lpExitCode = standin::script.exitCode;
  return 1;
}

int MessageBoxW(HANDLE hWnd, const char16_t* lpText, const char16_t* lpCaption,
                std::uint32_t uType) {
  standin::Call& call = standin::Record("MessageBoxW");
  call.handle = hWnd;
  call.text = standin::Text(lpText);
  call.value = standin::Text(lpCaption);
  call.number = uType;
  return 1;
}

}  // namespace platform
