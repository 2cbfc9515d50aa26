/*
 * Builds a throwaway install on disk, starts the launcher from a request and observes it from
 * outside, through its windows, its exit code and a record file. The functions build on each other
 * in that order: a scratch folder, an install inside it, a start, then reading a box or a record,
 * and the exit status. Inputs for the started processes travel through this process's own
 * environment, which is changed for the length of one start, so two starts must not overlap. Boxes
 * and records are polled for against a deadline, and a miss comes back as an ordinary result
 * value.
 */
#include "e2e_support.h"

#include <algorithm>
#include <cstdlib>
#include <cwchar>

namespace e2e {

// Returns an empty string for an unset variable, an empty one and one that does not fit, so
// callers cannot tell these apart. On success the returned length excludes the terminating NUL.
std::wstring Variable(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD length = GetEnvironmentVariableW(name, value, 32768);
  // Too long for the buffer, the call returns the size it needs instead.
  return length == 0 || length >= 32768 ? std::wstring()
                                        : std::wstring(value, length);
}

namespace {

std::wstring RequiredVariable(const wchar_t* name) {
  const std::wstring value = Variable(name);
  if (value.empty()) {
    std::fwprintf(stderr, L"%ls is not set; run the suite through ctest\n",
                  name);
    // Ends the whole test program instead of failing one test, because nothing can run without
    // these paths.
    std::exit(2);
  }
  return value;
}

// Creates each missing parent from the top down, because CreateDirectoryW makes one level at a
// time. The search starts at index 3 to step over a drive root: for C:\a\b it creates C:\a, then
// C:\a\b. Results are ignored, as a folder that already exists also reports failure.
void MakeFolders(const std::wstring& path) {
  for (size_t at = path.find(L'\\', 3); at != std::wstring::npos;
       at = path.find(L'\\', at + 1)) {
    CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
  }
  CreateDirectoryW(path.c_str(), nullptr);
}

std::wstring WindowClass(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

// Sends WM_GETTEXT because GetWindowTextW cannot read a control that belongs to another process.
// The timeout keeps a hung dialog from blocking the test; `copied` then stays 0 and the text comes
// back empty.
std::wstring ControlText(HWND control) {
  wchar_t text[4096] = {};
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(control, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(text),
                      SMTO_ABORTIFHUNG, 5000, &copied);
  return std::wstring(text, copied);
}

// Carries the wanted process id into the EnumWindows callback and the matching windows back out.
struct WindowSearch {
  DWORD processId;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectWindow(HWND window, LPARAM context) {
  WindowSearch* search = reinterpret_cast<WindowSearch*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == search->processId) search->found.push_back(window);
  // TRUE asks for the next window; FALSE would end the enumeration early.
  return TRUE;
}

// Collects without filtering, and serves both EnumChildWindows and, in AllTopLevelWindows,
// EnumWindows; `context` must point to a vector of HWND.
BOOL CALLBACK CollectChild(HWND window, LPARAM context) {
  reinterpret_cast<std::vector<HWND>*>(context)->push_back(window);
  return TRUE;
}

std::vector<HWND> ChildrenOf(HWND parent) {
  std::vector<HWND> children;
  EnumChildWindows(parent, CollectChild, reinterpret_cast<LPARAM>(&children));
  return children;
}

// #32770 is the system's window class for dialogs, message boxes included. Hidden ones are passed
// over, so a box counts only once it is on screen.
HWND FindDialog(DWORD processId) {
  for (HWND window : WindowsOf(processId)) {
    if (WindowClass(window) == L"#32770" && IsWindowVisible(window))
      return window;
  }
  return nullptr;
}

// --- Reading the icon from the screen ---------------------------------------

using Pixels = std::vector<RGBQUAD>;

Pixels ReadBitmap(HDC dc, HBITMAP bitmap, int width, int height) {
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  // A negative height asks for rows from the top down, so pixel 0 is the top left corner, which
  // IdentifyIcon relies on for the background colour. At 32 bits a pixel the rows need no padding,
  // so width * height entries hold the whole image.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  Pixels pixels(static_cast<size_t>(width) * height);
  GetDIBits(dc, bitmap, 0, height, pixels.data(), &info, DIB_RGB_COLORS);
  return pixels;
}

// A bitmap compatible with the screen, selected into a memory DC.
struct Canvas {
  HDC screen;
  HDC memory;
  HBITMAP bitmap;
  HGDIOBJ previous;
  int width;
  int height;
};

// Each canvas must be handed to CloseCanvas exactly once, which frees the DCs and the bitmap.
Canvas OpenCanvas(int width, int height) {
  Canvas canvas = {GetDC(nullptr), nullptr, nullptr, nullptr, width, height};
  canvas.memory = CreateCompatibleDC(canvas.screen);
  // Made from the screen DC on purpose: a new memory DC holds a monochrome bitmap, and a bitmap
  // compatible with that would lose the colours.
  canvas.bitmap = CreateCompatibleBitmap(canvas.screen, width, height);
  canvas.previous = SelectObject(canvas.memory, canvas.bitmap);
  return canvas;
}

// Releases the canvas and returns what was drawn on it.
Pixels CloseCanvas(Canvas& canvas) {
  // The bitmap has to leave the DC first, since GetDIBits requires one that is not selected into a
  // DC, and a selected bitmap cannot be deleted.
  SelectObject(canvas.memory, canvas.previous);
  Pixels pixels =
      ReadBitmap(canvas.memory, canvas.bitmap, canvas.width, canvas.height);
  DeleteObject(canvas.bitmap);
  DeleteDC(canvas.memory);
  ReleaseDC(nullptr, canvas.screen);
  return pixels;
}

// What is on screen inside `rect` now.
Pixels CaptureScreen(const RECT& rect) {
  // Copies what is really displayed, so a window lying over the area is captured too.
  Canvas canvas = OpenCanvas(rect.right - rect.left, rect.bottom - rect.top);
  BitBlt(canvas.memory, 0, 0, canvas.width, canvas.height, canvas.screen,
         rect.left, rect.top, SRCCOPY);
  return CloseCanvas(canvas);
}

// A standard icon drawn as a static control draws it: at the top left of
// the control, on the dialog's background.
Pixels RenderIcon(LPCWSTR iconId, int width, int height, RGBQUAD background) {
  Canvas canvas = OpenCanvas(width, height);
  HBRUSH brush = CreateSolidBrush(
      RGB(background.rgbRed, background.rgbGreen, background.rgbBlue));
  RECT all = {0, 0, width, height};
  FillRect(canvas.memory, &all, brush);
  DeleteObject(brush);
  // With zero sizes and DI_DEFAULTSIZE the icon is drawn at the system's icon size, whatever the
  // control measures. Icons loaded with a null instance are shared and must not be destroyed.
  DrawIconEx(canvas.memory, 0, 0, LoadIconW(nullptr, iconId), 0, 0, 0, nullptr,
             DI_NORMAL | DI_DEFAULTSIZE);
  return CloseCanvas(canvas);
}

// Both images must have the same dimensions, because the loop runs over `a` and indexes `b` alike.
// A pixel counts once however many channels are off: a red difference of 24 is accepted, 25 is
// not.
size_t DifferingPixels(const Pixels& a, const Pixels& b) {
  constexpr int kTolerance = 24;  // per channel: blending may round
  size_t differing = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::abs(a[i].rgbRed - b[i].rgbRed) > kTolerance ||
        std::abs(a[i].rgbGreen - b[i].rgbGreen) > kTolerance ||
        std::abs(a[i].rgbBlue - b[i].rgbBlue) > kTolerance)
      ++differing;
  }
  return differing;
}

HWND FindIconControl(HWND dialog) {
  for (HWND child : ChildrenOf(dialog)) {
    const LONG style = GetWindowLongW(child, GWL_STYLE);
    // The control type is a number in the low bits of the style, not a flag, so it is masked out
    // and compared whole. This separates the icon from the static control that holds the text.
    if (WindowClass(child) == L"Static" && (style & SS_TYPEMASK) == SS_ICON &&
        IsWindowVisible(child))
      return child;
  }
  return nullptr;
}

// Names the standard icon whose rendering matches the control's pixels.
// The box may not have painted yet when it is first found, so this looks
// again until a match or the deadline; an unpainted control matches none.
std::string IdentifyIcon(HWND dialog) {
  HWND control = FindIconControl(dialog);
  if (control == nullptr) return "none";
  const struct {
    LPCWSTR id;
    const char* name;
  } kStandard[] = {{IDI_ERROR, "error"},
                   {IDI_WARNING, "warning"},
                   {IDI_INFORMATION, "information"},
                   {IDI_QUESTION, "question"}};
  const ULONGLONG deadline = GetTickCount64() + 10000;
  do {
    RECT rect;
    // Read again on every pass, so a box that moves between attempts is still captured in the
    // right place.
    GetWindowRect(control, &rect);
    const Pixels seen = CaptureScreen(rect);
    if (!seen.empty()) {
      const int width = rect.right - rect.left;
      const int height = rect.bottom - rect.top;
      for (const auto& standard : kStandard) {
        // The top left pixel stands for the dialog's background, which works as long as the icon
        // leaves that corner transparent. For a 32 by 32 control, 1024 pixels, the test below
        // accepts 20 differing pixels (1000 < 1024) and rejects 21 (1050).
        const Pixels expected = RenderIcon(standard.id, width, height, seen[0]);
        // Under 2% of the pixels may differ, for antialiased edges.
        if (DifferingPixels(seen, expected) * 50 < seen.size())
          return standard.name;
      }
    }
    Sleep(100);
  } while (GetTickCount64() < deadline);
  return "unknown";
}

}  // namespace

