// Fuzzes ExtractArgumentTail with any command line up to 40,000 UTF-16
// units, or none at all, and checks it against a plain model of the rule.
//
// Input: the first byte 0x00 means "no command line"; otherwise the rest,
// read as little-endian UTF-16 units up to the first NUL, is the command
// line. It is copied into a heap buffer of exactly its length plus the
// terminator, so AddressSanitizer catches any read past the terminator.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "argument_tail.h"
#include "fuzz_input.h"

namespace {

bool IsSeparator(char16_t c) { return c >= 1 && c <= 0x20; }

// The rule, written independently: the index where the tail starts.
size_t ModelTailStart(const std::vector<char16_t>& text) {
  size_t i = 0;
  bool quoted = false;
  while (text[i] != 0) {
    if (text[i] > 0x20) {
      if (text[i] == u'"') quoted = !quoted;
    } else if (!quoted) {
      break;
    }
    ++i;
  }
  while (IsSeparator(text[i])) ++i;
  return i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == 0) {
    const char16_t* tail = ExtractArgumentTail(nullptr);
    FUZZ_CHECK(tail != nullptr && tail[0] == u'\0');
    return 0;
  }
  std::vector<char16_t> text =
      fuzz::TakeText(data + (size > 0), size - (size > 0), 40000);
  const char16_t* tail = ExtractArgumentTail(text.data());
  const size_t length = text.size() - 1;
  // A suffix of the input, never a copy and never past the terminator.
  FUZZ_CHECK(tail >= text.data() && tail <= text.data() + length);
  FUZZ_CHECK(static_cast<size_t>(tail - text.data()) == ModelTailStart(text));
  FUZZ_CHECK(tail == text.data() + length || !IsSeparator(*tail));
  return 0;
}
