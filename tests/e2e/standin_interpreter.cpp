// A stand-in for runtime\pythonw.exe in the end-to-end tests.
//
// It records what the launcher handed it, then ends the way the test asks.
// The record goes to the file named by QUENLOW_TEST_RECORD, as UTF-16
// fields each followed by a NUL, in this order: the command line,
// TCL_LIBRARY, TK_LIBRARY, QUENLOW_TEST_INHERITED, the current directory,
// the process id, the performance counter at start and the error mode it
// inherited (GetErrorMode, decimal). A variable that is not set is recorded
// as "<unset>".
//
// For the launch benchmark, QUENLOW_BENCH_START and QUENLOW_BENCH_END name
// files that get the performance counter as text at the very start and just
// before the end.
//
// QUENLOW_TEST_ENDING says how to end: "exit N" (decimal), "crash" (an
// access violation, so the process ends with its fault code), "wait"
// (sleep until ended from outside) or "window" (show a window titled
// "Stand-in window" and exit with 0 once it is closed, as an application
// does when its close button is pressed). A window draws its content at
// once; "window after N" maps it and then handles no message for N
// seconds before it paints, as an application busy at its start does, and
// "window blank" never draws it, painting its
// area in one colour as a blank canvas does; "window flat child" paints
// it in one colour too, but through a child window that fills it, as a
// toolkit's one widget does; "window unpainted" maps it and then blocks
// for ever before its first paint, as a hung start does; "box, window"
// shows a message box first, and "window, box as it closes" one when it is
// asked to close; "window, exit 1 as it closes" paints and settles as
// "window" does and exits with 1 once it is closed, as an application that
// fails on shutdown. Without it the
// stand-in exits with 0. QUENLOW_TEST_SAY, when set, is written to standard
// output first, as a line.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring Variable(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD length = GetEnvironmentVariableW(name, value, 32768);
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
    return L"<unset>";
  return std::wstring(value, length);
}

std::wstring CurrentDirectory() {
  wchar_t directory[32768];
  const DWORD length = GetCurrentDirectoryW(32768, directory);
  return std::wstring(directory, length);
}

void WriteRecord(long long startCounter) {
  const std::wstring path = Variable(L"QUENLOW_TEST_RECORD");
  if (path == L"<unset>") return;
  std::wstring record;
  for (const std::wstring& field :
       {std::wstring(GetCommandLineW()), Variable(L"TCL_LIBRARY"),
        Variable(L"TK_LIBRARY"), Variable(L"QUENLOW_TEST_INHERITED"),
        CurrentDirectory(), std::to_wstring(GetCurrentProcessId()),
        std::to_wstring(startCounter), std::to_wstring(GetErrorMode())}) {
    record += field;
    record += L'\0';
  }
  // Written beside and renamed into place, so a reader never sees half.
  const std::wstring partial = path + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) ExitProcess(90);
  DWORD written = 0;
  const DWORD bytes = static_cast<DWORD>(record.size() * sizeof(wchar_t));
  if (!WriteFile(file, record.data(), bytes, &written, nullptr) ||
      written != bytes)
    ExitProcess(91);
  CloseHandle(file);
  if (!MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
    ExitProcess(92);
}

void WriteCounter(const wchar_t* variable, long long counter) {
  const std::wstring path = Variable(variable);
  if (path == L"<unset>") return;
  const std::wstring text = std::to_wstring(counter);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(file, text.data(),
            static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written,
            nullptr);
  CloseHandle(file);
}

long long Now() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}

// How long the window goes unpainted after it maps, or -1 for content
// never drawn at all.
int contentAfterMs = 0;
bool contentDrawn = false;
bool boxAsItCloses = false;
// What the process exits with once its window is closed.
UINT exitStatusOnClose = 0;
// A child window in one colour over the whole client area.
bool flatChild = false;
// Blocks once the window is shown, before any message is handled.
bool blockBeforePaint = false;

