// A classifier of spectra alone, fitted to the labelled pixels in closed
// form: kernel ridge regression to one-hot targets with a Gaussian kernel
// (the least-squares cousin of the RBF SVM) on the mean spectra of a small
// window, the window's side, the kernel's width and the ridge chosen by
// leave-one-out error over a grid (with linear members in some scenes, as
// fit_spectral_head says). With a handful of labels per class
// it is far more reliable than a network that has seen only those pixels,
// so its most confident predictions seed the network's pseudo-labels, and
// the network can carry it as its spectral head.
#pragma once

#include <cstdint>
#include <vector>

#include <torch/types.h>

#include "lumora/models/spectral_head.h"

namespace lumora {

// The sides of the windows whose mean spectra the classifier may see: on a
// scene of fields the means of a few pixels are far less noisy than one
// pixel (at 10 labels per class, 79 -> 94 % on a generated scene of crops),
// while a scene whose classes change within a few pixels keeps side 1.
inline const std::vector<int64_t> kFeatureWindows = {1, 3, 5, 7};

// `input` (1, C, H, W) standardised bands, `labelled` (1, H, W) int64 with
// classes 1..K-1 (0 = unlabelled): the classifier fitted to the labelled
// pixels, on the input's device. Beyond `max_support` of them it keeps each
// class's share (every class at least 16, or all it has): the fit costs the
// cube of their number for each of 9 kernel widths per window. The head
// averages the settings of the lowest leave-one-out error, each seeing the
// means over one of `feature_windows`; when any of them sees single pixels,
// it does not average its probabilities over a window, and softmax
// regressions of single pixels' spectra join it (see SpectralHead).
SpectralHead fit_spectral_head(const torch::Tensor& input, const torch::Tensor& labelled, int64_t num_classes,
                               int64_t max_support = 1024,
                               const std::vector<int64_t>& feature_windows = kFeatureWindows);

// For each class of `labelled`, the unlabelled pixels outside `excluded`
// that `scores` (1, K, H, W) assign to it with the widest margin over the
// runner-up, at most `per_class` times the class's labelled pixels, spread
// over the most sure `pool` fraction as most_sure_per_class does.
// (1, H, W) int64, 0 elsewhere.
torch::Tensor confident_labels(const torch::Tensor& scores, const torch::Tensor& labelled,
                               const torch::Tensor& excluded, int64_t per_class, double pool = 0.0);

}  // namespace lumora
