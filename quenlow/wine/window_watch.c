/*
 * window_watch.exe: what a release shows on a display that nobody sees,
 * read under Wine by the Windows API itself, so that `scripts/release run`
 * and the start stage can say what a user would have seen.
 *
 * It polls the top-level windows every POLL_MS and writes one line, UTF-8,
 * to standard output for each window as it first shows:
 *
 *   window <TAB> IMAGE <TAB> CAPTION <TAB> HANDLE
 *   box <TAB> IMAGE <TAB> CAPTION <TAB> TEXT
 *   state <TAB> HANDLE <TAB> answers|hung <TAB> painted|pending <TAB> LEFT TOP RIGHT BOTTOM
 *
 * A state line follows each window's, and another whenever the window
 * starts or stops answering messages, is painted or has paint pending, or
 * moves: it answers when SendMessageTimeout with WM_NULL returns within
 * ANSWER_MS, as Windows itself judges a window hung (IsHungAppWindow). It
 * is painted when neither it nor any of its visible descendants has an
 * update region left (GetUpdateRect): Windows keeps a window's region
 * from the moment it is shown until its WM_PAINT validates it, whatever
 * the window draws, so a window drawn in one colour is painted and one
 * mapped by a thread that never reached its message loop is not. HANDLE
 * is the window's handle in hexadecimal; the rectangle is its client
 * area's place on the screen.
 *
 * IMAGE is the file name of the process that owns the window (pythonw.exe,
 * Quenlow.exe). A box is a message box: a dialog (class "#32770") with an
 * OK button, whose TEXT is its longest static text. With the argument
 * "--press-ok" each box is answered as its OK button would answer it: its
 * owner gets WM_COMMAND IDOK, and MessageBoxW returns IDOK there. Tabs,
 * line ends and backslashes in a text are written as \t, \n, \r and \\.
 *
 * Its first line is "ready", once it runs. It runs until it is ended from
 * outside. No window of its own, no file
 * written, nothing read but the windows.
 */
#include <windows.h>

#define POLL_MS 100
#define ANSWER_MS 1000
#define MAX_SEEN 4096
#define MAX_FOLLOWED 64
#define TEXT_UNITS 4096

static HWND seen[MAX_SEEN];
static int seenCount;

/* The application windows whose state is reported, and what was last said. */
typedef struct {
  HWND window;
  int answers;
  int painted;
  RECT place;
} Followed;
static Followed followed[MAX_FOLLOWED];
static int followedCount;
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

static void WriteState(const Followed *window) {
  static char line[192];
  const int length = wsprintfA(line, "state\t%p\t%s\t%s\t%ld %ld %ld %ld\n",
                               (void *)window->window, window->answers ? "answers" : "hung",
                               window->painted ? "painted" : "pending", window->place.left,
                               window->place.top, window->place.right, window->place.bottom);
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, (DWORD)length, &written, NULL);
}

static int paintPending;

/* Notes a visible descendant that still has an update region.
 * EnumChildWindows walks every descendant, hidden ones too, but a hidden
 * window gets no WM_PAINT until it is shown, and is not seen meanwhile. */
static BOOL CALLBACK ChildPending(HWND child, LPARAM unused) {
  (void)unused;
  if (IsWindowVisible(child) && GetUpdateRect(child, NULL, FALSE)) {
    paintPending = 1;
    return FALSE;
  }
  return TRUE;
}

/* Whether `window` and its visible descendants have no paint left. */
static int Painted(HWND window) {
  if (GetUpdateRect(window, NULL, FALSE)) return 0;
  paintPending = 0;
  EnumChildWindows(window, ChildPending, 0);
  return !paintPending;
}

/* Reports each followed window whose answering, painting or place changed. */
static void FollowStates(void) {
  for (int i = 0; i < followedCount; ++i) {
    Followed *window = &followed[i];
    if (!IsWindow(window->window)) continue;
    DWORD_PTR result;
    const int answers = SendMessageTimeoutW(window->window, WM_NULL, 0, 0,
                                            SMTO_ABORTIFHUNG | SMTO_BLOCK, ANSWER_MS,
                                            &result) != 0;
    /* The client area, where the application draws: the frame around it
     * is Wine's, or the window manager's, and may be drawn or not. */
    RECT place;
    POINT corner = {0, 0};
    if (!GetClientRect(window->window, &place) || !ClientToScreen(window->window, &corner)) {
      continue;
    }
    OffsetRect(&place, corner.x, corner.y);
    const int painted = Painted(window->window);
    if (answers != window->answers || painted != window->painted ||
        !EqualRect(&place, &window->place)) {
      window->answers = answers;
      window->painted = painted;
      window->place = place;
      WriteState(window);
    }
  }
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
    static wchar_t handle[32];
    wsprintfW(handle, L"%p", (void *)window);
    WriteLine(L"window", image, caption, handle);
    if (followedCount < MAX_FOLLOWED) {
      /* -1: unknown, so the first state is always written. */
      followed[followedCount].window = window;
      followed[followedCount].answers = -1;
      followed[followedCount].painted = -1;
      SetRectEmpty(&followed[followedCount].place);
      ++followedCount;
    }
  }
  return TRUE;
}

int wmain(int argc, wchar_t **argv) {
  pressOk = argc > 1 && lstrcmpW(argv[1], L"--press-ok") == 0;
  ownProcess = GetCurrentProcessId();
  /* Running, so the prefix's wineserver is up: whoever started the watcher
   * may start the next Wine program now (window_watch.py waits for it). */
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "ready\n", 6, &written, NULL);
  for (;;) {
    EnumWindows(Look, 0);
    FollowStates();
    Sleep(POLL_MS);
  }
}
