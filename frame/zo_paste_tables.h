// The paste's tap tables: the unsharp mask's Gaussian and the three resampling
// kernels, one row per 1/32 phase, computed in double and stored as float.
#pragma once

#include <vector>

namespace zo::paste {

// ksize taps exp(-(k - c)^2 / (2 sigma^2)), c = (ksize - 1) / 2, over their sum.
std::vector<float> gaussTaps(int ksize, float sigma);
// 32 x 2: {1 - t, t} with t = p / 32.
std::vector<float> bilinearTable();
// 32 x 4: cubic convolution with A = -0.75; the last tap makes the row sum 1.
std::vector<float> bicubicTable();
// 32 x 8: Lanczos with a = 4, each row normalised to sum 1.
std::vector<float> lanczosTable();

}  // namespace zo::paste
