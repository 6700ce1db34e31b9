/* Reference for the module's own exponential: musl's exp over a fixed,
 * deterministic set of arguments. Built with musl-gcc -static; writes to
 * standard output one 16-byte record per argument: the bits of x, then the
 * bits of exp(x), both as little-endian 64-bit integers.
 *
 * Arguments: uniform over [-745, 710]; a dense share in [-40, 0] (the range
 * the clustering uses); small |x| of every exponent; every k * ln2/128 over
 * the whole range (every table entry, remainders near 0); random bit
 * patterns; the subnormal-result range; the neighbourhoods of the overflow,
 * underflow and subnormal thresholds and of the bounds 2^-54, 512 and 1024;
 * and the special values. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static uint64_t state = 0x2545f4914f6cdd1dull;

static uint64_t next_random(void) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

static double unit(void) { return (double)(next_random() >> 11) * 0x1p-53; }

static uint64_t bits_of(double x) {
  uint64_t b;
  memcpy(&b, &x, sizeof b);
  return b;
}

static double from_bits(uint64_t b) {
  double x;
  memcpy(&x, &b, sizeof x);
  return x;
}

static uint64_t buffer[2 * 4096];
static size_t filled = 0;

static void flush(void) {
  fwrite(buffer, sizeof buffer[0], filled, stdout);
  filled = 0;
}

static void emit(double x) {
  buffer[filled++] = bits_of(x);
  buffer[filled++] = bits_of(exp(x));
  if (filled == sizeof buffer / sizeof buffer[0]) flush();
}

static void around(double centre, int steps) {
  uint64_t b = bits_of(centre);
  for (int i = -steps; i <= steps; ++i) emit(from_bits(b + (uint64_t)(int64_t)i));
}

int main(void) {
  static const double special[] = {
      0.0, -0.0, INFINITY, -INFINITY, NAN, -NAN, 1.0, -1.0, 0x1p-1022, -0x1p-1022,
      0x1p-1074, -0x1p-1074, 0x1.fffffffffffffp1023, -0x1.fffffffffffffp1023,
      0x1p-54, -0x1p-54, 0x1p-53, 0x1p-55, 512.0, -512.0, 1024.0, -1024.0,
      709.782712893384, 709.7827128933841, -745.1332191019411, -745.1332191019412,
      -708.3964185322641, -744.44007192138122, -40.0, -39.999999999999993};
  for (size_t i = 0; i < sizeof special / sizeof special[0]; ++i) emit(special[i]);
  /* NaNs with payloads, both signs, quiet and signalling. */
  static const uint64_t nans[] = {0x7ff0000000000001ull, 0xfff0000000000001ull,
                                  0x7ff8000000000001ull, 0xfff8dead00000000ull,
                                  0x7fffffffffffffffull, 0xffffffffffffffffull};
  for (size_t i = 0; i < sizeof nans / sizeof nans[0]; ++i) emit(from_bits(nans[i]));

  /* Threshold neighbourhoods, both signs where it matters. */
  static const double centres[] = {709.782712893384, -745.1332191019411, -708.3964185322641,
                                   -744.44007192138122, 0x1p-54, -0x1p-54, 512.0, -512.0,
                                   1024.0, -1024.0, 0.0, -40.0};
  for (size_t i = 0; i < sizeof centres / sizeof centres[0]; ++i) around(centres[i], 2000);

  /* Integers over the whole range. */
  for (int i = -760; i <= 720; ++i) emit((double)i);

  /* Multiples of ln2/128: every table entry, remainders near 0 and just off it. */
  const double step = 0x1.62e42fefa39efp-8;
  for (long k = -137700; k <= 131100; ++k) {
    const double x = (double)k * step;
    emit(x);
    if ((k & 7) == 0) emit(x + (unit() - 0.5) * 0x1p-9);
  }

  for (int i = 0; i < 1500000; ++i) emit(-745.0 + 1455.0 * unit());
  for (int i = 0; i < 1500000; ++i) emit(-40.0 * unit());
  for (int i = 0; i < 300000; ++i) emit(-745.2 + (745.2 - 708.3) * unit());
  for (int i = 0; i < 300000; ++i) {
    /* |x| = 2^e (1 + f) for e in -70..9, both signs. */
    const int e = (int)(next_random() % 80) - 70;
    const double x = ldexp(1.0 + unit(), e);
    emit((next_random() & 1) ? x : -x);
  }
  for (int i = 0; i < 300000; ++i) emit(from_bits(next_random()));

  flush();
  fflush(stdout);
  return ferror(stdout) ? 1 : 0;
}
