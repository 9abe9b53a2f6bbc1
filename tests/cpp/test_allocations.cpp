// Unbounded runs must not allocate per iteration: the number of heap allocations of a
// run may depend on its setup, never on its length. This executable counts every malloc.
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "mcmc/mcmc.hpp"

#include "malloc_counter.hpp"

using mcmc::algo_settings_t;
using mcmc::ColVec_t;
using mcmc::Mat_t;

namespace {

constexpr Eigen::Index dim = 5;

// A run of n_keep kept iterations on a standard normal; returns its malloc count.
using run_t = std::function<void(algo_settings_t&, const ColVec_t&, Mat_t&)>;

// Only what happens inside run is counted: the settings, the start and the empty draws matrix are
// built before the counter is read. The fields of all five samplers are filled, so this one helper
// serves whichever sampler run calls.
size_t mallocs_of_run(const run_t& run, size_t n_keep, const Mat_t& precond) {
    algo_settings_t settings;
    // Burn-in and adaptation are zero throughout, which leaves n_keep as the only length that
    // differs between two calls.
    settings.rwmh_settings.n_burnin_draws = settings.mala_settings.n_burnin_draws = 0;
    settings.hmc_settings.n_burnin_draws = settings.nuts_settings.n_burnin_draws = 0;
    settings.automala_settings.n_burnin_draws = 0;
    settings.rwmh_settings.n_keep_draws = settings.mala_settings.n_keep_draws = n_keep;
    settings.hmc_settings.n_keep_draws = settings.nuts_settings.n_keep_draws = n_keep;
    settings.automala_settings.n_keep_draws = n_keep;
    settings.hmc_settings.n_leap_steps = 4;
    settings.hmc_settings.step_size = 0.3;
    settings.nuts_settings.n_adapt_draws = 0;
    settings.automala_settings.n_adapt_draws = 0;
    settings.rwmh_settings.cov_mat = precond;
    settings.hmc_settings.precond_mat = precond;
    settings.nuts_settings.precond_mat = precond;
    settings.automala_settings.precond_mat = precond;
    const ColVec_t x0 = ColVec_t::Constant(dim, 0.1);
    Mat_t draws;
    // n_mallocs is a running total for the whole process, so a run's own count is the difference
    // of two readings.
    const size_t before = n_mallocs;
    run(settings, x0, draws);
    return n_mallocs - before;
}

const mcmc::gradient_log_kernel_t normal_kernel = [](const ColVec_t& x, ColVec_t* grad_out, void*) {
    // A null grad_out asks for the log density alone.
    if (grad_out) {
        *grad_out = -x;
    }
    return -0.5 * x.squaredNorm();
};

struct AllocationCase {
    const char* name;
    run_t run;
    bool dense_too = true;  // MALA's dense correction solves with Eigen's QR, which allocates
};

class NoAllocationPerIteration : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(NoAllocationPerIteration, RunLengthDoesNotChangeTheMallocCount) {
    // Identity plus one coupling of 0.3 has eigenvalues 0.7, 1.3 and 1, so the matrix is positive
    // definite and still not diagonal.
    Mat_t dense = Mat_t::Identity(dim, dim);
    dense(0, 1) = dense(1, 0) = 0.3;
    for (const Mat_t& precond : {Mat_t(), dense}) {
        // The empty Mat_t has size 0 and stands for the identity, so a case with dense_too false
        // still runs that half of the loop.
        if (precond.size() > 0 && !GetParam().dense_too) {
            continue;
        }
        // The two runs differ by 1000 iterations, so even a single allocation per iteration would
        // separate the counts by 1000. Both counts include the same setup, which cancels in the
        // comparison.
        const size_t short_run = mallocs_of_run(GetParam().run, 100, precond);
        const size_t long_run = mallocs_of_run(GetParam().run, 1100, precond);
        // The output matrix is one allocation either way; its size does not matter.
        EXPECT_EQ(long_run, short_run) << GetParam().name << (precond.size() ? " (dense precond)" : " (identity)");
    }
}

// The cases are aggregates filled by position: leaving out the third value keeps dense_too true,
// and only mala passes false.
INSTANTIATE_TEST_SUITE_P(
    Samplers, NoAllocationPerIteration,
    ::testing::Values(
        AllocationCase{"rwmh",
                       [](algo_settings_t& s, const ColVec_t& x0, Mat_t& d) {
                           mcmc::rwmh(x0, [](const ColVec_t& x, void*) { return -0.5 * x.squaredNorm(); }, d, nullptr,
                                      s);
                       }},
        AllocationCase{"mala",
                       [](algo_settings_t& s, const ColVec_t& x0, Mat_t& d) {
                           // mallocs_of_run sets no MALA step size, so this case sets its own on
                           // the settings it receives.
                           s.mala_settings.step_size = 0.5;
                           mcmc::mala(x0, normal_kernel, d, nullptr, s);
                       },
                       false},
        AllocationCase{"hmc", [](algo_settings_t& s, const ColVec_t& x0,
                                 Mat_t& d) { mcmc::hmc(x0, normal_kernel, d, nullptr, s); }},
        AllocationCase{"nuts", [](algo_settings_t& s, const ColVec_t& x0,
                                  Mat_t& d) { mcmc::nuts(x0, normal_kernel, d, nullptr, s); }},
        AllocationCase{"automala", [](algo_settings_t& s, const ColVec_t& x0, Mat_t& d) {
                           mcmc::automala(x0, normal_kernel, d, nullptr, s);
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
