// A chain saved at an iteration boundary and restored continues exactly as the run that never
// stopped: the same draws, statistics, warm-up, counts and final state, whatever engine the
// restoring run was handed.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcmc/adaptive/adaptive_nuts.hpp"
#include "test_support.hpp"

using mcmc::adaptive_nuts_result_t;
using mcmc::adaptive_nuts_settings_t;
using mcmc::chain_state_t;
using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::metric_kind_t;
using mcmc::rand_engine_t;
using test_support::vec;

namespace {

// A correlated Gaussian in 3 dimensions, so that a dense metric has work to do.
struct gaussian_target_t {
    // The log density is -x'Px/2 up to a constant, with P = [[1, 0.6, 0], [0.6, 1, 0], [0, 0, 4]],
    // so the gradient is -Px and the value is half of x.grad. At x0 = (0.3, 0.7, 0.2) the gradient
    // is (-0.72, -0.88, -0.8) and the value -0.496. The return line relies on grad being complete,
    // so a term added to the density must stay quadratic or be added to the value separately.
    fp_t operator()(const ColVec_t& x, ColVec_t& grad) const {
        grad = -x;
        grad(0) -= 0.6 * x(1);
        grad(1) -= 0.6 * x(0);
        grad(2) *= 4.0;
        return 0.5 * x.dot(grad);
    }
};

// One parameter set of the suite. The name becomes the suffix of the generated test's name, so it
// must be unique and hold only letters, digits and underscores.
struct run_case_t {
    std::string name;
    metric_kind_t metric;
    mcmc::metric_estimator_t estimator;
    bool bounded;
};

// Everything but n_draws is fixed by the case, so two runs of one case differ at most in length.
// keep_warmup supplies the warm-up rows compared below, and callback_every = 1 lets run_saving
// match any iteration count exactly.
adaptive_nuts_settings_t settings_for(const run_case_t& c, size_t n_draws) {
    adaptive_nuts_settings_t settings;
    settings.n_tune = 120;
    settings.n_draws = n_draws;
    settings.metric = c.metric;
    settings.estimator = c.estimator;
    settings.keep_warmup = true;
    settings.callback_every = 1;
    // One coordinate of each kind: unbounded, bounded below only, and bounded on both sides. x0
    // lies strictly inside all of them.
    if (c.bounded) {
        settings.lower_bounds = vec({-mcmc::posinf, 0.0, -2.0});
        settings.upper_bounds = vec({mcmc::posinf, mcmc::posinf, 3.0});
    }
    return settings;
}

const ColVec_t x0 = vec({0.3, 0.7, 0.2});

// The whole run, and the states saved after the given iteration counts.
adaptive_nuts_result_t run_saving(const adaptive_nuts_settings_t& settings, const std::vector<size_t>& save_at,
                                  std::vector<chain_state_t>& saved) {
    gaussian_target_t target;
    rand_engine_t engine(2024);
    adaptive_nuts_result_t result;
    // One slot per requested count, in the same order. A count the callback never reports leaves
    // its slot empty, which the tests check before restoring.
    saved.assign(save_at.size(), chain_state_t());
    auto callback = [&](const mcmc::run_progress_t& progress) {
        for (size_t k = 0; k < save_at.size(); ++k) {
            if (progress.iteration == save_at[k]) {
                (*progress.save_state)(saved[k]);
            }
        }
        // False lets the run go on, so saving does not cut it short.
        return false;
    };
    mcmc::adaptive_nuts_run(target, x0, settings, engine, result, callback);
    return result;
}

// Takes the same settings and x0 as the saved run but a differently seeded engine, so draws equal
// to the uninterrupted run's show that the random stream comes from the state.
adaptive_nuts_result_t resumed(const adaptive_nuts_settings_t& settings, const chain_state_t& state) {
    gaussian_target_t target;
    rand_engine_t engine(1);  // overwritten from the state
    adaptive_nuts_result_t result;
    mcmc::adaptive_nuts_run(target, x0, settings, engine, result, mcmc::no_callback_t(), &state);
    return result;
}

// The rows [from, end) of a statistics column.
template <typename T>
std::vector<T> tail(const std::vector<T>& column, size_t from) {
    // Needs from <= column.size(); equality gives an empty vector, as when the state was saved
    // after the last draw.
    return std::vector<T>(column.begin() + static_cast<std::ptrdiff_t>(from), column.end());
}

// The fixture holds nothing but the parameter; each test builds its own runs, so the cases share
// no mutable state.
class ChainStateRuns : public ::testing::TestWithParam<run_case_t> {};

}  // namespace

