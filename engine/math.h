// The elementary functions the engine computes with, implemented here rather than taken from the C
// library, so that the engine's output is the same bits on every platform and instruction set: the
// platforms' libraries differ from one another by one to twenty units in the last place, and some
// change their results with the precision setting of the x87 unit. The implementations use only
// additions, multiplications, divisions and bit operations, which IEEE 754 rounds the same way
// everywhere (the build never fuses a * b + c).
//
// Each function is within one unit in the last place of the exact result (nearly always the
// correctly rounded one) over its whole domain, and follows the C library for zeros, infinities, NaN
// and arguments outside the domain (a NaN result), without setting errno or the floating-point
// exception flags on purpose. The float functions evaluate in double and round once.
#pragma once

#include <cstddef>

namespace ostrel::math {

double sin(double x);
double cos(double x);
// Both at once, with one argument reduction.
void sincos(double x, double& sine, double& cosine);

double exp(double x);
double log(double x);
double log2(double x);
double log10(double x);
// out[i] = log10(x[i]) for n values, the same bits, four at a time where they are positive and normal.
// out may equal x.
void log10Block(const double* x, double* out, std::size_t n);
double pow(double x, double y);
double tanh(double x);

float powf(float x, float y);
float expf(float x);
float logf(float x);

}  // namespace ostrel::math