// Converts in two calls, the first only measuring the size. Passing the length explicitly keeps
// embedded NULs and adds no terminator; an empty string returns early because the conversion call
// rejects length 0.
std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                       static_cast<int>(text.size()), nullptr,
                                       0, nullptr, nullptr);
  std::string out(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      out.data(), size, nullptr, nullptr);
  return out;
}

// True for a folder as well as a file.
bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Replaces an existing file and writes the bytes as given, with no newline translation.
void WriteTextFile(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
            nullptr);
  CloseHandle(file);
}

// Adds to the current flags instead of replacing them. Child processes inherit the error mode, so
// it also reaches the launchers that Launch starts.
void SetSuiteErrorMode() { SetErrorMode(GetErrorMode() | kSuiteErrorMode); }

// The process id keeps test programs running at the same time apart, and the counter separates
// calls within one: name Tail in process 4120 gives Tail-4120-1, then Tail-4120-2.
Scratch MakeScratch(const std::wstring& name) {
  static unsigned counter = 0;
  std::wstring base = Variable(L"QUENLOW_E2E_TEMP");
  if (base.empty()) {
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    // GetTempPathW returns a path that already ends in a backslash, so none is added here.
    base = std::wstring(temp) + L"quenlow-e2e";
  }
  Scratch scratch;
  scratch.path = base + L"\\" + name + L"-" +
                 std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++counter);
  // Process ids are reused, so a folder left by an earlier run may bear the same name; it is
  // emptied to give the test a clean start.
  RemoveTree(scratch.path);
  MakeFolders(scratch.path);
  return scratch;
}

