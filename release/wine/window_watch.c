/*
 * window_watch.exe: what a release shows on a display that nobody sees,
 * read under Wine by the Windows API itself, so that `scripts/release run`
 * and the start stage can say what a user would have seen.
 *
 * It polls the top-level windows every POLL_MS and writes one line, UTF-8,
 * to standard output for each window as it first shows:
 *
 *   window <TAB> IMAGE <TAB> CAPTION
 *   box <TAB> IMAGE <TAB> CAPTION <TAB> TEXT
 *
 * IMAGE is the file name of the process that owns the window (pythonw.exe,
 * Quenlow.exe). A box is a message box: a dialog (class "#32770") with an
 * OK button, whose TEXT is its longest static text. With the argument
 * "--press-ok" each box is answered as its OK button would answer it: its
 * owner gets WM_COMMAND IDOK, and MessageBoxW returns IDOK there. Tabs,
 * line ends and backslashes in a text are written as \t, \n, \r and \\.
 *
 * It runs until it is ended from outside. No window of its own, no file
 * written, nothing read but the windows.
 */
#include <windows.h>

#define POLL_MS 100
#define MAX_SEEN 4096
#define TEXT_UNITS 4096

static HWND seen[MAX_SEEN];
static int seenCount;
static int pressOk;
static DWORD ownProcess;

static int AlreadySeen(HWND window) {
  for (int i = 0; i < seenCount; ++i) {
    if (seen[i] == window) return 1;
  }
  if (seenCount < MAX_SEEN) seen[seenCount++] = window;
  return 0;
}

/* Writes `text` as UTF-8, escaped so that one event stays one line. */
static void WriteEscaped(HANDLE out, const wchar_t *text) {
  static wchar_t escaped[TEXT_UNITS * 2 + 1];
  static char bytes[sizeof escaped * 2];
  int length = 0;
  for (const wchar_t *at = text; *at && length < TEXT_UNITS * 2 - 2; ++at) {
    const wchar_t *with = *at == L'\t' ? L"\\t" : *at == L'\n' ? L"\\n"
                        : *at == L'\r' ? L"\\r" : *at == L'\\' ? L"\\\\" : NULL;
    if (with) {
      escaped[length++] = with[0];
      escaped[length++] = with[1];
    } else {
      escaped[length++] = *at;
    }
  }
  escaped[length] = 0;
  const int size = WideCharToMultiByte(CP_UTF8, 0, escaped, length, bytes,
                                       (int)sizeof bytes, NULL, NULL);
  DWORD written;
  if (size > 0) WriteFile(out, bytes, (DWORD)size, &written, NULL);
}

static void WriteLine(const wchar_t *kind, const wchar_t *image, const wchar_t *caption,
                      const wchar_t *text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written;
  WriteEscaped(out, kind);
  WriteFile(out, "\t", 1, &written, NULL);
  WriteEscaped(out, image);
  WriteFile(out, "\t", 1, &written, NULL);
  WriteEscaped(out, caption);
  if (text) {
    WriteFile(out, "\t", 1, &written, NULL);
    WriteEscaped(out, text);
  }
  WriteFile(out, "\n", 1, &written, NULL);
}

/* The file name of the process that owns `window`, or "?". */
static void ImageOf(HWND window, wchar_t *image, DWORD units) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  lstrcpynW(image, L"?", (int)units);
  HANDLE opened = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (!opened) return;
  static wchar_t path[MAX_PATH * 4];
  DWORD length = sizeof path / sizeof path[0];
  if (QueryFullProcessImageNameW(opened, 0, path, &length)) {
    const wchar_t *name = path;
    for (const wchar_t *at = path; *at; ++at) {
      if (*at == L'\\' || *at == L'/') name = at + 1;
    }
    lstrcpynW(image, name, (int)units);
  }
  CloseHandle(opened);
}

static wchar_t boxText[TEXT_UNITS];

/* Keeps the longest static text of the box: its message, not its icon. */
static BOOL CALLBACK LongestStatic(HWND child, LPARAM unused) {
  (void)unused;
  static wchar_t className[64];
  static wchar_t text[TEXT_UNITS];
  if (!GetClassNameW(child, className, 64) || lstrcmpiW(className, L"Static") != 0) {
    return TRUE;
  }
  if (GetWindowTextW(child, text, TEXT_UNITS) > lstrlenW(boxText)) {
    lstrcpynW(boxText, text, TEXT_UNITS);
  }
  return TRUE;
}

static BOOL CALLBACK Look(HWND window, LPARAM unused) {
  (void)unused;
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == ownProcess || !IsWindowVisible(window) || AlreadySeen(window)) return TRUE;
  static wchar_t image[MAX_PATH];
  static wchar_t caption[TEXT_UNITS];
  static wchar_t className[64];
  ImageOf(window, image, MAX_PATH);
  GetWindowTextW(window, caption, TEXT_UNITS);
  GetClassNameW(window, className, 64);
  HWND ok = GetDlgItem(window, IDOK);
  if (lstrcmpW(className, L"#32770") == 0 && ok) {
    boxText[0] = 0;
    EnumChildWindows(window, LongestStatic, 0);
    WriteLine(L"box", image, caption, boxText);
    if (pressOk) PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)ok);
  } else {
    WriteLine(L"window", image, caption, NULL);
  }
  return TRUE;
}

int wmain(int argc, wchar_t **argv) {
  pressOk = argc > 1 && lstrcmpW(argv[1], L"--press-ok") == 0;
  ownProcess = GetCurrentProcessId();
  for (;;) {
    EnumWindows(Look, 0);
    Sleep(POLL_MS);
  }
}
