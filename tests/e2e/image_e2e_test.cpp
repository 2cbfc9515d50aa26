// What Explorer shows of the launcher before it runs: the version strings
// on the Details tab and the icon at every size, read through the calls
// that Explorer's views use.
#include <gtest/gtest.h>

#include <cwchar>

#include "e2e_support.h"

namespace e2e {
namespace {

// An empty vector stands for both a file without a version resource and a failed read, so callers
// must check for it before querying the block.
std::vector<BYTE> VersionBlock(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  std::vector<BYTE> block(size);
  if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, block.data()))
    block.clear();
  return block;
}

// Looks the key up under the US English, Unicode table and copies the text out, because the
// pointer the query returns lies inside the block. A missing or empty entry becomes a visible
// marker, so the comparison fails with a readable message.
std::wstring VersionString(std::vector<BYTE>& block, const std::wstring& key) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring query = L"\\StringFileInfo\\040904b0\\" + key;
  if (!VerQueryValueW(block.data(), query.c_str(), &value, &length) ||
      length == 0)
    return L"<missing>";
  // The length counts the terminating NUL, which is dropped here; the zero check above keeps the
  // subtraction from wrapping.
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

// The project's version, "major.minor.patch", as CMake holds it.
std::wstring ProjectVersion() {
  // Zeroed first, so an unset variable leaves an empty string, which the test reports as a setup
  // error.
  wchar_t version[64] = {};
  GetEnvironmentVariableW(L"QUENLOW_E2E_VERSION", version, 64);
  return version;
}

TEST(VersionResource, DetailsTabShowsTheStringTableInUsEnglish) {
  std::vector<BYTE> block = VersionBlock(LauncherUnderTest());
  ASSERT_FALSE(block.empty());
  const std::wstring version = ProjectVersion();
  ASSERT_FALSE(version.empty()) << "QUENLOW_E2E_VERSION is not set";
  const std::pair<const wchar_t*, std::wstring> expected[] = {
      {L"FileDescription", L"Quenlow"}, {L"FileVersion", version},
      {L"InternalName", L"Quenlow"},    {L"OriginalFilename", L"Quenlow.exe"},
      {L"ProductName", L"Quenlow"},     {L"ProductVersion", version}};
  for (const auto& [key, value] : expected)
    EXPECT_EQ(Utf8(VersionString(block, key)), Utf8(value)) << Utf8(key);

  void* translation = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             &translation, &length));
  // One language and code page pair takes two WORDs, so four bytes means exactly one translation
  // is declared.
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(static_cast<WORD*>(translation)[0], 0x0409);
  EXPECT_EQ(static_cast<WORD*>(translation)[1], 0x04B0);

  VS_FIXEDFILEINFO* fixed = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\",
                             reinterpret_cast<void**>(&fixed), &length));
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(swscanf(version.c_str(), L"%u.%u.%u", &major, &minor, &patch), 3);
  // Each half packs two 16-bit numbers: version 0.10.2 gives 0x0000000A here and 0x00020000 in the
  // low half, whose last field must be zero.
  EXPECT_EQ(fixed->dwFileVersionMS, major << 16 | minor);
  EXPECT_EQ(fixed->dwFileVersionLS, patch << 16);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

struct IconPixels {
  int width = 0;
  int height = 0;
  std::vector<RGBQUAD> pixels;
};

// Copies the icon's colour bitmap into 32-bit pixels. If the icon can't be queried the result
// keeps width 0, which the caller's size assertions catch before they index any pixel.
IconPixels ReadIcon(HICON icon) {
  IconPixels read;
  ICONINFO info = {};
  if (!GetIconInfo(icon, &info)) return read;
  BITMAP bitmap = {};
  GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
  read.width = bitmap.bmWidth;
  read.height = bitmap.bmHeight;
  BITMAPINFO header = {};
  header.bmiHeader.biSize = sizeof header.bmiHeader;
  header.bmiHeader.biWidth = read.width;
  // A negative height asks for top-down rows, so pixel 0 is the top left corner and row y starts
  // at y * width.
  header.bmiHeader.biHeight = -read.height;
  header.bmiHeader.biPlanes = 1;
  // At 32 bits a row needs no padding, so the rows fit the RGBQUAD vector exactly, with alpha in
  // rgbReserved.
  header.bmiHeader.biBitCount = 32;
  header.bmiHeader.biCompression = BI_RGB;
  read.pixels.resize(static_cast<size_t>(read.width) * read.height);
  HDC screen = GetDC(nullptr);
  GetDIBits(screen, info.hbmColor, 0, read.height, read.pixels.data(), &header,
            DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  // GetIconInfo creates both bitmaps for the caller, who must delete them; the icon itself stays
  // the caller's to destroy.
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  return read;
}

class IconSize : public ::testing::TestWithParam<int> {};

// Each size is an image of its own, not one scaled by the shell: its
// corners are transparent (the tile is rounded) and its left edge, past
// the corner, is the tile's blue.
TEST_P(IconSize, ShellExtractsTheImageOfThatSize) {
  const int size = GetParam();
  HICON icon = nullptr;
  UINT id = 0;
  const UINT extracted = PrivateExtractIconsW(LauncherUnderTest().c_str(), 0,
                                              size, size, &icon, &id, 1, 0);
  ASSERT_EQ(extracted, 1u);
  ASSERT_NE(icon, nullptr);
  const IconPixels read = ReadIcon(icon);
  DestroyIcon(icon);
  // These must stop the test on a mismatch, since the pixel indexes below are computed from the
  // requested size.
  ASSERT_EQ(read.width, size);
  ASSERT_EQ(read.height, size);
  const RGBQUAD corner = read.pixels[0];
  EXPECT_EQ(corner.rgbReserved, 0) << "corner not transparent";
  // Middle row, just inside the left edge: size 16 reads row 8, column 2, and size 256 reads row
  // 128, column 17.
  const RGBQUAD edge =
      read.pixels[static_cast<size_t>(size / 2) * size + size / 16 + 1];
  EXPECT_GT(edge.rgbReserved, 200);
  EXPECT_GT(edge.rgbBlue, edge.rgbRed + 60) << "not the blue tile";
}

INSTANTIATE_TEST_SUITE_P(AllSizes, IconSize,
                         ::testing::Values(16, 24, 32, 48, 64, 128, 256));

TEST(IconGroup, FileHoldsExactlyOneIcon) {
  // Index -1 with null arrays makes the call return the number of icons instead of extracting
  // them.
  EXPECT_EQ(
      ExtractIconExW(LauncherUnderTest().c_str(), -1, nullptr, nullptr, 0), 1u);
}

}  // namespace
}  // namespace e2e