// Deletes depth first, because RemoveDirectoryW removes only empty folders. A path that does not
// exist is simply passed over.
void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        // DeleteFileW refuses read-only files, so the attribute is cleared first.
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(search, &entry));
    // Must come before the folder is removed, as an open search handle keeps it in use.
    FindClose(search);
  }
  RemoveDirectoryW(path.c_str());
}

std::wstring LauncherUnderTest() {
  return RequiredVariable(L"QUENLOW_E2E_LAUNCHER");
}
std::wstring StandinInterpreter() {
  return RequiredVariable(L"QUENLOW_E2E_STANDIN");
}

// Lays out an install with chosen parts absent or broken. The runtime and studio folders are made
// in every case, and the launcher's path is returned even when no launcher was copied there.
std::wstring MakeInstall(const std::wstring& root, const InstallParts& parts) {
  MakeFolders(root + L"\\runtime");
  MakeFolders(root + L"\\studio");
  const std::wstring launcher = root + L"\\Quenlow.exe";
  if (parts.launcher)
    CopyFileW(LauncherUnderTest().c_str(), launcher.c_str(), FALSE);
  const std::wstring script = root + L"\\studio\\app.py";
  if (parts.scriptIsFolder) {
    CreateDirectoryW(script.c_str(), nullptr);
  } else if (parts.script) {
    WriteTextFile(script, "import sys\n");
  }
  const std::wstring interpreter = root + L"\\runtime\\pythonw.exe";
  if (parts.interpreterIsFolder) {
    CreateDirectoryW(interpreter.c_str(), nullptr);
  } else if (parts.interpreterIsText) {
    WriteTextFile(interpreter, "this is not a program\r\n");
  } else if (parts.interpreter) {
    CopyFileW(StandinInterpreter().c_str(), interpreter.c_str(), FALSE);
  }
  if (parts.tclFolders) {
    MakeFolders(root + L"\\runtime\\tcl\\tcl8.6");
    MakeFolders(root + L"\\runtime\\tcl\\tk8.6");
  }
  return launcher;
}