TEST_P(ChainStateRuns, RestoredAtAnyIterationContinuesBitForBit) {
    const adaptive_nuts_settings_t settings = settings_for(GetParam(), 80);
    // Before any iteration, inside the first windows, at a window's end (10, 30 and 70 with
    // the gradient estimator's windows), the last warm-up iteration, and while sampling.
    const std::vector<size_t> save_at = {0, 5, 10, 30, 47, 70, 119, 120, 121, 163, 200};
    // The run has 120 + 80 = 200 iterations, so the last save point leaves nothing to do and the
    // restored run must return empty columns and the same final state.
    std::vector<chain_state_t> saved;
    const adaptive_nuts_result_t whole = run_saving(settings, save_at, saved);
    ASSERT_EQ(whole.n_draws_done, 80u);

    for (size_t k = 0; k < save_at.size(); ++k) {
        const size_t at = save_at[k];
        if (at == 0) {
            continue;  // the callback first runs after an iteration
        }
        SCOPED_TRACE("restored after " + std::to_string(at) + " iterations");
        ASSERT_FALSE(saved[k].empty());
        EXPECT_EQ(mcmc::internal::chain_state_iterations(saved[k]), at);
        const adaptive_nuts_result_t rest = resumed(settings, saved[k]);
        // Splits the iterations already done into warm-up and sampling. At 47 this gives 47 and 0,
        // leaving 73 warm-up rows and 80 draws; at 163 it gives 120 and 43, leaving no warm-up and
        // 37 draws.
        const size_t tune_before = std::min<size_t>(at, settings.n_tune);
        const size_t draws_before = at - tune_before;
        ASSERT_EQ(rest.warmup_stats.size(), settings.n_tune - tune_before);
        ASSERT_EQ(rest.stats.size(), settings.n_draws - draws_before);
        // The restored run returns just its own rows, so they are compared with the end of the
        // whole run's. Equality is exact, without tolerance: a single differing rounding would
        // show that some part of the state was not carried over.
        EXPECT_EQ(rest.warmup_draws, whole.warmup_draws.bottomRows(rest.warmup_draws.rows()));
        EXPECT_EQ(rest.draws, whole.draws.bottomRows(rest.draws.rows()));
        EXPECT_EQ(rest.warmup_stats.step_size, tail(whole.warmup_stats.step_size, tune_before));
        EXPECT_EQ(rest.warmup_stats.n_steps, tail(whole.warmup_stats.n_steps, tune_before));
        EXPECT_EQ(rest.stats.step_size, tail(whole.stats.step_size, draws_before));
        EXPECT_EQ(rest.stats.energy, tail(whole.stats.energy, draws_before));
        EXPECT_EQ(rest.stats.accept_stat, tail(whole.stats.accept_stat, draws_before));
        // Unlike the rows, these counts cover the iterations before the save too, so they must
        // equal the whole run's totals rather than a remainder.
        EXPECT_EQ(rest.n_grad_evals, whole.n_grad_evals);
        EXPECT_EQ(rest.n_warmup_divergences, whole.n_warmup_divergences);
        EXPECT_EQ(rest.step_size, whole.step_size);
        EXPECT_EQ(rest.inv_metric_diag, whole.inv_metric_diag);
        EXPECT_EQ(rest.inv_metric_dense, whole.inv_metric_dense);
        // Comparing the final records also catches a difference that has not yet reached any draw.
        EXPECT_EQ(rest.final_state.reals, whole.final_state.reals);
        EXPECT_EQ(rest.final_state.words, whole.final_state.words);
    }
}

// n_draws is the total, not the number to add: a state holding 40 draws, resumed with n_draws =
// 100, makes 60 more and reports 100 done. It also shows that a state may be resumed with another
// n_draws, whereas another n_tune is refused.
TEST_P(ChainStateRuns, MoreDrawsFromTheFinalStateEqualOneLongerRun) {
    std::vector<chain_state_t> unused;
    const adaptive_nuts_result_t first = run_saving(settings_for(GetParam(), 40), {}, unused);
    const adaptive_nuts_result_t whole = run_saving(settings_for(GetParam(), 100), {}, unused);
    const adaptive_nuts_result_t more = resumed(settings_for(GetParam(), 100), first.final_state);
    EXPECT_EQ(first.draws, whole.draws.topRows(40));
    EXPECT_EQ(more.draws, whole.draws.bottomRows(60));
    EXPECT_EQ(more.stats.n_steps, tail(whole.stats.n_steps, 40));
    EXPECT_EQ(more.warmup_stats.size(), 0u);
    EXPECT_EQ(more.n_grad_evals, whole.n_grad_evals);
    EXPECT_EQ(more.n_draws_done, 100u);
}

