// Helpers shared by the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// A failed property is a finding: say which, and abort so libFuzzer saves
// the input.
#define FUZZ_CHECK(condition)                                                  \
  do {                                                                         \
    if (!(condition)) {                                                        \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, \
                   #condition);                                                \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

namespace fuzz {

// Reads little-endian UTF-16 units from `data` up to the first NUL or
// `limit` units, and returns them NUL-terminated in a buffer of exactly
// that size.
inline std::vector<char16_t> TakeText(const uint8_t* data, size_t size,
                                      size_t limit,
                                      size_t* consumed = nullptr) {
  std::vector<char16_t> text;
  size_t at = 0;
  for (; at + 1 < size && text.size() < limit; at += 2) {
    const char16_t unit = static_cast<char16_t>(data[at] | data[at + 1] << 8);
    if (unit == 0) {
      at += 2;
      break;
    }
    text.push_back(unit);
  }
  if (consumed != nullptr) *consumed = at < size ? at : size;
  text.push_back(u'\0');
  text.shrink_to_fit();
  return text;
}

}  // namespace fuzz