LRESULT CALLBACK StandinWindowProc(HWND window, UINT message, WPARAM wParam,
                                   LPARAM lParam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  if (message == WM_CLOSE && boxAsItCloses) {
    MessageBoxW(window, L"a box as it closes", L"Stand-in", MB_OK);
    DestroyWindow(window);
    return 0;
  }
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC context = BeginPaint(window, &paint);
    RECT area;
    GetClientRect(window, &area);
    FillRect(context, &area, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
    if (contentDrawn) {
      RECT band = {20, 20, area.right - 20, 60};
      FillRect(context, &band,
               static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
      TextOutW(context, 20, 80, L"Stand-in window", 15);
    }
    EndPaint(window, &paint);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// A window like an application's, until WM_CLOSE destroys it.
[[noreturn]] void ShowWindowUntilClosed() {
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = StandinWindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = L"QuenlowStandinWindow";
  RegisterClassW(&windowClass);
  HWND window =
      CreateWindowExW(0, windowClass.lpszClassName, L"Stand-in window",
                      WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 320, 200,
                      nullptr, nullptr, windowClass.hInstance, nullptr);
  if (!window) ExitProcess(93);
  if (blockBeforePaint) {
    for (;;) Sleep(INFINITE);
  }
  if (flatChild) {
    // DefWindowProc paints it: WM_ERASEBKGND fills it with its class's
    // brush, and WM_PAINT validates it.
    WNDCLASSW childClass = {};
    childClass.lpfnWndProc = DefWindowProcW;
    childClass.hInstance = windowClass.hInstance;
    childClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
    childClass.lpszClassName = L"QuenlowStandinCanvas";
    RegisterClassW(&childClass);
    RECT area;
    GetClientRect(window, &area);
    CreateWindowExW(0, childClass.lpszClassName, L"", WS_CHILD | WS_VISIBLE, 0,
                    0, area.right, area.bottom, window, nullptr,
                    windowClass.hInstance, nullptr);
  }
  if (contentAfterMs >= 0) {
    // Busy before the message loop: WM_PAINT waits in the queue and the
    // window keeps its update region, as Windows keeps it for a hung one.
    if (contentAfterMs > 0) Sleep(static_cast<DWORD>(contentAfterMs));
    contentDrawn = true;
    InvalidateRect(window, nullptr, TRUE);
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  ExitProcess(exitStatusOnClose);
}

void Say() {
  const std::wstring said = Variable(L"QUENLOW_TEST_SAY");
  if (said == L"<unset>") return;
  char bytes[4096];
  const int size = WideCharToMultiByte(CP_UTF8, 0, said.c_str(),
                                       static_cast<int>(said.size()), bytes,
                                       sizeof bytes - 2, nullptr, nullptr);
  if (size <= 0) return;
  bytes[size] = '\r';
  bytes[size + 1] = '\n';
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes,
            static_cast<DWORD>(size + 2), &written, nullptr);
}

[[noreturn]] void End() {
  Say();
  const std::wstring ending = Variable(L"QUENLOW_TEST_ENDING");
  if (ending == L"window") ShowWindowUntilClosed();
  if (ending == L"box, window") {
    MessageBoxW(nullptr, L"a box before the window", L"Stand-in", MB_OK);
    ShowWindowUntilClosed();
  }
  if (ending == L"window, box as it closes") {
    boxAsItCloses = true;
    ShowWindowUntilClosed();
  }
  if (ending == L"window, exit 1 as it closes") {
    exitStatusOnClose = 1;
    ShowWindowUntilClosed();
  }
  if (ending == L"window blank") {
    contentAfterMs = -1;
    ShowWindowUntilClosed();
  }
  if (ending == L"window flat child") {
    contentAfterMs = -1;
    flatChild = true;
    ShowWindowUntilClosed();
  }
  if (ending == L"window unpainted") {
    blockBeforePaint = true;
    ShowWindowUntilClosed();
  }
  if (ending.rfind(L"window after ", 0) == 0) {
    contentAfterMs =
        static_cast<int>(std::wcstoul(ending.c_str() + 13, nullptr, 10) * 1000);
    ShowWindowUntilClosed();
  }
  if (ending == L"crash") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (ending == L"wait") {
    for (;;) Sleep(INFINITE);
  }
  if (ending.rfind(L"exit ", 0) == 0) {
    ExitProcess(
        static_cast<UINT>(std::wcstoul(ending.c_str() + 5, nullptr, 10)));
  }
  WriteCounter(L"QUENLOW_BENCH_END", Now());
  ExitProcess(0);
}

}  // namespace

int wmain() {
  const long long started = Now();
  WriteCounter(L"QUENLOW_BENCH_START", started);
  WriteRecord(started);
  End();
}