// Each metric kind runs unbounded, and all but the unit metric also with bounds; the bounded
// diagonal case is the one that uses the draws estimator.
INSTANTIATE_TEST_SUITE_P(
    Metrics, ChainStateRuns,
    ::testing::Values(run_case_t{"diag", metric_kind_t::diag, mcmc::metric_estimator_t::gradient, false},
                      run_case_t{"dense", metric_kind_t::dense, mcmc::metric_estimator_t::gradient, false},
                      run_case_t{"unit", metric_kind_t::unit, mcmc::metric_estimator_t::gradient, false},
                      run_case_t{"diag_draws_bounded", metric_kind_t::diag, mcmc::metric_estimator_t::draws, true},
                      run_case_t{"dense_bounded", metric_kind_t::dense, mcmc::metric_estimator_t::gradient, true},
                      run_case_t{"low_rank", metric_kind_t::low_rank, mcmc::metric_estimator_t::gradient, false},
                      run_case_t{"low_rank_bounded", metric_kind_t::low_rank, mcmc::metric_estimator_t::gradient,
                                 true}),
    [](const ::testing::TestParamInfo<run_case_t>& info) { return info.param.name; });

TEST(ChainState, AStateOfAnotherRunIsRefusedWithItsReason) {
    const run_case_t diag{"diag", metric_kind_t::diag, mcmc::metric_estimator_t::gradient, false};
    std::vector<chain_state_t> saved;
    run_saving(settings_for(diag, 20), {50}, saved);
    const chain_state_t& state = saved[0];

    // Returns the exception's message, or "accepted" if the run went through. That word contains
    // none of the fragments searched for, so a state wrongly taken fails the expectation. Other
    // exception types are not caught and fail the test themselves.
    auto refusal = [&](adaptive_nuts_settings_t settings, const chain_state_t& record, const ColVec_t& start) {
        gaussian_target_t target;
        rand_engine_t engine(1);
        adaptive_nuts_result_t result;
        try {
            mcmc::adaptive_nuts_run(target, start, settings, engine, result, mcmc::no_callback_t(), &record);
        } catch (const std::invalid_argument& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    adaptive_nuts_settings_t dense = settings_for(diag, 20);
    dense.metric = metric_kind_t::dense;
    EXPECT_NE(refusal(dense, state, x0).find("another metric"), std::string::npos);
    // The state was saved after 50 iterations, which would fit in 100 warm-up steps as well; the
    // different warm-up length alone is reason enough to refuse it.
    adaptive_nuts_settings_t shorter = settings_for(diag, 20);
    shorter.n_tune = 100;
    EXPECT_NE(refusal(shorter, state, x0).find("another tune"), std::string::npos);
    EXPECT_NE(refusal(settings_for(diag, 20), state, vec({0.1, 0.2, 0.3, 0.4})).find("number of coordinates"),
              std::string::npos);

    // Each damaged record is a fresh copy, so one kind of damage cannot hide behind another and
    // the message found belongs to the change just made.
    chain_state_t cut = state;
    cut.reals.resize(cut.reals.size() - 3);
    EXPECT_NE(refusal(settings_for(diag, 20), cut, x0).find("too short"), std::string::npos);
    chain_state_t longer = state;
    longer.words.push_back(7);
    EXPECT_NE(refusal(settings_for(diag, 20), longer, x0).find("another kind of run"), std::string::npos);
    // Counting from zero, reals 0 and 1 are the scalars, 2-4 the position, 5-7 the gradient and
    // 8-11 the adapter, so index 12 is the first diagonal entry. The index must follow any change
    // to that layout or to the dimension.
    chain_state_t bad_metric = state;
    // The diagonal metric follows 9 header words' reals: step size, log density, q, grad, adapter (4).
    bad_metric.reals[2 + 3 + 3 + 4] = -1.0;
    EXPECT_NE(refusal(settings_for(diag, 20), bad_metric, x0).find("positive definite"), std::string::npos);
}

TEST(ChainState, AWarmStartBeginsFromTheGivenMetricAndStepSize) {
    const run_case_t diag{"diag", metric_kind_t::diag, mcmc::metric_estimator_t::gradient, false};
    adaptive_nuts_settings_t settings = settings_for(diag, 30);
    // Without warm-up nothing adapts the given values, so they must come back exactly, and the
    // first draw must already use the given step size.
    settings.n_tune = 0;
    settings.initial_step_size = 0.37;
    settings.initial_inv_diag = vec({0.5, 2.0, 0.25});
    std::vector<chain_state_t> unused;
    const adaptive_nuts_result_t result = run_saving(settings, {}, unused);
    EXPECT_EQ(result.inv_metric_diag, settings.initial_inv_diag);
    EXPECT_EQ(result.stats.step_size.front(), 0.37);

    // Only the sign of one entry differs from the accepted settings, so the exception can be put
    // down to it.
    settings.initial_inv_diag = vec({0.5, -2.0, 0.25});
    EXPECT_THROW(run_saving(settings, {}, unused), std::invalid_argument);
}
