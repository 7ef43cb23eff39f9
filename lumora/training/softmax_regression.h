// Multinomial logistic regression with an L2 penalty, fitted to a few
// hundred labelled spectra at most. Its class boundaries are hyperplanes,
// placed by the pixels nearest them: where labels follow a linear mixture of
// materials, it draws them from far fewer labels than a local kernel can.
#pragma once

#include <cstdint>

#include <torch/types.h>

namespace lumora {

struct SoftmaxRegression {
  torch::Tensor weights;  // (d, K) float64
  torch::Tensor bias;     // (K) float64
};

// `x` (n, d) float64 and `y` (n) int64 in 0..K-1 on the CPU: the minimiser
// of C times the summed negative log-likelihood plus half the squared norm
// of the weights (the bias is not penalised), by L-BFGS, started from
// `start` when it has weights. Every class of 0..K-1 must occur in `y`.
SoftmaxRegression fit_softmax_regression(const torch::Tensor& x, const torch::Tensor& y, int64_t classes,
                                         double inverse_penalty, const SoftmaxRegression& start = {});

}  // namespace lumora
