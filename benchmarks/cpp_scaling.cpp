// Cost of one MALA and one HMC iteration at n = 100 and n = 400, with a Gaussian target
// written in C++ and a dense preconditioner. Work fixed for a run (the Cholesky factor,
// the inverse, MALA's factorisations of step_size^2 * P) is done once at setup, so an
// iteration costs matrix-vector products only: the ratio of the two costs should be that
// of matrix-vector products (16 in flops, somewhat more once the matrices spill out of
// cache), far from the 64 of any per-iteration factorisation (n^3).
//
// Setup is taken out by timing runs of two lengths and dividing the difference of their
// times by the difference of their lengths; each run is repeated and its fastest time
// kept, since the machine is shared.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "mcmc/hmc.hpp"
#include "mcmc/mala.hpp"
#include "stats/dmvnorm.hpp"

namespace {

using mcmc::algo_settings_t;
using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;

// N(0, Q^-1) with a dense precision Q; density and gradient cost O(n^2).
struct gaussian_t {
    Mat_t precision;
    Mat_t cov;

    explicit gaussian_t(Eigen::Index n) {
        std::mt19937_64 engine(20240601);
        std::normal_distribution<fp_t> normal(0.0, 1.0);
        Mat_t A(n, n);
        for (Eigen::Index j = 0; j < n; ++j) {
            for (Eigen::Index i = 0; i < n; ++i) {
                A(i, j) = normal(engine);
            }
        }
        precision = A * A.transpose() / static_cast<fp_t>(n) + Mat_t::Identity(n, n);
        cov = precision.inverse();
        cov = (cov + cov.transpose()) / 2.0;  // exactly symmetric, as the run requires
    }

