#!/usr/bin/env python3
"""Prints the tables and split constants of engine/math.cpp, computed with 2000-bit arithmetic.

Needs Python 3 with mpmath (Debian: python3-mpmath). Every value printed is the double nearest to the
exact number; a pair is that double and the double nearest to what it leaves.
"""
import math

from mpmath import mp, mpf
import mpmath

mp.prec = 2000


def nearest(x):
    f = float(x)
    unit = math.ulp(f) if f != 0 else 5e-324
    assert abs(x - mpf(f)) <= mpf(unit) / 2, x
    return f


def pair(x):
    hi = nearest(x)
    return hi, nearest(x - mpf(hi))


def rounded_to_bits(x, bits):
    m, e = mpmath.frexp(x)
    return float(mpmath.ldexp(mpmath.nint(mpmath.ldexp(m, bits)), e - bits))


def show(*values):
    return ", ".join(float(v).hex() for v in values)


ln2 = mpmath.log(2)
half_pi = mpmath.pi / 2

print("// 2^(j/32), j = 0 ... 31")
for j in range(32):
    print(f"    {{{show(*pair(mpf(2) ** (mpf(j) / 32)))}}},")
print("// log(1 + j/128), j = -37 ... 53")
for j in range(-37, 54):
    print(f"    {{{show(*pair(mpmath.log(1 + mpf(j) / 128)))}}},")
print("// 1/(1 + j/128), j = -37 ... 53")
for j in range(-37, 54, 4):
    print("    " + ", ".join(show(nearest(1 / (1 + mpf(i) / 128))) for i in range(j, min(j + 4, 54))) + ",")

hi = rounded_to_bits(ln2 / 32, 36)
print("ln2/32 (36 bits, rest):", show(hi, nearest(ln2 / 32 - mpf(hi))))
hi = rounded_to_bits(ln2, 42)
print("ln2 (42 bits, rest):", show(hi, nearest(ln2 - mpf(hi))))
print("32/ln2:", show(nearest(32 / ln2)))
parts, rest = [], half_pi
for _ in range(3):
    parts.append(rounded_to_bits(rest, 33))
    rest -= mpf(parts[-1])
parts.append(nearest(rest))
print("pi/2 in four parts:", show(*parts))
print("pi/2:", show(*pair(half_pi)))
print("pi/4:", show(nearest(half_pi / 2)))
print("2/pi:", show(nearest(1 / half_pi)))
print("1/ln2:", show(*pair(1 / ln2)))
print("1/ln10:", show(*pair(1 / mpmath.log(10))))
print("sqrt(2):", show(nearest(mpmath.sqrt(2))))
print("-1/6:", show(*pair(-mpf(1) / 6)))
print("// the bits of 2/pi after the binary point, 64 to a word")
value, words = 1 / half_pi, []
for _ in range(20):
    value *= 2**64
    words.append(int(mpmath.floor(value)))
    value -= words[-1]
for i in range(0, 20, 3):
    print("    " + ", ".join(f"0x{w:016x}ull" for w in words[i:i + 3]) + ",")
