#include "lumora/models/spectral_head.h"

#include <torch/torch.h>

#include <limits>

#include "lumora/core/errors.h"
#include "lumora/core/torch_compat.h"
#include "lumora/models/shapes.h"

namespace lumora {
namespace {

// Sharpness measured over two scenes at 10 labels per class (not sensitive
// within 1-5).
constexpr double kTemperature = 3.0;
// Keeps log() finite where the classifier gives a class no probability.
constexpr double kFloor = 1e-6;
// Pixels per kernel block: bounds the (pixels x support) kernel's memory.
constexpr int64_t kChunk = 16384;

}  // namespace

SpectralHeadImpl::SpectralHeadImpl(int64_t support_size, int64_t bands, int64_t classes)
    : support_size_(support_size), bands_(bands), classes_(classes) {
  if (support_size < 1 || bands < 1 || classes < 2)
    throw ValueError("a spectral head needs at least one spectrum, one band and two classes");
  reset();
}

void SpectralHeadImpl::reset() {
  support = register_buffer("support", torch::zeros({support_size_, bands_}));
  weights = register_buffer("weights", torch::zeros({support_size_, classes_}));
  gamma = register_buffer("gamma", torch::zeros({}));
  temperature = register_buffer("temperature", torch::full({}, kTemperature));
  window = register_buffer("window", torch::full({}, kSpectralHeadWindow, torch::kInt64));
  feature_window = register_buffer("feature_window", torch::ones({}, torch::kInt64));
}

void SpectralHeadImpl::set(const torch::Tensor& s, const torch::Tensor& w, double g, int64_t side) {
  if (side < 1 || side % 2 == 0) throw ValueError("a spectral head's feature window must be odd and at least 1");
  torch::NoGradGuard no_grad;
  support.copy_(s);
  weights.copy_(w);
  gamma.fill_(g);
  feature_window.fill_(side);
}

torch::Tensor window_means(const torch::Tensor& input, int64_t side) {
  if (side <= 1) return input;
  return torch::avg_pool2d(input, side, 1, side / 2, /*ceil_mode=*/false, /*count_include_pad=*/false);
}

StateDict with_head_defaults(StateDict dict) {
  bool has_head = false, has_feature_window = false;
  for (const auto& [key, tensor] : dict) {
    has_head |= key == "spectral_head.support";
    has_feature_window |= key == "spectral_head.feature_window";
  }
  if (has_head && !has_feature_window)
    dict.emplace_back("spectral_head.feature_window", torch::ones({}, torch::kInt64));
  return dict;
}

torch::Tensor SpectralHeadImpl::scores(const torch::Tensor& input) const {
  require_4d(input, "SpectralHead");
  torch::NoGradGuard no_grad;
  compat::AutocastOff autocast_off;
  const int64_t b = input.size(0), h = input.size(2), w = input.size(3);
  const torch::Tensor means = window_means(input.to(torch::kFloat32), feature_window.item<int64_t>());
  const torch::Tensor pixels = means.permute({0, 2, 3, 1}).reshape({-1, input.size(1)});
  const double g = gamma.item<double>();
  torch::Tensor out = torch::empty({pixels.size(0), classes_}, pixels.options());
  for (int64_t i = 0; i < pixels.size(0); i += kChunk) {
    const int64_t end = std::min(i + kChunk, pixels.size(0));
    const torch::Tensor kernel = torch::cdist(pixels.slice(0, i, end), support).pow_(2).mul_(-g).exp_();
    out.slice(0, i, end).copy_(kernel.mm(weights));
  }
  const torch::Tensor absent = weights.abs().sum(0).eq(0);  // classes no labelled spectrum stands for
  out.masked_fill_(absent.unsqueeze(0), -std::numeric_limits<float>::infinity());
  return out.reshape({b, h, w, classes_}).permute({0, 3, 1, 2}).contiguous();
}

torch::Tensor SpectralHeadImpl::probabilities(const torch::Tensor& input, int64_t k) const {
  compat::AutocastOff autocast_off;
  const torch::Tensor spectral = torch::softmax(scores(input) * temperature, 1);
  // Averaged over the window's pixels inside the scene: borders are not diluted.
  return window_means(spectral, k);
}

torch::Tensor SpectralHeadImpl::fuse(const torch::Tensor& input, const torch::Tensor& logits) const {
  compat::AutocastOff autocast_off;
  const torch::Tensor spectral = probabilities(input, window.item<int64_t>());
  return torch::log_softmax(logits.to(torch::kFloat32), 1) + (spectral + kFloor).log_();
}

}  // namespace lumora
