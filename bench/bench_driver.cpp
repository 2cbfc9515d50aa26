// Times launchers under Wine: from just before CreateProcessW of the
// launcher to the stand-in interpreter's first instruction ("start"), and
// from the interpreter's last instruction to the launcher's end ("end").
// QueryPerformanceCounter is read here and in the stand-in; it is one
// clock for all processes.
//
// Launchers are run interleaved, A B A B ..., and each pair gives one
// ratio A/B, so that the machine's drift and noise fall on both alike.
// A launcher is a program's path, started alone, or a whole command line
// that begins with the quoted program path (an interpreter started
// directly, with its options and script). Either way the timing files go
// into the program's folder.
//
//   bench_driver RUNS RESULTS_FILE LAUNCHER_A LAUNCHER_B
//
// Writes one line per pair: aStart bStart aEnd bEnd (in counter ticks).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::wstring Folder(const std::wstring& path) {
  return path.substr(0, path.rfind(L'\\'));
}

long long ReadCounterFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  wchar_t text[64] = {};
  DWORD read = 0;
  ReadFile(file, text, sizeof text - sizeof(wchar_t), &read, nullptr);
  CloseHandle(file);
  return std::wcstoll(text, nullptr, 10);
}

struct Timing {
  long long start;  // ticks from CreateProcessW to the interpreter's start
  long long end;    // ticks from the interpreter's end to the launcher's end
};

Timing TimeOnce(const std::wstring& given) {
  const bool isCommandLine = !given.empty() && given[0] == L'"';
  const std::wstring launcher =
      isCommandLine ? given.substr(1, given.find(L'"', 1) - 1) : given;
  const std::wstring startFile = Folder(launcher) + L"\\start.txt";
  const std::wstring endFile = Folder(launcher) + L"\\end.txt";
  DeleteFileW(startFile.c_str());
  DeleteFileW(endFile.c_str());
  SetEnvironmentVariableW(L"QUENLOW_BENCH_START", startFile.c_str());
  SetEnvironmentVariableW(L"QUENLOW_BENCH_END", endFile.c_str());
  std::wstring commandLine = isCommandLine ? given : L"\"" + launcher + L"\"";
  STARTUPINFOW startupInfo = {};
  startupInfo.cb = sizeof startupInfo;
  PROCESS_INFORMATION process = {};
  LARGE_INTEGER before, after;
  QueryPerformanceCounter(&before);
  if (!CreateProcessW(launcher.c_str(), commandLine.data(), nullptr, nullptr,
                      FALSE, 0, nullptr, nullptr, &startupInfo, &process)) {
    std::fwprintf(stderr, L"cannot start %ls\n", launcher.c_str());
    std::exit(1);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  QueryPerformanceCounter(&after);
  DWORD exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  const long long started = ReadCounterFile(startFile);
  const long long ended = ReadCounterFile(endFile);
  if (exitCode != 0 || started < 0 || ended < 0) {
    std::fwprintf(stderr, L"%ls: exit %lu, no timing recorded\n",
                  launcher.c_str(), exitCode);
    std::exit(1);
  }
  return {started - before.QuadPart, after.QuadPart - ended};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    std::fwprintf(
        stderr,
        L"usage: bench_driver RUNS RESULTS_FILE LAUNCHER_A LAUNCHER_B\n");
    return 2;
  }
  const int runs = std::wcstol(argv[1], nullptr, 10);
  FILE* results = _wfopen(argv[2], L"w");
  if (runs < 1 || results == nullptr) return 2;
  // One unmeasured pair first: the first start of each image pays for
  // reading it from disk.
  TimeOnce(argv[3]);
  TimeOnce(argv[4]);
  for (int run = 0; run < runs; ++run) {
    const Timing a = TimeOnce(argv[3]);
    const Timing b = TimeOnce(argv[4]);
    std::fprintf(results, "%lld %lld %lld %lld\n", a.start, b.start, a.end,
                 b.end);
  }
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  std::fprintf(results, "# frequency %lld\n", frequency.QuadPart);
  std::fclose(results);
  return 0;
}