    mcmc::gradient_log_kernel_t kernel() const {
        return [this](const ColVec_t& x, ColVec_t* grad_out, void*) {
            if (grad_out) {
                grad_out->noalias() = -(precision * x);
            }
            return -0.5 * x.dot(precision * x);
        };
    }
};

using sampler_fn = std::function<void(const ColVec_t&, const mcmc::gradient_log_kernel_t&, Mat_t&, algo_settings_t&)>;

double fastest_seconds(const sampler_fn& sampler, const gaussian_t& target, algo_settings_t settings, int n_repeats) {
    const ColVec_t x0 = ColVec_t::Zero(target.precision.rows());
    double best = 1e300;
    for (int r = 0; r < n_repeats; ++r) {
        Mat_t draws;
        const auto start = std::chrono::steady_clock::now();
        sampler(x0, target.kernel(), draws, settings);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

// Seconds per iteration, setup excluded. set_n_keep writes the sampler's kept-draw count.
double seconds_per_iteration(const char* name, const sampler_fn& sampler, const gaussian_t& target,
                             algo_settings_t settings, void (*set_n_keep)(algo_settings_t&, size_t)) {
    // About 0.1 s of iterations at either size; short runs would drown in timer noise.
    const Eigen::Index n = target.precision.rows();
    const size_t short_run = 20;
    const size_t long_run = short_run + static_cast<size_t>(3200000 / (n * n)) * 10;
    constexpr int n_repeats = 5;
    set_n_keep(settings, short_run);
    const double t_short = fastest_seconds(sampler, target, settings, n_repeats);
    set_n_keep(settings, long_run);
    const double t_long = fastest_seconds(sampler, target, settings, n_repeats);
    const double per_iter = (t_long - t_short) / static_cast<double>(long_run - short_run);
    std::printf("  %-5s n = %3ld: %9.1f us per iteration (setup and %zu iterations: %7.1f ms)\n", name,
                static_cast<long>(n), per_iter * 1e6, short_run, t_short * 1e3);
    return per_iter;
}

// Dense matrix-vector products, the O(n^2) unit of an iteration, cycling over
// n_matrices different n x n matrices. Pure n^2 work whose ratio still depends on the
// cache: one 400 x 400 matrix (1.3 MB) stays in L2, four in turn (as an iteration uses
// target, preconditioner and factors) do not.
double seconds_per_gemv(Eigen::Index n, int n_matrices) {
    const gaussian_t target(n);
    std::vector<Mat_t> mats;
    for (int m = 0; m < n_matrices; ++m) {
        mats.push_back((1.0 + m) * target.precision);
    }
    ColVec_t x = ColVec_t::Ones(n);
    ColVec_t y(n);
    constexpr int n_products = 2000;
    double best = 1e300;
    for (int r = 0; r < 3; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n_products; ++i) {
            y.noalias() = mats[static_cast<size_t>(i % n_matrices)] * x;
            x(0) = y(0) * 1e-3;  // keeps every product live
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count() / n_products);
    }
    return best;
}

}  // namespace

int main() {
    const sampler_fn run_mala = [](const ColVec_t& x0, const mcmc::gradient_log_kernel_t& kernel, Mat_t& draws,
                                   algo_settings_t& settings) { mcmc::mala(x0, kernel, draws, nullptr, settings); };
    const sampler_fn run_hmc = [](const ColVec_t& x0, const mcmc::gradient_log_kernel_t& kernel, Mat_t& draws,
                                  algo_settings_t& settings) { mcmc::hmc(x0, kernel, draws, nullptr, settings); };

    std::printf("Per-iteration cost with a dense preconditioner (MALA: 4 kernel calls per iteration;\n"
                "HMC with 4 leapfrog steps: 9 kernel calls per iteration)\n");

    double mala_cost[2];
    double hmc_cost[2];
    const Eigen::Index sizes[2] = {100, 400};
    for (int k = 0; k < 2; ++k) {
        const gaussian_t target(sizes[k]);

        algo_settings_t mala_settings;
        mala_settings.mala_settings.n_burnin_draws = 0;
        mala_settings.mala_settings.step_size = 0.5;
        mala_settings.mala_settings.precond_mat = target.cov;
        mala_cost[k] = seconds_per_iteration("MALA", run_mala, target, mala_settings,
                                             [](algo_settings_t& s, size_t n) { s.mala_settings.n_keep_draws = n; });

        algo_settings_t hmc_settings;
        hmc_settings.hmc_settings.n_burnin_draws = 0;
        hmc_settings.hmc_settings.n_leap_steps = 4;
        hmc_settings.hmc_settings.step_size = 0.3;
        hmc_settings.hmc_settings.precond_mat = target.precision;
        hmc_cost[k] = seconds_per_iteration("HMC", run_hmc, target, hmc_settings,
                                            [](algo_settings_t& s, size_t n) { s.hmc_settings.n_keep_draws = n; });
    }

    std::printf("Cost ratio n = 400 / n = 100 (n^2 gives 16, n^3 gives 64):\n");
    std::printf("  MALA %.1f\n  HMC  %.1f\n", mala_cost[1] / mala_cost[0], hmc_cost[1] / hmc_cost[0]);
    const double gemv_ratio_one = seconds_per_gemv(400, 1) / seconds_per_gemv(100, 1);
    const double gemv_ratio_four = seconds_per_gemv(400, 4) / seconds_per_gemv(100, 4);
    std::printf("  matrix-vector products alone, the n^2 reference: %.1f with one matrix, %.1f with four in turn\n",
                gemv_ratio_one, gemv_ratio_four);

    // For scale: what one iteration would add if the correction factorised its covariance
    // at every call (two QR and two Cholesky factorisations).
    const gaussian_t target(400);
    const Mat_t Sigma = 0.25 * target.cov;
    const ColVec_t x = ColVec_t::Ones(400);
    const ColVec_t mu = ColVec_t::Zero(400);
    const auto start = std::chrono::steady_clock::now();
    fp_t sink = 0.0;
    for (int r = 0; r < 10; ++r) {
        sink += mcmc::stats_mcmc::dmvnorm(x, mu, Sigma, true);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("For scale, at n = 400 one dmvnorm that factorises its covariance costs %.1f us "
                "(twice per MALA iteration if not hoisted; checksum %.3g)\n",
                elapsed.count() / 10.0 * 1e6, sink);
    return 0;
}
