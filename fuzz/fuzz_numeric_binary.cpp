// Fuzz target of the decimal text to binary numeric encoder that binary COPY
// writes numeric columns with. Input: the text. The output must fit the room
// promised for it and be a numeric the server's receive function accepts:
// a digit count matching the bytes written, base-10000 digits without zero
// groups at either end, a known sign, a display scale within its mask.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapt/numeric_binary.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz harness: %s\n", what);
  std::abort();
}

unsigned read16(const unsigned char* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exact-size copies, so that a read or write past either span is caught.
  char* text = static_cast<char*>(std::malloc(size ? size : 1));
  const size_t room = pg::adapt::numeric_binary_room(size);
  unsigned char* out = static_cast<unsigned char*>(std::malloc(room));
  if (!text || !out) return 0;
  std::memcpy(text, data, size);
  size_t written = 0;
  const pg::adapt::NumericText outcome = pg::adapt::numeric_from_text(text, size, out, written);
  if (outcome == pg::adapt::NumericText::ok) {
    if (written < 8 || written > room || written % 2) fail("written size");
    const unsigned ndigits = read16(out), sign = read16(out + 4), dscale = read16(out + 6);
    if (8 + 2 * ndigits != written) fail("digit count");
    if (sign != 0 && sign != 0x4000 && sign != 0xC000 && sign != 0xD000 && sign != 0xF000) fail("sign");
    if (dscale > 0x3FFF) fail("display scale");
    for (unsigned i = 0; i < ndigits; ++i) {
      if (read16(out + 8 + 2 * i) > 9999) fail("digit above 9999");
    }
    if (ndigits && (read16(out + 8) == 0 || read16(out + 6 + 2 * ndigits) == 0)) fail("zero group at an end");
  } else if (written != 0) {
    fail("written on failure");
  }
  std::free(out);
  std::free(text);
  return 0;
}
