#include "lumora/training/spectral_prior.h"

#include <torch/torch.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "lumora/core/errors.h"
#include "lumora/training/few_labels.h"
#include "lumora/training/softmax_regression.h"

namespace lumora {
namespace {

// The labelled pixels (flat indices) the classifier is fitted to: all of
// them up to `most`, else each class's share of `most` (at least 16 of a
// class, or all it has) at even steps through its pixels, so that no class
// goes missing.
torch::Tensor support_pixels(const torch::Tensor& labels, int64_t num_classes, int64_t most) {
  const torch::Tensor where = labels.gt(0).nonzero().reshape({-1});
  if (where.numel() == 0) throw ValueError("no labelled pixels to fit the spectral classifier to");
  if (where.numel() <= most) return where;
  std::vector<torch::Tensor> kept;
  for (int64_t c = 1; c < num_classes; ++c) {
    const torch::Tensor of_class = labels.eq(c).nonzero().reshape({-1});
    const int64_t n = of_class.numel();
    if (n == 0) continue;
    const int64_t share = most * n / where.numel();
    const int64_t take = std::min(n, std::max<int64_t>(16, share));
    const torch::Tensor steps = torch::linspace(0, static_cast<double>(n - 1), take, torch::kFloat64);
    kept.push_back(of_class.index_select(0, steps.round().to(torch::kLong)));
  }
  return torch::cat(kept);
}

torch::Tensor gaussian_kernel(const torch::Tensor& a, const torch::Tensor& b, double gamma) {
  return torch::cdist(a, b).pow_(2).mul_(-gamma).exp_();
}

constexpr double kWidthFactors[] = {1.0 / 16, 1.0 / 8, 0.25, 0.5, 1.0, 2.0, 4.0, 8.0, 16.0};
constexpr double kRidges[] = {1e-4, 1e-3, 1e-2, 1e-1, 1.0};
// Settings of the lowest leave-one-out error the classifier averages.
constexpr int64_t kHeadMembers = 20;

// One setting of the classifier and how well it predicts each labelled
// pixel left out: accuracy first, squared error to break ties.
struct Setting {
  int64_t feature_window = 1;
  double gamma = 0.0, ridge = 1e-2;
  double accuracy = -1.0, error = 0.0;
  bool beats(const Setting& other) const {
    return accuracy > other.accuracy || (accuracy == other.accuracy && error < other.error);
  }
};

// Leave-one-out accuracy and squared error of kernel ridge regression for
// every ridge, from one eigendecomposition of the kernel (n, n): with
// K = V diag(l) V', the hat matrix is V diag(l / (l + ridge)) V'.
void leave_one_out(const torch::Tensor& kernel, const torch::Tensor& y, Setting setting,
                   std::vector<Setting>& scored) {
  const auto [values, vectors] = torch::linalg_eigh(kernel);
  const torch::Tensor l = values.clamp_min(0.0);
  const torch::Tensor projected = vectors.t().mm(y);  // (n, K)
  const torch::Tensor squares = vectors.pow(2);
  for (double ridge : kRidges) {
    const torch::Tensor shrink = l / (l + ridge);
    const torch::Tensor fitted = vectors.mm(projected * shrink.unsqueeze(1));
    const torch::Tensor leverage = squares.mv(shrink).unsqueeze(1);
    const torch::Tensor loo = y - (y - fitted) / (1.0 - leverage).clamp_min(1e-9);
    setting.ridge = ridge;
    setting.accuracy = loo.argmax(1).eq(y.argmax(1)).to(torch::kFloat64).mean().item<double>();
    setting.error = (loo - y).pow(2).sum().item<double>();
    scored.push_back(setting);
  }
}

// The linear members' penalties: a few labels cannot choose among them, so
// the head keeps the mean of all.
constexpr double kInversePenalties[] = {0.1, 1.0, 10.0, 100.0, 1000.0};
static_assert(std::size(kInversePenalties) == kLinearMembers);
// The linear members' weight against the kernel members' where they join.
// On Samson, whose labels are the dominant material of a linear mixture, a
// softmax regression of pixels beats the kernels by 2-3 points at 5-30
// labels per class; on a generated scene of fields it is 10-15 points
// behind, but there no good setting ever saw single pixels.
constexpr double kLinearShare = 0.5;

// Fills the head's linear members: softmax regressions of the support
// pixels' own spectra, each band standardised over the scene for the fit and
// folded back into weights on `scene`'s values. False (and nothing set)
// with fewer than two classes.
bool fit_linear_members(SpectralHeadImpl& head, const torch::Tensor& scene, const torch::Tensor& labels,
                        const torch::Tensor& where, int64_t num_classes) {
  const torch::Tensor y = labels.index_select(0, where);
  const torch::Tensor present = torch::bincount(y, {}, num_classes).gt(0).nonzero().reshape({-1});
  if (present.numel() < 2) return false;
  const torch::Tensor local = torch::full({num_classes}, -1, torch::kLong).index_put_({present},
                                                                                     torch::arange(present.numel()));
  const torch::Tensor bands = scene.transpose(0, 1).reshape({scene.size(1), -1});
  const torch::Tensor mean = bands.mean(1, true);
  const torch::Tensor scale = (bands - mean).pow(2).mean(1, true).sqrt().clamp_min(1e-12);
  const torch::Tensor x = ((bands.index_select(1, where.to(scene.device())) - mean) / scale)
                              .t().to(torch::kCPU, torch::kFloat64).contiguous();
  const torch::Tensor mu = mean.reshape({-1}).to(torch::kCPU, torch::kFloat64);
  const torch::Tensor sigma = scale.reshape({-1}).to(torch::kCPU, torch::kFloat64);
  SoftmaxRegression fit;
  for (int64_t l = 0; l < kLinearMembers; ++l) {  // each started from the last: the penalties rise
    fit = fit_softmax_regression(x, local.index_select(0, y), present.numel(), kInversePenalties[l], fit);
    const torch::Tensor w = fit.weights / sigma.unsqueeze(1);
    const torch::Tensor b = fit.bias - mu.matmul(w);
    torch::Tensor weights = torch::zeros({scene.size(1), num_classes}, torch::kFloat64);
    torch::Tensor bias = torch::zeros({num_classes}, torch::kFloat64);
    weights.index_copy_(1, present, w), bias.index_copy_(0, present, b);
    head.set_linear(l, weights.to(torch::kFloat32), bias.to(torch::kFloat32));
  }
  return true;
}

// (N, C) float64 spectra of the pixels `where` after averaging over the window.
torch::Tensor window_spectra(const torch::Tensor& input, int64_t side, const torch::Tensor& where) {
  const torch::Tensor means = window_means(input, side).reshape({input.size(1), -1});
  return means.index_select(1, where.to(input.device())).t().to(torch::kCPU, torch::kFloat64).contiguous();
}

}  // namespace

SpectralHead fit_spectral_head(const torch::Tensor& input, const torch::Tensor& labelled, int64_t num_classes,
                               int64_t max_support, const std::vector<int64_t>& feature_windows) {
  for (int64_t side : feature_windows)
    if (side < 1 || side % 2 == 0) throw ValueError("a spectral classifier's windows must be odd and at least 1");
  if (feature_windows.empty()) throw ValueError("a spectral classifier needs at least one window");
  torch::NoGradGuard no_grad;
  const torch::Tensor scene = input.to(torch::kFloat32);
  const torch::Tensor labels = labelled.to(torch::kCPU).reshape({-1});
  const torch::Tensor where = support_pixels(labels, num_classes, max_support);
  const torch::Tensor y = torch::one_hot(labels.index_select(0, where), num_classes).to(torch::kFloat64);

  // The window, and kernel widths two decades either side of the spectra's
  // spread as "scale" sets it for an SVM: with few labels both vary by scene.
  std::vector<Setting> scored;
  std::vector<torch::Tensor> spectra;  // (n, C) of each window
  for (int64_t side : feature_windows) {
    const torch::Tensor x = spectra.emplace_back(window_spectra(scene, side, where));
    const double spread = std::max(1e-12, x.var().item<double>() * static_cast<double>(x.size(1)));
    for (double width_factor : kWidthFactors) {
      Setting setting;
      setting.feature_window = side;
      setting.gamma = width_factor / spread;
      leave_one_out(gaussian_kernel(x, x, setting.gamma), y, setting, scored);
    }
  }
  // A few labels leave several settings about as good: their mean is surer
  // than any one (on two scenes, 1-2 points over the best alone).
  std::stable_sort(scored.begin(), scored.end(), [](const Setting& a, const Setting& b) { return a.beats(b); });
  const auto members = std::min<int64_t>(kHeadMembers, static_cast<int64_t>(scored.size()));
  SpectralHead head(where.numel(), input.size(1), num_classes, members);
  for (int64_t m = 0; m < members; ++m) {
    const Setting& s = scored[static_cast<size_t>(m)];
    const auto at = std::find(feature_windows.begin(), feature_windows.end(), s.feature_window) -
                    feature_windows.begin();
    const torch::Tensor& x = spectra[static_cast<size_t>(at)];
    const torch::Tensor k = gaussian_kernel(x, x, s.gamma);
    const torch::Tensor alpha = torch::linalg_solve(k + s.ridge * torch::eye(k.size(0), k.options()), y);
    head->set(m, x.to(torch::kFloat32), alpha.to(torch::kFloat32), s.gamma, s.feature_window);
  }
  // Where any good setting sees single pixels, classes change within a pixel
  // or two: averaging the probabilities over a window would blur them (on
  // Samson at 30 labels per class: 0.5-0.9 points), and the boundaries
  // between pixels' spectra are worth drawing linearly. On a generated
  // scene of fields no such setting was among the best in 39 splits.
  const auto single = std::count_if(scored.begin(), scored.begin() + members,
                                    [](const Setting& s) { return s.feature_window == 1; });
  if (single > 0) {
    head->window.fill_(1);
    if (fit_linear_members(*head, scene, labels, where, num_classes)) head->linear_share.fill_(kLinearShare);
  }
  head->to(input.device());
  return head;
}

torch::Tensor confident_labels(const torch::Tensor& scores, const torch::Tensor& labelled,
                               const torch::Tensor& excluded, int64_t per_class, double pool) {
  const auto top = scores.to(torch::kCPU).topk(2, 1);
  const torch::Tensor values = std::get<0>(top), classes = std::get<1>(top);
  const torch::Tensor margin = (values.select(1, 0) - values.select(1, 1)).nan_to_num(0.0, 1e30);  // (1, H, W)
  const torch::Tensor known = labelled.to(torch::kCPU);
  const torch::Tensor open = known.le(0).logical_and(excluded.to(torch::kCPU).le(0));
  return most_sure_per_class(margin, classes.select(1, 0), known, open, scores.size(1), per_class, pool)
      .to(labelled.device());
}

}  // namespace lumora
