#!/usr/bin/env python3
"""Prints the 2^(i/128) table of src/leiden/exp.cpp.

For i in 0..127 let H be the double nearest to 2^(i/128) and tail the double
nearest to 2^(i/128) / H - 1, so that 2^(i/128) = H * (1 + tail) to about
2^-106. Each entry is written as two 64-bit patterns: the tail, and the bits
of H minus i << 45, so that adding k << 45 to them for any k with k mod 128
= i gives the bits of 2^(k/128) rounded (the exponent carries the k div 128).
Run: python3 make_exp_table.py > table.inc
"""
from decimal import Decimal, getcontext
import struct

getcontext().prec = 120
N = 128


def bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def nearest_double(d: Decimal) -> float:
    # float() of a decimal string rounds correctly to nearest.
    return float(format(d, "f"))


def main() -> None:
    ln2 = Decimal(2).ln()
    lines = []
    for i in range(N):
        exact = (ln2 * i / N).exp()
        h = nearest_double(exact)
        tail = nearest_double(exact / Decimal(h) - 1)
        scale_bits = (bits(h) - (i << 45)) % (1 << 64)
        lines.append(f"    {{0x{bits(tail):016x}ull, 0x{scale_bits:016x}ull}},")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
