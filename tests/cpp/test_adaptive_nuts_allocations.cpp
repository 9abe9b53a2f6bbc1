// The adaptive sampler allocates nothing per iteration once its run is set up: a run's heap
// allocations may depend on its warm-up (one metric estimate per window), never on the
// number of draws. This executable counts every malloc.
#include <cstddef>
#include <cstdlib>

#include <gtest/gtest.h>

#include "mcmc/adaptive/adaptive_nuts.hpp"

#include "malloc_counter.hpp"

using mcmc::ColVec_t;
using mcmc::fp_t;

namespace {

struct correlated_target_t {
    fp_t operator()(const ColVec_t& x, ColVec_t& grad) const {
        // N(0, Q^-1) with Q = I + 0.5 (e_0 e_1^T + e_1 e_0^T); gradient -Q x written in place.
        grad = -x;
        grad(0) -= 0.5 * x(1);
        grad(1) -= 0.5 * x(0);
        return 0.5 * x.dot(grad);
    }
};

size_t mallocs_of_run(mcmc::metric_kind_t metric, const ColVec_t& lower, const ColVec_t& upper, size_t n_draws) {
    correlated_target_t target;
    mcmc::adaptive_nuts_settings_t settings;
    settings.n_tune = 150;
    settings.n_draws = n_draws;
    settings.metric = metric;
    settings.lower_bounds = lower;
    settings.upper_bounds = upper;
    mcmc::rand_engine_t engine(17);
    mcmc::adaptive_nuts_result_t result;
    const ColVec_t x0 = ColVec_t::Constant(5, 0.5);
    // Constructed before counting: the result's storage is sized by the run itself.
    const size_t before = n_mallocs;
    mcmc::adaptive_nuts_run(target, x0, settings, engine, result, [](const mcmc::run_progress_t&) { return false; });
    return n_mallocs - before;
}

}  // namespace

TEST(AdaptiveNutsAllocations, DrawCountDoesNotChangeTheMallocCount) {
    const ColVec_t lower = (ColVec_t(5) << 0.0, -mcmc::posinf, -1.0, -mcmc::posinf, -mcmc::posinf).finished();
    const ColVec_t upper = (ColVec_t(5) << mcmc::posinf, 2.0, 3.0, mcmc::posinf, mcmc::posinf).finished();
    for (auto metric : {mcmc::metric_kind_t::diag, mcmc::metric_kind_t::dense, mcmc::metric_kind_t::unit}) {
        for (bool bounded : {false, true}) {
            const ColVec_t lo = bounded ? lower : ColVec_t();
            const ColVec_t up = bounded ? upper : ColVec_t();
            const size_t short_run = mallocs_of_run(metric, lo, up, 100);
            const size_t long_run = mallocs_of_run(metric, lo, up, 1100);
            EXPECT_EQ(short_run, long_run) << "metric " << static_cast<int>(metric) << (bounded ? " bounded" : "");
        }
    }
}
