// The reference for compiled targets: NUTS on a 10-D standard normal whose log density is a
// C++ kernel of the core, with the settings of the Python NUTS class as the compiled-target
// benchmark (benchmarks/suite_compiled.py) uses them. Prints the run's evaluations, its fastest
// wall time and its last draw, so the Python side can confirm that its compiled target walked
// the same trajectory before comparing times per evaluation.
//
//     compiled_reference N_SAMPLES N_REPEATS

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "mcmc/nuts.hpp"

namespace {

using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;

constexpr Eigen::Index n_dims = 10;

// The same arithmetic, in the same order, as the numba function of the benchmark.
fp_t std_normal(const ColVec_t& x, ColVec_t* grad_out) {
    fp_t total = 0.0;
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        total += x(i) * x(i);
    }
    if (grad_out != nullptr) {
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            (*grad_out)(i) = -x(i);
        }
    }
    return -0.5 * total;
}

mcmc::algo_settings_t nuts_class_settings(size_t n_samples) {
    mcmc::algo_settings_t settings;
    settings.rand_engine = mcmc::rand_engine_t(1);  // NUTS(seed=1)
    settings.rng_seed_value = 1;
    auto& nuts = settings.nuts_settings;
    nuts.omp_n_threads = 1;
    nuts.n_burnin_draws = 200;
    nuts.n_keep_draws = n_samples;
    nuts.n_adapt_draws = 200;
    nuts.target_accept_rate = 0.651;
    nuts.max_tree_depth = 10;
    nuts.gamma_val = 0.05;
    nuts.t0_val = 10.0;
    nuts.kappa_val = 0.75;
    nuts.step_size = 1.0;
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t n_samples = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    const int n_repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    const ColVec_t x0 = ColVec_t::Constant(n_dims, 0.5);

    size_t n_evals = 0;
    const mcmc::gradient_log_kernel_t counting = [&n_evals](const ColVec_t& x, ColVec_t* grad_out, void*) {
        ++n_evals;
        return std_normal(x, grad_out);
    };
    const mcmc::gradient_log_kernel_t kernel = [](const ColVec_t& x, ColVec_t* grad_out, void*) {
        return std_normal(x, grad_out);
    };

    Mat_t draws;
    mcmc::algo_settings_t settings = nuts_class_settings(n_samples);
    mcmc::nuts(x0, counting, draws, nullptr, settings);
    const mcmc::RowVec_t last_draw = draws.row(draws.rows() - 1);

    double best = 1e300;
    for (int r = 0; r < n_repeats; ++r) {
        settings = nuts_class_settings(n_samples);
        const auto start = std::chrono::steady_clock::now();
        mcmc::nuts(x0, kernel, draws, nullptr, settings);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    std::printf("evaluations %zu seconds %.9g last_draw", n_evals, best);
    for (Eigen::Index i = 0; i < last_draw.size(); ++i) {
        std::printf(" %.17g", last_draw(i));
    }
    std::printf("\n");
    return 0;
}
