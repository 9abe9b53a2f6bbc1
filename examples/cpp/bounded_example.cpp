// Samples two targets on bounded parameters through the installed sampling core and
// compares the means with their exact values:
//   - a Beta(2, 5) distribution on (0, 1), with mcmc::rwmh;
//   - the scale sigma > 0 of normal data with known mean 0 under the prior 1 / sigma,
//     with mcmc::rwmh and mcmc::nuts.
// Exits with status 1 when a mean misses its exact value by more than 5 Monte Carlo
// standard errors.
#include <cmath>
#include <cstdio>
#include <vector>

#include "mcmc/mcmc.hpp"

using mcmc::algo_settings_t;
using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;

namespace {

// Beta(2, 5), up to a constant: log p(x) = ln x + 4 ln(1 - x). Mean 2 / 7.
fp_t beta_log_kernel(const ColVec_t& x, ColVec_t* grad_out, void*) {
    if (grad_out) {
        (*grad_out)(0) = 1.0 / x(0) - 4.0 / (1.0 - x(0));
    }
    return std::log(x(0)) + 4.0 * std::log(1.0 - x(0));
}

// Observations y_i ~ N(0, sigma^2) and the prior p(sigma) = 1 / sigma give
// log p(sigma | y) = -(n + 1) ln sigma - S / (2 sigma^2) with S = sum of y_i^2, and
// E[sigma | y] = sqrt(S / 2) * Gamma((n - 1) / 2) / Gamma(n / 2).
struct scale_data_t {
    std::vector<fp_t> y;

    fp_t sum_sq() const {
        fp_t s = 0.0;
        for (fp_t v : y) {
            s += v * v;
        }
        return s;
    }

    fp_t exact_mean() const {
        const fp_t n = static_cast<fp_t>(y.size());
        return std::sqrt(sum_sq() / 2.0) * std::exp(std::lgamma((n - 1.0) / 2.0) - std::lgamma(n / 2.0));
    }
};

// The data reach the kernel through the sampler's user-data pointer.
fp_t scale_log_kernel(const ColVec_t& x, ColVec_t* grad_out, void* target_data) {
    const scale_data_t& data = *static_cast<const scale_data_t*>(target_data);
    const fp_t n = static_cast<fp_t>(data.y.size());
    const fp_t s = data.sum_sq();
    const fp_t sigma = x(0);
    if (grad_out) {
        (*grad_out)(0) = -(n + 1.0) / sigma + s / (sigma * sigma * sigma);
    }
    return -(n + 1.0) * std::log(sigma) - s / (2.0 * sigma * sigma);
}

// Mean of one column and its Monte Carlo standard error by batch means (20 batches).
void mean_and_mcse(const Mat_t& draws, fp_t& mean, fp_t& mcse) {
    const Eigen::Index n_batches = 20;
    const Eigen::Index batch_len = draws.rows() / n_batches;
    mean = draws.col(0).mean();
    fp_t sq = 0.0;
    for (Eigen::Index b = 0; b < n_batches; ++b) {
        const fp_t batch_mean = draws.col(0).segment(b * batch_len, batch_len).mean();
        sq += (batch_mean - mean) * (batch_mean - mean);
    }
    mcse = std::sqrt(sq / static_cast<fp_t>(n_batches - 1)) / std::sqrt(static_cast<fp_t>(n_batches));
}

bool report(const char* target, const char* sampler, const Mat_t& draws, fp_t lower, fp_t upper, fp_t exact) {
    fp_t mean = 0.0;
    fp_t mcse = 0.0;
    mean_and_mcse(draws, mean, mcse);
    const bool inside = draws.col(0).minCoeff() > lower && draws.col(0).maxCoeff() < upper;
    const bool ok = inside && std::abs(mean - exact) <= 5.0 * mcse;
    std::printf("%-14s %-5s mean %.4f  exact %.4f  (MCSE %.4f, draws in [%.4g, %.4g])  %s\n", target, sampler, mean,
                exact, mcse, draws.col(0).minCoeff(), draws.col(0).maxCoeff(), ok ? "ok" : "MISS");
    return ok;
}

// A bounded run: vals_bound with one entry per coordinate in each bound vector; an
// infinite bound means that side is open.
algo_settings_t bounded_settings(fp_t lower, fp_t upper, unsigned long seed) {
    algo_settings_t settings;
    settings.rand_engine.seed(seed);
    settings.vals_bound = true;
    settings.lower_bounds = ColVec_t::Constant(1, lower);
    settings.upper_bounds = ColVec_t::Constant(1, upper);
    return settings;
}

// RWMH takes a log density without a gradient output.
mcmc::rwmh_log_kernel_t without_gradient(mcmc::gradient_log_kernel_t kernel) {
    return [kernel](const ColVec_t& x, void* target_data) { return kernel(x, nullptr, target_data); };
}

bool sample_target(const char* name, const mcmc::gradient_log_kernel_t& kernel, void* target_data, fp_t lower,
                   fp_t upper, fp_t x0, fp_t rwmh_scale, fp_t exact, bool with_nuts) {
    const ColVec_t initial_vals = ColVec_t::Constant(1, x0);
    bool ok = true;

    algo_settings_t rwmh_settings = bounded_settings(lower, upper, 1);
    rwmh_settings.rwmh_settings.n_burnin_draws = 2000;
    rwmh_settings.rwmh_settings.n_keep_draws = 40000;
    rwmh_settings.rwmh_settings.par_scale = rwmh_scale;  // in unconstrained units
    Mat_t draws;
    mcmc::rwmh(initial_vals, without_gradient(kernel), draws, target_data, rwmh_settings);
    ok = report(name, "rwmh", draws, lower, upper, exact) && ok;

    if (with_nuts) {
        algo_settings_t nuts_settings = bounded_settings(lower, upper, 2);
        nuts_settings.nuts_settings.n_burnin_draws = 1000;
        nuts_settings.nuts_settings.n_adapt_draws = 1000;
        nuts_settings.nuts_settings.n_keep_draws = 20000;
        mcmc::nuts(initial_vals, kernel, draws, target_data, nuts_settings);
        ok = report(name, "nuts", draws, lower, upper, exact) && ok;
    }

    return ok;
}

}  // namespace

int main() {
    // Gradient samplers move on bounded coordinates with the gradient rescaled by
    // 1 / (dx/dy), which grows like 1 / x^2 towards the ends of a two-sided box: NUTS
    // then mixes far too slowly in the tails of the Beta target, so only RWMH samples it.
    bool ok = sample_target("Beta(2, 5)", beta_log_kernel, nullptr, 0.0, 1.0, 0.5, 2.0, 2.0 / 7.0, false);

    scale_data_t data{{0.8, -1.9, 2.4, 0.3, -0.7, 1.6, -2.8, 1.1, -0.2, 2.0, -1.3, 0.9}};
    ok = sample_target("normal scale", scale_log_kernel, &data, 0.0, mcmc::posinf, 1.0, 0.5, data.exact_mean(), true) &&
         ok;

    return ok ? 0 : 1;
}
