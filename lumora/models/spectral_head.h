// An ensemble of kernel classifiers of spectra, carried inside a network and
// fused with its scores at inference: the square root of the network's class
// probabilities times the classifiers' mean probabilities, the latter
// averaged over a small window first. With a handful of labels per class
// the network's spatial context can override what each pixel's spectrum
// plainly says; the fused scores keep both.
//
// Each of its m members sees the mean spectra of a window of its own and
// has a kernel width of its own. Buffers (checkpoint keys): support
// (m, n, bands) the labelled pixels' mean spectra as each member sees them,
// weights (m, n, classes) the members' kernel ridge coefficients, gamma (m)
// their kernels' inverse squared widths, feature_window (m) the sides of
// their windows, temperature the sharpness of their probabilities and window
// the side of the window the mean probabilities are averaged over and
// network_weight the power the network's probabilities are raised to.
// Beside them, kLinearMembers softmax regressions of single pixels'
// spectra: linear_weights (l, bands, classes), linear_bias (l, classes),
// and linear_share, the weight of their mean probabilities against the
// kernel members' (0: none). Weights written by earlier builds (one member
// of single pixels, the network's probabilities taken whole, no linear
// members) still load and predict as they did (see with_head_defaults).
#pragma once

#include <cstdint>

#include <torch/nn/cloneable.h>
#include <torch/nn/pimpl.h>
#include <torch/types.h>

#include "lumora/core/state_dict.h"

namespace lumora {

// The side of the window a new head averages its probabilities over. A
// scene of fields gains a little from a wider one; one whose classes change
// within a few pixels loses more (measured at 10 and 30 labels per class).
inline constexpr int64_t kSpectralHeadWindow = 3;
// The linear members a head holds (their probabilities are averaged).
inline constexpr int64_t kLinearMembers = 5;

class SpectralHeadImpl : public torch::nn::Cloneable<SpectralHeadImpl> {
 public:
  // Empty buffers of these sizes, to be filled by a state dict or by set().
  SpectralHeadImpl(int64_t support, int64_t bands, int64_t classes, int64_t members = 1);
  void reset() override;

  // Fills member `member`'s buffers: `support` (n, bands), `weights` (n, classes).
  void set(int64_t member, const torch::Tensor& support, const torch::Tensor& weights, double gamma,
           int64_t feature_window = 1);

  // Fills linear member `member`: `weights` (bands, classes), `bias` (classes).
  void set_linear(int64_t member, const torch::Tensor& weights, const torch::Tensor& bias);
  // (B, bands, H, W) -> (B, classes, H, W) float32 log of the members' mean
  // probabilities (the linear members' mean weighing linear_share), -inf for
  // classes without a labelled spectrum (0 among them).
  torch::Tensor scores(const torch::Tensor& input) const;

  // exp(scores) averaged over `window` x `window` pixels (those inside the
  // scene): (B, classes, H, W) float32.
  torch::Tensor probabilities(const torch::Tensor& input, int64_t window) const;

  // network_weight times the log of the network's probabilities (from
  // `logits`) plus log of the window-averaged classifier probabilities of
  // `input`: (B, classes, H, W) float32, finite wherever the logits are.
  torch::Tensor fuse(const torch::Tensor& input, const torch::Tensor& logits) const;

  int64_t support_size() const { return support_size_; }
  int64_t members() const { return members_; }

  torch::Tensor support, weights, gamma, temperature, window, feature_window, network_weight;
  torch::Tensor linear_weights, linear_bias, linear_share;

 private:
  // (B * H * W, classes) mean probabilities of the kernel members and of
  // the linear members of `scene` (B, bands, H, W) float32.
  torch::Tensor kernel_probabilities(const torch::Tensor& scene, const torch::Tensor& absent) const;
  torch::Tensor linear_probabilities(const torch::Tensor& scene, const torch::Tensor& absent) const;

  int64_t support_size_, bands_, classes_, members_;
};
TORCH_MODULE(SpectralHead);

// `input` (B, bands, H, W) averaged over `side` x `side` pixels (those inside
// the scene), as the head's kernel sees it.
torch::Tensor window_means(const torch::Tensor& input, int64_t side);

// A network's state dict whose head earlier builds wrote, given today's
// shapes and keys so that it still loads and predicts as it did: one member
// of single pixels (support (n, bands), a scalar gamma, no feature_window)
// gets the member dimension, a head without network_weight takes the
// network's probabilities whole (1), and one without linear members gets
// empty ones of share 0. Other dicts come back as they are.
StateDict with_head_defaults(StateDict dict);

// The members and the spectra per member of the head in `dict` (after
// with_head_defaults); {0, 0} without a head.
struct HeadSize {
  int64_t members = 0, support = 0;
};
HeadSize head_size(const StateDict& dict);

}  // namespace lumora
