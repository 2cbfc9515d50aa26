// Reads the taskbar properties of a running application's window, as the
// shell reads them when the user pins it: the window's property store,
// through SHGetPropertyStoreForWindow, from another process. Run by the
// Windows workflow against the example application that Quenlow.exe
// started; Wine has no window property store, so only Windows answers.
//
//   window_properties_check TITLE LAUNCHER
//
// Waits for a visible top-level window titled TITLE, then checks that
// System.AppUserModel.ID is "Quenlow.Quenlow", RelaunchCommand is the
// quoted LAUNCHER, RelaunchDisplayNameResource is "Quenlow" and
// RelaunchIconResource is "LAUNCHER,0". Prints each property; exits 0 when
// all hold, 1 when one does not, 2 when the window or its store cannot be
// had. Closes the window at the end.
#include <windows.h>
// After windows.h, which they need.
#include <propidl.h>
#include <propsys.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

constexpr ULONGLONG kPatienceMs = 60000;
// The System.AppUserModel property set (propkey.h), defined here so that
// no GUID library has to be linked for four keys.
constexpr GUID kAppUserModel = {
    0x9F4C2855,
    0x9F79,
    0x4B39,
    {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}};
constexpr IID kIPropertyStore = {
    0x886D8EEB,
    0x8CF2,
    0x4446,
    {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};

struct Expected {
  const char* name;
  DWORD pid;
  std::wstring value;
};

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                       static_cast<int>(text.size()), nullptr,
                                       0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      out.data(), size, nullptr, nullptr);
  return out;
}

HWND WaitForWindow(const std::wstring& title) {
  const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
  while (GetTickCount64() < deadline) {
    HWND window = FindWindowW(nullptr, title.c_str());
    if (window != nullptr && IsWindowVisible(window)) return window;
    Sleep(100);
  }
  return nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_properties_check TITLE LAUNCHER\n");
    return 2;
  }
  const std::wstring title = argv[1];
  const std::wstring launcher = argv[2];
  HWND window = WaitForWindow(title);
  if (window == nullptr) {
    std::printf("no window titled \"%s\"\n", Utf8(title).c_str());
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IPropertyStore* store = nullptr;
  const HRESULT got = SHGetPropertyStoreForWindow(
      window, kIPropertyStore, reinterpret_cast<void**>(&store));
  if (FAILED(got) || store == nullptr) {
    std::printf("SHGetPropertyStoreForWindow: 0x%08lx\n",
                static_cast<unsigned long>(got));
    PostMessageW(window, WM_CLOSE, 0, 0);
    return 2;
  }
  const Expected expected[] = {
      {"System.AppUserModel.ID", 5, L"Quenlow.Quenlow"},
      {"System.AppUserModel.RelaunchCommand", 2, L"\"" + launcher + L"\""},
      {"System.AppUserModel.RelaunchDisplayNameResource", 4, L"Quenlow"},
      {"System.AppUserModel.RelaunchIconResource", 3, launcher + L",0"},
  };
  int status = 0;
  for (const Expected& property : expected) {
    PROPERTYKEY key = {kAppUserModel, property.pid};
    PROPVARIANT value;
    PropVariantInit(&value);
    std::wstring found;
    if (SUCCEEDED(store->GetValue(key, &value)) && value.vt == VT_LPWSTR &&
        value.pwszVal != nullptr)
      found = value.pwszVal;
    PropVariantClear(&value);
    const bool holds = found == property.value;
    std::printf("%s %s: %s%s%s\n", holds ? "ok  " : "FAIL", property.name,
                Utf8(found).c_str(), holds ? "" : ", expected ",
                holds ? "" : Utf8(property.value).c_str());
    if (!holds) status = 1;
  }
  store->Release();
  PostMessageW(window, WM_CLOSE, 0, 0);
  return status;
}
