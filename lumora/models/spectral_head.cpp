#include "lumora/models/spectral_head.h"

#include <torch/torch.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "lumora/core/errors.h"
#include "lumora/core/torch_compat.h"
#include "lumora/models/shapes.h"

namespace lumora {
namespace {

// Sharpness measured over two scenes at 10 labels per class (not sensitive
// within 1-5).
constexpr double kTemperature = 3.0;
// The power of the network's probabilities in the product. With a few
// labels the network is the weaker of the two and, taken whole, its
// confident mistakes override the classifier; at half weight the product
// scored higher in 11 of 12 runs at 5 and 10 labels per class on two
// development scenes (0.2-1.4 points on the means).
constexpr double kNetworkWeight = 0.5;
// Keeps log() finite where the classifier gives a class no probability.
constexpr double kFloor = 1e-6;
// Pixels per kernel block: bounds the (pixels x support) kernel's memory.
constexpr int64_t kChunk = 16384;

}  // namespace

SpectralHeadImpl::SpectralHeadImpl(int64_t support_size, int64_t bands, int64_t classes, int64_t members)
    : support_size_(support_size), bands_(bands), classes_(classes), members_(members) {
  if (support_size < 1 || bands < 1 || classes < 2 || members < 1)
    throw ValueError("a spectral head needs at least one member, one spectrum, one band and two classes");
  reset();
}

void SpectralHeadImpl::reset() {
  support = register_buffer("support", torch::zeros({members_, support_size_, bands_}));
  weights = register_buffer("weights", torch::zeros({members_, support_size_, classes_}));
  gamma = register_buffer("gamma", torch::zeros({members_}));
  temperature = register_buffer("temperature", torch::full({}, kTemperature));
  window = register_buffer("window", torch::full({}, kSpectralHeadWindow, torch::kInt64));
  feature_window = register_buffer("feature_window", torch::ones({members_}, torch::kInt64));
  network_weight = register_buffer("network_weight", torch::full({}, kNetworkWeight));
  linear_weights = register_buffer("linear_weights", torch::zeros({kLinearMembers, bands_, classes_}));
  linear_bias = register_buffer("linear_bias", torch::zeros({kLinearMembers, classes_}));
  linear_share = register_buffer("linear_share", torch::zeros({}));
}

void SpectralHeadImpl::set(int64_t member, const torch::Tensor& s, const torch::Tensor& w, double g, int64_t side) {
  if (member < 0 || member >= members_) throw ValueError("no spectral head member " + std::to_string(member));
  if (side < 1 || side % 2 == 0) throw ValueError("a spectral head's feature window must be odd and at least 1");
  torch::NoGradGuard no_grad;
  support[member].copy_(s);
  weights[member].copy_(w);
  gamma[member].fill_(g);
  feature_window[member].fill_(side);
}

void SpectralHeadImpl::set_linear(int64_t member, const torch::Tensor& w, const torch::Tensor& b) {
  if (member < 0 || member >= kLinearMembers) throw ValueError("no linear member " + std::to_string(member));
  torch::NoGradGuard no_grad;
  linear_weights[member].copy_(w);
  linear_bias[member].copy_(b);
}

torch::Tensor window_means(const torch::Tensor& input, int64_t side) {
  if (side <= 1) return input;
  return torch::avg_pool2d(input, side, 1, side / 2, /*ceil_mode=*/false, /*count_include_pad=*/false);
}

StateDict with_head_defaults(StateDict dict) {
  const torch::Tensor* support = state_dict_find(dict, "spectral_head.support");
  if (!support) return dict;
  if (support->dim() == 2) {
    for (auto& [key, tensor] : dict) {
      if (key == "spectral_head.support" || key == "spectral_head.weights") tensor = tensor.unsqueeze(0);
      if (key == "spectral_head.gamma" || key == "spectral_head.feature_window") tensor = tensor.reshape({1});
    }
    if (!state_dict_find(dict, "spectral_head.feature_window"))
      dict.emplace_back("spectral_head.feature_window", torch::ones({1}, torch::kInt64));
  }
  if (!state_dict_find(dict, "spectral_head.network_weight"))
    dict.emplace_back("spectral_head.network_weight", torch::ones({}));
  if (!state_dict_find(dict, "spectral_head.linear_share")) {
    const int64_t bands = state_dict_at(dict, "spectral_head.support").size(2);
    const int64_t classes = state_dict_at(dict, "spectral_head.weights").size(2);
    dict.emplace_back("spectral_head.linear_weights", torch::zeros({kLinearMembers, bands, classes}));
    dict.emplace_back("spectral_head.linear_bias", torch::zeros({kLinearMembers, classes}));
    dict.emplace_back("spectral_head.linear_share", torch::zeros({}));
  }
  return dict;
}

HeadSize head_size(const StateDict& dict) {
  const torch::Tensor* support = state_dict_find(dict, "spectral_head.support");
  if (!support || support->dim() != 3) return {};
  return {support->size(0), support->size(1)};
}

torch::Tensor SpectralHeadImpl::kernel_probabilities(const torch::Tensor& scene, const torch::Tensor& absent) const {
  const double t = temperature.item<double>();
  const torch::Tensor widths = gamma.to(torch::kCPU, torch::kFloat64);
  torch::Tensor mean = torch::zeros({scene.size(0) * scene.size(2) * scene.size(3), classes_}, scene.options());
  std::vector<int64_t> sides(static_cast<size_t>(members_));
  for (int64_t m = 0; m < members_; ++m) sides[static_cast<size_t>(m)] = feature_window[m].item<int64_t>();
  std::vector<int64_t> distinct = sides;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Members that see the same window share its means and distances (their
  // support spectra are the same).
  for (int64_t side : distinct) {
    const auto first = std::find(sides.begin(), sides.end(), side) - sides.begin();
    const torch::Tensor pixels = window_means(scene, side).permute({0, 2, 3, 1}).reshape({-1, bands_});
    for (int64_t i = 0; i < pixels.size(0); i += kChunk) {
      const int64_t end = std::min(i + kChunk, pixels.size(0));
      const torch::Tensor distances = torch::cdist(pixels.slice(0, i, end), support[first]).pow_(2);
      for (int64_t m = first; m < members_; ++m) {
        if (sides[static_cast<size_t>(m)] != side) continue;
        torch::Tensor member = distances.mul(-widths[m].item<double>()).exp_().mm(weights[m]).mul_(t);
        member.masked_fill_(absent, -std::numeric_limits<float>::infinity());
        mean.slice(0, i, end).add_(torch::softmax(member, 1));
      }
    }
  }
  return mean.div_(static_cast<double>(members_));
}

torch::Tensor SpectralHeadImpl::linear_probabilities(const torch::Tensor& scene, const torch::Tensor& absent) const {
  const torch::Tensor pixels = scene.permute({0, 2, 3, 1}).reshape({-1, bands_});
  torch::Tensor mean = torch::zeros({pixels.size(0), classes_}, scene.options());
  for (int64_t l = 0; l < kLinearMembers; ++l) {
    torch::Tensor member = torch::addmm(linear_bias[l], pixels, linear_weights[l]);
    mean.add_(torch::softmax(member.masked_fill_(absent, -std::numeric_limits<float>::infinity()), 1));
  }
  return mean.div_(static_cast<double>(kLinearMembers));
}

torch::Tensor SpectralHeadImpl::scores(const torch::Tensor& input) const {
  require_4d(input, "SpectralHead");
  torch::NoGradGuard no_grad;
  compat::AutocastOff autocast_off;
  const int64_t b = input.size(0), h = input.size(2), w = input.size(3);
  const torch::Tensor scene = input.to(torch::kFloat32);
  // Classes no labelled spectrum stands for (0 among them).
  const torch::Tensor absent = weights.abs().sum(std::vector<int64_t>{0, 1}).eq(0).unsqueeze(0);
  torch::Tensor mean = kernel_probabilities(scene, absent);
  const double share = linear_share.item<double>();
  if (share > 0.0) mean.mul_(1.0 - share).add_(linear_probabilities(scene, absent), share);
  const torch::Tensor out = mean.log_();
  return out.reshape({b, h, w, classes_}).permute({0, 3, 1, 2}).contiguous();
}

torch::Tensor SpectralHeadImpl::probabilities(const torch::Tensor& input, int64_t k) const {
  compat::AutocastOff autocast_off;
  const torch::Tensor spectral = scores(input).exp_();
  // Averaged over the window's pixels inside the scene: borders are not diluted.
  return window_means(spectral, k);
}

torch::Tensor SpectralHeadImpl::fuse(const torch::Tensor& input, const torch::Tensor& logits) const {
  compat::AutocastOff autocast_off;
  const torch::Tensor spectral = probabilities(input, window.item<int64_t>());
  return torch::log_softmax(logits.to(torch::kFloat32), 1).mul_(network_weight.item<double>()) +
         (spectral + kFloor).log_();
}

}  // namespace lumora