Launched Launch(const LaunchRequest& request) {
  // The launcher inherits the driver's environment; the variables are set
  // here for the one start and put back afterwards.
  std::vector<std::pair<std::wstring, std::wstring>> variables =
      request.variables;
  variables.emplace_back(L"QUENLOW_TEST_RECORD", request.recordPath);
  variables.emplace_back(L"QUENLOW_TEST_ENDING", request.ending);
  std::vector<std::pair<std::wstring, std::wstring>> saved;
  for (const auto& [name, value] : variables) {
    // An unset variable and an empty one are both saved as empty, and both are unset again
    // afterwards.
    saved.emplace_back(name, Variable(name.c_str()));
    SetEnvironmentVariableW(name.c_str(),
                            value.empty() ? nullptr : value.c_str());
  }
  // CreateProcessW may write to the command line, so it gets a private, NUL-terminated copy.
  std::vector<wchar_t> commandLine(request.commandLine.begin(),
                                   request.commandLine.end());
  commandLine.push_back(L'\0');
  STARTUPINFOW startupInfo = {};
  startupInfo.cb = sizeof startupInfo;
  PROCESS_INFORMATION information = {};
  Launched launched;
  if (CreateProcessW(request.program.c_str(), commandLine.data(), nullptr,
                     nullptr, FALSE, 0, nullptr,
                     request.currentDirectory.empty()
                         ? nullptr
                         : request.currentDirectory.c_str(),
                     &startupInfo, &information)) {
    // Only the process handle is needed later, for waiting and the exit code. When the start
    // fails, `launched` is returned as it was constructed.
    CloseHandle(information.hThread);
    launched.process = information.hProcess;
    launched.processId = information.dwProcessId;
  }
  // The child received its own copy of the environment when it was created, so putting the values
  // back cannot affect it.
  for (const auto& [name, value] : saved)
    SetEnvironmentVariableW(name.c_str(),
                            value.empty() ? nullptr : value.c_str());
  return launched;
}

std::vector<HWND> WindowsOf(DWORD processId) {
  WindowSearch search = {processId, {}};
  EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::vector<HWND> AllTopLevelWindows() {
  std::vector<HWND> found;
  EnumWindows(CollectChild, reinterpret_cast<LPARAM>(&found));
  return found;
}

namespace {

// A visible #32770 dialog of any process but `launcherId` and this one:
// the interpreter's, whose process id the launcher does not hand out.
HWND FindDialogOutside(DWORD launcherId) {
  for (HWND window : AllTopLevelWindows()) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != launcherId && owner != GetCurrentProcessId() &&
        WindowClass(window) == L"#32770" && IsWindowVisible(window))
      return window;
  }
  return nullptr;
}

// Reads the box and presses its OK button, or closes it.
MessageBoxSeen ReadAndDismiss(HWND dialog) {
  MessageBoxSeen seen;
  seen.found = true;
  wchar_t caption[256] = {};
  GetWindowTextW(dialog, caption, 256);
  seen.caption = caption;
  // The message text is read from the control with id 0xFFFF; the caption can be read directly, as
  // it belongs to a top-level window.
  seen.text = ControlText(GetDlgItem(dialog, 0xFFFF));
  HWND okButton = nullptr;
  int visibleButtons = 0;
  for (HWND child : ChildrenOf(dialog)) {
    if (WindowClass(child) != L"Button" || !IsWindowVisible(child)) continue;
    ++visibleButtons;
    seen.visibleButtons.push_back(ControlText(child));
    if (GetDlgCtrlID(child) == IDOK) okButton = child;
  }
  // A box with OK and Cancel counts two visible buttons and fails this, as does a single button
  // that is not OK.
  seen.okIsTheOnlyButton = visibleButtons == 1 && okButton != nullptr;
  // Has to happen before the box is dismissed, since the icon is read from the screen.
  seen.icon = IdentifyIcon(dialog);
  if (okButton != nullptr) {
    // Posted, not sent, so the test does not wait for the other process to handle the click.
    PostMessageW(okButton, BM_CLICK, 0, 0);
  } else {
    PostMessageW(dialog, WM_CLOSE, 0, 0);
  }
  return seen;
}

}  // namespace

