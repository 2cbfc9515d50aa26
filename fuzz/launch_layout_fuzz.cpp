// Fuzzes BuildLaunchLayout and then BuildRuntimeCommandLine with any
// launcher path, any reported length and any tail, and checks the results
// against the rules rather than against the code.
//
// Input: 4 bytes of reported length (little-endian; the top bit set means
// "the path's own length"), then the launcher path as UTF-16 up to a NUL,
// then the tail as UTF-16 up to the next NUL.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "launch_layout.h"

namespace {

using Text = std::u16string;

void CheckTerminatedWithin(const char16_t* text) {
  size_t length = 0;
  while (length < kPathCapacity && text[length] != 0) ++length;
  FUZZ_CHECK(length < kPathCapacity);
}

void CheckLayout(const Text& path, uint32_t length,
                 const LaunchLayoutResult& result) {
  if (length == 0 || length > kMaxModulePathLength) {
    FUZZ_CHECK(!result.built &&
               result.failure == LaunchOutcome::ModulePathUnusable);
    return;
  }
  // Only the reported characters are searched for the last backslash.
  const size_t searched = length < path.size() ? length : path.size();
  const size_t cut = path.substr(0, searched).rfind(u'\\');
  if (cut == Text::npos) {
    FUZZ_CHECK(!result.built &&
               result.failure == LaunchOutcome::FolderNotFound);
    return;
  }
  FUZZ_CHECK(result.built);
  const Text root = path.substr(0, cut);
  FUZZ_CHECK(Text(result.layout.installRoot) == root);
  FUZZ_CHECK(Text(result.layout.interpreterPath) ==
             root + u"\\runtime\\pythonw.exe");
  FUZZ_CHECK(Text(result.layout.scriptPath) == root + u"\\studio\\app.py");
  FUZZ_CHECK(Text(result.layout.tclLibraryPath) ==
             root + u"\\runtime\\tcl\\tcl8.6");
  FUZZ_CHECK(Text(result.layout.tkLibraryPath) ==
             root + u"\\runtime\\tcl\\tk8.6");
  CheckTerminatedWithin(result.layout.interpreterPath);
  CheckTerminatedWithin(result.layout.tkLibraryPath);
}

void CheckCommandLine(const LaunchLayout& layout,
                      const std::vector<char16_t>& tail,
                      const RuntimeCommandLineResult& result) {
  const Text interpreter(layout.interpreterPath);
  const Text script(layout.scriptPath);
  const Text tailText(tail.data());
  const size_t budget =
      interpreter.size() + script.size() + tailText.size() + 32;
  if (budget > 32767) {
    FUZZ_CHECK(!result.built &&
               result.failure == LaunchOutcome::CommandLineTooLong);
    return;
  }
  FUZZ_CHECK(result.built);
  CheckTerminatedWithin(result.commandLine);
  const Text expected =
      u"\"" + interpreter + u"\" -E -s -B \"" + script + u"\" " + tailText;
  FUZZ_CHECK(Text(result.commandLine) == expected);
  FUZZ_CHECK(expected.size() <= 32750);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t reported;
  std::memcpy(&reported, data, 4);
  size_t consumed = 0;
  const std::vector<char16_t> pathUnits =
      fuzz::TakeText(data + 4, size - 4, kPathCapacity, &consumed);
  const Text path(pathUnits.data(), pathUnits.size() - 1);
  const std::vector<char16_t> tail =
      fuzz::TakeText(data + 4 + consumed, size - 4 - consumed, 40000);
  const uint32_t length =
      (reported & 0x80000000u) ? static_cast<uint32_t>(path.size()) : reported;

  // The launcher-path buffer is the full 32,768 characters the platform
  // fills; a path that fills it has no terminator, as when it was cut.
  std::vector<char16_t> buffer(kPathCapacity, u'\0');
  std::copy(path.begin(), path.end(), buffer.begin());
  const LaunchLayoutResult layout = BuildLaunchLayout(buffer.data(), length);
  CheckLayout(path, length, layout);
  if (!layout.built) return 0;
  CheckCommandLine(layout.layout, tail,
                   BuildRuntimeCommandLine(layout.layout, tail.data()));
  return 0;
}
