#include "lumora/training/softmax_regression.h"

#include <torch/torch.h>

#include "lumora/core/errors.h"

namespace lumora {

SoftmaxRegression fit_softmax_regression(const torch::Tensor& x, const torch::Tensor& y, int64_t classes,
                                         double inverse_penalty, const SoftmaxRegression& start) {
  if (x.dim() != 2 || y.dim() != 1 || x.size(0) != y.size(0) || x.size(0) == 0)
    throw ValueError("softmax regression needs (n, d) spectra and n labels");
  if (inverse_penalty <= 0.0) throw ValueError("softmax regression needs a positive inverse penalty");
  torch::AutoGradMode grad(true);
  const auto f64 = torch::TensorOptions().dtype(torch::kFloat64);
  torch::Tensor w = start.weights.defined() ? start.weights.detach().clone() : torch::zeros({x.size(1), classes}, f64);
  torch::Tensor b = start.bias.defined() ? start.bias.detach().clone() : torch::zeros({classes}, f64);
  w.set_requires_grad(true), b.set_requires_grad(true);
  // Scaled by 1 / (C n): the same minimiser, with gradients of order one for every C.
  const double penalty = 0.5 / (inverse_penalty * static_cast<double>(x.size(0)));
  torch::optim::LBFGS solver({w, b}, torch::optim::LBFGSOptions(1.0)
                                         .max_iter(1000)
                                         .history_size(20)
                                         .tolerance_grad(1e-9)
                                         .tolerance_change(1e-14)
                                         .line_search_fn("strong_wolfe"));
  auto objective = [&] {
    solver.zero_grad();
    torch::Tensor loss = torch::nn::functional::cross_entropy(x.mm(w) + b, y) + penalty * w.pow(2).sum();
    loss.backward();
    return loss;
  };
  solver.step(objective);
  return {w.detach(), b.detach()};
}

}  // namespace lumora