// Polls until the launcher shows a dialog. The 50 ms wait on the process doubles as the pause
// between looks and ends the search early when the launcher exits without a box.
MessageBoxSeen ReadAndDismissBox(const Launched& launched) {
  const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
  HWND dialog = nullptr;
  while ((dialog = FindDialog(launched.processId)) == nullptr) {
    if (GetTickCount64() > deadline ||
        WaitForSingleObject(launched.process, 50) == WAIT_OBJECT_0)
      return MessageBoxSeen();
  }
  return ReadAndDismiss(dialog);
}

// Works like ReadAndDismissBox but looks in other processes. The launcher's exit still ends the
// search, because the launcher outlives the interpreter it waits for.
MessageBoxSeen ReadAndDismissApplicationBox(const Launched& launched) {
  const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
  HWND dialog = nullptr;
  while ((dialog = FindDialogOutside(launched.processId)) == nullptr) {
    if (GetTickCount64() > deadline ||
        WaitForSingleObject(launched.process, 50) == WAIT_OBJECT_0)
      return MessageBoxSeen();
  }
  return ReadAndDismiss(dialog);
}

// A timeout yields kStillRunning and leaves the process running.
DWORD WaitForExit(const Launched& launched, DWORD timeoutMs) {
  if (WaitForSingleObject(launched.process, timeoutMs) != WAIT_OBJECT_0)
    return kStillRunning;
  DWORD status = kStillRunning;
  GetExitCodeProcess(launched.process, &status);
  return status;
}

InterpreterRecord ReadRecord(const std::wstring& path) {
  InterpreterRecord record;
  // Sharing only reads makes the open fail while a writer still holds the file, which counts as no
  // record yet.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return record;
  std::wstring content;
  wchar_t chunk[8192];
  DWORD read = 0;
  while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0)
    content.append(chunk, read / sizeof(wchar_t));
  CloseHandle(file);
  std::vector<std::wstring> fields;
  // Every field ends in a NUL, so empty fields are kept and text after the last NUL is dropped.
  // Any count but eight leaves `present` unset, and WaitForRecord then tries again.
  for (size_t start = 0, end;
       (end = content.find(L'\0', start)) != std::wstring::npos;
       start = end + 1)
    fields.push_back(content.substr(start, end - start));
  if (fields.size() != 8) return record;
  record.present = true;
  record.commandLine = fields[0];
  record.tclLibrary = fields[1];
  record.tkLibrary = fields[2];
  record.inherited = fields[3];
  record.currentDirectory = fields[4];
  record.processId = std::wcstoul(fields[5].c_str(), nullptr, 10);
  record.startCounter = std::wcstoll(fields[6].c_str(), nullptr, 10);
  record.errorMode =
      static_cast<unsigned>(std::wcstoul(fields[7].c_str(), nullptr, 10));
  return record;
}

// At the deadline the last attempt is returned, so callers must check `present`.
InterpreterRecord WaitForRecord(const std::wstring& path) {
  const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
  InterpreterRecord record;
  while (!(record = ReadRecord(path)).present && GetTickCount64() < deadline)
    Sleep(20);
  return record;
}

// Describes a folder tree as text, so that two snapshots can be compared for added, removed or
// changed files. Paths are relative to `root`, and folders that cannot be listed are skipped.
std::vector<std::wstring> Snapshot(const std::wstring& root) {
  std::vector<std::wstring> entries;
  std::vector<std::wstring> pending = {L""};
  while (!pending.empty()) {
    const std::wstring relative = pending.back();
    pending.pop_back();
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((root + relative + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) continue;
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = relative + L"\\" + name;
      const bool folder = entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      if (folder) pending.push_back(path);
      const ULONGLONG size =
          (static_cast<ULONGLONG>(entry.nFileSizeHigh) << 32) |
          entry.nFileSizeLow;
      const ULONGLONG written =
          (static_cast<ULONGLONG>(entry.ftLastWriteTime.dwHighDateTime) << 32) |
          entry.ftLastWriteTime.dwLowDateTime;
      // Folders are listed by name alone, as \studio\, while files carry size and write time: the
      // script from MakeInstall becomes \studio\app.py 11 and its time.
      entries.push_back(path + (folder ? L"\\"
                                       : L" " + std::to_wstring(size) + L" " +
                                             std::to_wstring(written)));
    } while (FindNextFileW(search, &entry));
    FindClose(search);
  }
  // Sorting makes the result independent of the order in which the file system lists entries.
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace e2e
