// The adaptive NUTS sampler: hand-checked trajectories (multinomial weights, U-turn
// decisions, divergence), one evaluation per step, the bounded map's gradient, the
// callback's stop, the learned metric, the warm-up's schedule and step size, and
// statistical checks of whole runs.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcmc/adaptive/adaptive_nuts.hpp"
#include "test_support.hpp"

using mcmc::adaptive_nuts_result_t;
using mcmc::adaptive_nuts_settings_t;
using mcmc::ColVec_t;
using mcmc::euclidean_metric_t;
using mcmc::fp_t;
using mcmc::Mat_t;
using mcmc::metric_kind_t;
using mcmc::phase_point_t;
using mcmc::rand_engine_t;
using mcmc::subtree_t;
using test_support::vec;

namespace {

// A target from a function of x that returns the log density and writes the gradient.
struct function_target_t {
    std::function<fp_t(const ColVec_t&, ColVec_t&)> function;
    size_t n_calls = 0;
    fp_t operator()(const ColVec_t& x, ColVec_t& grad) {
        ++n_calls;
        return function(x, grad);
    }
};

// N(0, diag(sds^2)).
function_target_t diagonal_gaussian(const ColVec_t& sds) {
    return {[sds](const ColVec_t& x, ColVec_t& grad) {
        grad = -(x.array() / sds.array().square()).matrix();
        return -0.5 * (x.array() / sds.array()).square().sum();
    }};
}

// N(0, cov).
function_target_t gaussian(const Mat_t& cov) {
    const Mat_t precision = cov.inverse();
    return {[precision](const ColVec_t& x, ColVec_t& grad) {
        grad.noalias() = -(precision * x);
        return 0.5 * x.dot(grad);
    }};
}

// A phase point at (q, p) of the standard normal in one dimension, unit metric.
phase_point_t normal_point_1d(fp_t q, fp_t p) {
    phase_point_t z(1);
    z.q(0) = q;
    z.p(0) = p;
    z.v(0) = p;
    z.grad(0) = -q;
    z.lp = -0.5 * q * q;
    z.kinetic = 0.5 * p * p;
    return z;
}

// One leapfrog step of the 1-D standard normal (gradient -q), written out.
void hand_leapfrog(fp_t eps, fp_t& q, fp_t& p) {
    const fp_t p_half = p - 0.5 * eps * q;
    q = q + eps * p_half;
    p = p_half - 0.5 * eps * q;
}

fp_t sum_of_column(const std::vector<int64_t>& column) {
    fp_t total = 0.0;
    for (int64_t v : column) {
        total += static_cast<fp_t>(v);
    }
    return total;
}

std::vector<fp_t> column_of(const mcmc::RowMajorMat_t& draws, Eigen::Index col, size_t n_rows) {
    std::vector<fp_t> out(n_rows);
    for (size_t i = 0; i < n_rows; ++i) {
        out[i] = draws(static_cast<Eigen::Index>(i), col);
    }
    return out;
}

fp_t mean_of(const std::vector<fp_t>& series) {
    fp_t total = 0.0;
    for (fp_t v : series) {
        total += v;
    }
    return total / static_cast<fp_t>(series.size());
}

// Mean and Monte Carlo standard error from the ESS of one chain.
struct mean_estimate_t {
    fp_t mean;
    fp_t mcse;
};

mean_estimate_t estimate_mean(const std::vector<fp_t>& series) {
    const fp_t mean = mean_of(series);
    fp_t var = 0.0;
    for (fp_t v : series) {
        var += (v - mean) * (v - mean);
    }
    var /= static_cast<fp_t>(series.size() - 1);
    return {mean, std::sqrt(var / test_support::effective_sample_size(series))};
}

}  // namespace

// ---------------------------------------------------------------------------------
// Trajectories by hand

TEST(AdaptiveNutsTree, SubtreeWeightsAndEndsMatchHandLeapfrog) {
    auto target = diagonal_gaussian(vec({1.0}));
    euclidean_metric_t metric(metric_kind_t::unit, 1);
    rand_engine_t engine(1);
    mcmc::nuts_transition_t<function_target_t> sampler(target, metric, engine, 10);

    const fp_t eps = 0.35, q0 = 0.0, p0 = 3.0;
    phase_point_t z = normal_point_1d(q0, p0);
    const fp_t h0 = z.energy();
    sampler.begin_trajectory(eps, h0);
    subtree_t out(1);
    ASSERT_TRUE(sampler.build_subtree(2, z, 1, out)) << "a quarter turn of the oscillator has no U-turn";

    fp_t q = q0, p = p0, log_sum_weight = mcmc::neginf, sum_accept = 0.0, rho = 0.0, p_first = 0.0;
    for (int k = 0; k < 4; ++k) {
        hand_leapfrog(eps, q, p);
        const fp_t log_weight = h0 - (0.5 * q * q + 0.5 * p * p);
        log_sum_weight = mcmc::log_sum_exp(log_sum_weight, log_weight);
        sum_accept += std::min(1.0, std::exp(log_weight));
        rho += p;
        if (k == 0) {
            p_first = p;
        }
    }
    EXPECT_EQ(sampler.n_steps(), 4u);
    EXPECT_NEAR(out.log_sum_weight, log_sum_weight, 1e-12);
    EXPECT_NEAR(sampler.sum_accept(), sum_accept, 1e-12);
    EXPECT_NEAR(out.rho(0), rho, 1e-12);
    EXPECT_NEAR(out.p_beg(0), p_first, 1e-12);
    EXPECT_NEAR(out.p_end(0), p, 1e-12);
    EXPECT_NEAR(z.q(0), q, 1e-12) << "the moving end must reach the fourth leaf";
    EXPECT_NE(log_sum_weight, std::log(4.0)) << "the case must have unequal weights to check anything";
}

TEST(AdaptiveNutsTree, SubtreeDrawsEachLeafWithItsWeightShare) {
    auto target = diagonal_gaussian(vec({1.0}));
    euclidean_metric_t metric(metric_kind_t::unit, 1);
    rand_engine_t engine(7);
    mcmc::nuts_transition_t<function_target_t> sampler(target, metric, engine, 10);
    const fp_t eps = 0.45, q0 = -1.5, p0 = 2.5;

    // The four leaves and their weights, by hand.
    std::vector<fp_t> leaf_q, weight;
    fp_t q = q0, p = p0, total = 0.0;
    const fp_t h0 = 0.5 * q0 * q0 + 0.5 * p0 * p0;
    for (int k = 0; k < 4; ++k) {
        hand_leapfrog(eps, q, p);
        leaf_q.push_back(q);
        weight.push_back(std::exp(h0 - (0.5 * q * q + 0.5 * p * p)));
        total += weight.back();
    }

    const int n_builds = 20000;
    std::vector<int> counts(4, 0);
    subtree_t out(1);
    for (int b = 0; b < n_builds; ++b) {
        phase_point_t z = normal_point_1d(q0, p0);
        sampler.begin_trajectory(eps, h0);
        ASSERT_TRUE(sampler.build_subtree(2, z, 1, out));
        for (int k = 0; k < 4; ++k) {
            if (std::abs(out.proposal.q(0) - leaf_q[k]) < 1e-12) {
                ++counts[k];
            }
        }
    }
    int n_matched = 0;
    for (int k = 0; k < 4; ++k) {
        n_matched += counts[k];
        const fp_t prob = weight[k] / total;
        const fp_t sd = std::sqrt(prob * (1.0 - prob) / n_builds);
        EXPECT_NEAR(counts[k] / static_cast<fp_t>(n_builds), prob, 4.0 * sd) << "leaf " << k;
    }
    EXPECT_EQ(n_matched, n_builds) << "every proposal must be one of the leaves";
}

TEST(AdaptiveNutsTree, DoublingMovesToNewSubtreeWithProbabilityOfWeightRatio) {
    // Depth limit 1: the start (weight 1) and one new point of weight w; by symmetry of the
    // oscillator around q = 0 both directions give the same w.
    auto target = diagonal_gaussian(vec({1.0}));
    euclidean_metric_t metric(metric_kind_t::unit, 1);
    rand_engine_t engine(11);
    mcmc::nuts_transition_t<function_target_t> sampler(target, metric, engine, 1);
    // From q0 = 0 one step gives q1 = +-eps p and p1 = p (1 - eps^2 / 2), so H1 - H0 =
    // c p^2 / 2 with c = eps^4 / 4: the move probability averages exp(-c p^2 / 2) over
    // p ~ N(0, 1), which is 1 / sqrt(1 + c).
    const fp_t eps = 1.9;
    const int n_iter = 20000;
    int n_moved = 0;
    for (int i = 0; i < n_iter; ++i) {
        phase_point_t current = normal_point_1d(0.0, 0.0);
        const auto info = sampler.transition(current, eps);
        ASSERT_EQ(info.n_steps, 1u);
        n_moved += current.q(0) != 0.0 ? 1 : 0;
    }
    const fp_t c = std::pow(eps, 4) / 4.0;
    const fp_t expected_move = 1.0 / std::sqrt(1.0 + c);
    const fp_t sd = std::sqrt(expected_move * (1.0 - expected_move) / n_iter);
    EXPECT_NEAR(n_moved / static_cast<fp_t>(n_iter), expected_move, 4.0 * sd);
}

TEST(AdaptiveNutsTree, NoUturnCriterionTable) {
    struct uturn_case_t {
        ColVec_t v_minus, v_plus, rho;
        bool continues;
    };
    const std::vector<uturn_case_t> cases = {
        {vec({1, 0}), vec({1, 0}), vec({2, 0}), true},
        {vec({1, 0}), vec({-1, 0.1}), vec({0, 0.1}), false},   // ends opposed: -1*0 + 0.1*0.1 > 0 but 1*0 = 0
        {vec({1, 1}), vec({1, -0.5}), vec({2, 0.5}), true},    // 2.5 and 1.75
        {vec({1, 1}), vec({-1, 0.5}), vec({0, 1.5}), true},    // 1.5 and 0.75
        {vec({1, 0}), vec({-2, 1}), vec({-1, 1}), false},      // -1 at the minus end
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(mcmc::no_uturn(cases[i].v_minus, cases[i].v_plus, cases[i].rho), cases[i].continues) << "case " << i;
    }
}

// A position-blind target that returns scripted gradients and log densities call by call:
// with step size 1 and a unit metric, p_k = p_{k-1} + (g_{k-1} + g_k) / 2, so the script
// chooses the momenta of the leaves.
struct scripted_target_t {
    std::vector<ColVec_t> grads;
    std::vector<fp_t> lps;
    size_t n_calls = 0;
    fp_t operator()(const ColVec_t&, ColVec_t& grad) {
        grad = grads.at(n_calls);
        return lps.at(n_calls++);
    }
};

TEST(AdaptiveNutsTree, OnlyTheCrossMergeCheckStopsThisSubtree) {
    // Leaf momenta p1 = (1, 0), p2 = (1, 0), p3 = (-1, 0.5), p4 = (0.5, 2) from p0 = (1, 0).
    // Each half keeps going: p1.(p1+p2) = 2, p3.(p3+p4) = 1.75, p4.(p3+p4) = 4.75.
    // The merged subtree keeps going too: R = (1.5, 2.5), p1.R = 1.5, p4.R = 5.75.
    // But the first half extended by p3, R1 = (1, 0.5), gives p3.R1 = -0.75: it turned back.
    // The log densities keep the energy at H0, so every weight is 1.
    const std::vector<ColVec_t> momenta = {vec({1, 0}), vec({1, 0}), vec({1, 0}), vec({-1, 0.5}), vec({0.5, 2})};
    scripted_target_t target;
    ColVec_t grad_prev = vec({0, 0});
    for (size_t k = 1; k < momenta.size(); ++k) {
        const ColVec_t grad = 2.0 * (momenta[k] - momenta[k - 1]) - grad_prev;
        target.grads.push_back(grad);
        target.lps.push_back(0.5 * momenta[k].squaredNorm() - 0.5);
        grad_prev = grad;
    }
    euclidean_metric_t metric(metric_kind_t::unit, 2);
    rand_engine_t engine(3);
    mcmc::nuts_transition_t<scripted_target_t> sampler(target, metric, engine, 10);
    phase_point_t z(2);
    z.q.setZero();
    z.p = momenta[0];
    z.v = z.p;
    z.grad.setZero();
    z.lp = 0.0;
    z.kinetic = 0.5;
    sampler.begin_trajectory(1.0, z.energy());
    subtree_t out(2);

    EXPECT_FALSE(sampler.build_subtree(2, z, 1, out));
    EXPECT_EQ(sampler.n_steps(), 4u) << "both halves must have been built and found valid";
    EXPECT_NEAR(sampler.sum_accept(), 4.0, 1e-12) << "the script keeps every energy at H0";
    const ColVec_t rho = momenta[1] + momenta[2] + momenta[3] + momenta[4];
    EXPECT_TRUE(mcmc::no_uturn(momenta[1], momenta[4], rho)) << "the plain criterion alone would continue";
    EXPECT_TRUE(mcmc::no_uturn(momenta[2], momenta[4], momenta[2] + momenta[3] + momenta[4]))
        << "the second cross check passes: only the first one stops";
    EXPECT_FALSE(mcmc::no_uturn(momenta[1], momenta[3], momenta[1] + momenta[2] + momenta[3]));
}

TEST(AdaptiveNutsTree, HugeEnergyErrorIsADivergenceThatEndsTheTrajectory) {
    auto target = diagonal_gaussian(vec({1e-3}));
    euclidean_metric_t metric(metric_kind_t::unit, 1);
    rand_engine_t engine(5);
    mcmc::nuts_transition_t<function_target_t> sampler(target, metric, engine, 10);
    phase_point_t current(1);
    current.q(0) = 1e-3;
    current.lp = target(current.q, current.grad);
    target.n_calls = 0;
    const auto info = sampler.transition(current, 1.0);
    EXPECT_TRUE(info.diverging);
    EXPECT_EQ(info.n_steps, 1u) << "the first step diverges and ends the trajectory";
    EXPECT_EQ(target.n_calls, 1u);
    EXPECT_EQ(info.tree_depth, 0u);
    EXPECT_FALSE(info.reached_max_treedepth);
    EXPECT_EQ(current.q(0), 1e-3) << "nothing of a diverging subtree is used";
    EXPECT_LT(info.accept_stat, 1e-100);
}

TEST(AdaptiveNutsTree, FlatTargetRunsToTheDepthLimit) {
    function_target_t flat{[](const ColVec_t& x, ColVec_t& grad) {
        grad.setZero();
        return 0.0 * x.sum();
    }};
    euclidean_metric_t metric(metric_kind_t::unit, 3);
    rand_engine_t engine(9);
    mcmc::nuts_transition_t<function_target_t> sampler(flat, metric, engine, 5);
    phase_point_t current(3);
    current.q.setZero();
    current.grad.setZero();
    const auto info = sampler.transition(current, 0.1);
    EXPECT_EQ(info.tree_depth, 5u);
    EXPECT_TRUE(info.reached_max_treedepth);
    EXPECT_EQ(info.n_steps, 31u) << "1 + 2 + 4 + 8 + 16 steps";
    EXPECT_EQ(flat.n_calls, 31u);
    EXPECT_DOUBLE_EQ(info.accept_stat, 1.0);
}

// ---------------------------------------------------------------------------------
// Runs

TEST(AdaptiveNutsRun, OneEvaluationPerLeapfrogStep) {
    auto target = diagonal_gaussian(vec({1.0, 2.0, 0.5}));
    adaptive_nuts_settings_t settings;
    settings.n_tune = 0;
    settings.n_draws = 300;
    settings.initial_step_size = 0.4;
    rand_engine_t engine(21);
    adaptive_nuts_result_t result;
    mcmc::adaptive_nuts_run(target, vec({0.5, -0.5, 0.1}), settings, engine, result);
    const fp_t steps = sum_of_column(result.stats.n_steps);
    EXPECT_GT(steps, 300.0);
    EXPECT_EQ(static_cast<fp_t>(target.n_calls), steps + 1.0) << "one evaluation at the start, one per step";
    EXPECT_EQ(result.n_grad_evals, target.n_calls);

    // With warm-up the step-size searches add their probes, all counted.
    auto tuned_target = diagonal_gaussian(vec({1.0, 2.0, 0.5}));
    settings.n_tune = 100;
    settings.keep_warmup = true;
    mcmc::adaptive_nuts_run(tuned_target, vec({0.5, -0.5, 0.1}), settings, engine, result);
    const fp_t all_steps = sum_of_column(result.stats.n_steps) + sum_of_column(result.warmup_stats.n_steps);
    EXPECT_EQ(result.n_grad_evals, tuned_target.n_calls);
    EXPECT_GT(static_cast<fp_t>(tuned_target.n_calls), all_steps);
    EXPECT_LT(static_cast<fp_t>(tuned_target.n_calls), all_steps + 200.0) << "searches are a few probes each";
}

TEST(AdaptiveNutsRun, SameSeedSameChain) {
    adaptive_nuts_settings_t settings;
    settings.n_tune = 100;
    settings.n_draws = 100;
    adaptive_nuts_result_t first, second;
    auto target = diagonal_gaussian(vec({1.0, 3.0}));
    rand_engine_t engine_a(42), engine_b(42);
    mcmc::adaptive_nuts_run(target, vec({0.1, 0.2}), settings, engine_a, first);
    mcmc::adaptive_nuts_run(target, vec({0.1, 0.2}), settings, engine_b, second);
    EXPECT_EQ(first.draws, second.draws);
    EXPECT_EQ(first.stats.n_steps, second.stats.n_steps);
}

TEST(AdaptiveNutsRun, CallbackStopEndsTheRunKeepingItsDraws) {
    auto target = diagonal_gaussian(vec({1.0, 1.0}));
    adaptive_nuts_settings_t settings;
    settings.n_tune = 20;
    settings.n_draws = 1000;
    settings.callback_every = 10;
    settings.keep_warmup = true;
    std::vector<mcmc::run_progress_t> seen;
    auto callback = [&](const mcmc::run_progress_t& progress) {
        seen.push_back(progress);
        return progress.iteration >= 40;
    };
    rand_engine_t engine(4);
    adaptive_nuts_result_t result;
    mcmc::adaptive_nuts_run(target, vec({0.0, 0.0}), settings, engine, result, callback);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].iteration, 10u);
    EXPECT_TRUE(seen[1].tuning) << "iteration 20 is the last warm-up iteration";
    EXPECT_FALSE(seen[2].tuning);
    EXPECT_EQ(seen[3].draws_done, 20u);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.n_tune_done, 20u);
    EXPECT_EQ(result.n_draws_done, 20u);
    EXPECT_EQ(result.stats.size(), 20u);
    EXPECT_EQ(result.warmup_stats.size(), 20u);
}

TEST(AdaptiveNutsRun, GradientEstimatorLearnsAGaussiansVariancesExactly) {
    const ColVec_t sds = vec({0.01, 0.3, 1.0, 20.0});
    auto target = diagonal_gaussian(sds);
    adaptive_nuts_settings_t settings;
    settings.n_tune = 200;
    settings.n_draws = 10;
    rand_engine_t engine(8);
    adaptive_nuts_result_t result;
    mcmc::adaptive_nuts_run(target, vec({0.02, 0.1, -1.0, 5.0}), settings, engine, result);
    for (Eigen::Index i = 0; i < sds.size(); ++i) {
        EXPECT_NEAR(result.inv_metric_diag(i) / (sds(i) * sds(i)), 1.0, 1e-8) << "coordinate " << i;
    }
}

TEST(AdaptiveNutsRun, DenseGradientEstimatorLearnsAGaussiansCovariance) {
    const Mat_t cov = test_support::mat2(1.0, 0.99 * 3.0, 0.99 * 3.0, 9.0);
    auto target = gaussian(cov);
    adaptive_nuts_settings_t settings;
    settings.metric = metric_kind_t::dense;
    settings.n_tune = 300;
    settings.n_draws = 10;
    rand_engine_t engine(12);
    adaptive_nuts_result_t result;
    mcmc::adaptive_nuts_run(target, vec({1.0, -1.0}), settings, engine, result);
    ASSERT_EQ(result.inv_metric_dense.rows(), 2);
    EXPECT_LT((result.inv_metric_dense - cov).norm() / cov.norm(), 1e-8) << result.inv_metric_dense;
}

// ---------------------------------------------------------------------------------
// Warm-up: the window plan, the step-size adaptation and what a run lands on

struct window_plan_case_t {
    const char* name;
    size_t n_tune;
    mcmc::metric_estimator_t estimator;
    size_t first_start;
    std::vector<size_t> ends;
};

class WindowPlan : public ::testing::TestWithParam<window_plan_case_t> {};

TEST_P(WindowPlan, EndsWhereTheScheduleSays) {
    const window_plan_case_t& c = GetParam();
    const mcmc::window_plan_t plan =
        mcmc::metric_window_plan(c.n_tune, mcmc::warmup_windows_t::defaults(c.estimator));
    EXPECT_EQ(plan.first_start, c.first_start);
    EXPECT_EQ(plan.ends, c.ends);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowPlan,
    ::testing::Values(
        // Doubling from 10 after no initial buffer; the last window stretched to 50 before the end.
        window_plan_case_t{"gradient_1000", 1000, mcmc::metric_estimator_t::gradient, 0, {10, 30, 70, 150, 310, 950}},
        window_plan_case_t{"draws_1000", 1000, mcmc::metric_estimator_t::draws, 75, {100, 150, 250, 450, 950}},
        window_plan_case_t{"gradient_60_fits", 60, mcmc::metric_estimator_t::gradient, 0, {10}},
        // Too short for the buffers: up to half goes to the terminal one, so that the final step
        // size is learned over more than a handful of iterations.
        window_plan_case_t{"gradient_59", 59, mcmc::metric_estimator_t::gradient, 0, {30}},
        window_plan_case_t{"gradient_30", 30, mcmc::metric_estimator_t::gradient, 0, {15}},
        window_plan_case_t{"draws_100", 100, mcmc::metric_estimator_t::draws, 15, {50}},
        window_plan_case_t{"too_short", 19, mcmc::metric_estimator_t::gradient, 0, {}}),
    [](const ::testing::TestParamInfo<window_plan_case_t>& info) { return std::string(info.param.name); });

// A model of the acceptance statistic: mean exp(-c eps^4) (its fall in a Gaussian's many
// directions), drawn from a Beta distribution of that mean (spread as in a small model).
struct acceptance_model_t {
    fp_t c = std::log(1.0 / 0.8);  // mean 0.8 at eps = 1
    std::mt19937_64 engine{3};

    fp_t mean(fp_t eps) const { return std::exp(-c * std::pow(eps, 4)); }
    fp_t draw(fp_t eps) {
        const fp_t a = mean(eps), concentration = 10.0;
        std::gamma_distribution<fp_t> gamma_a(a * concentration + 1e-12, 1.0);
        std::gamma_distribution<fp_t> gamma_b((1.0 - a) * concentration + 1e-12, 1.0);
        const fp_t x = gamma_a(engine), y = gamma_b(engine);
        return x / (x + y);
    }
    fp_t step_for(fp_t target) const { return std::pow(std::log(1.0 / target) / c, 0.25); }
};

// The 50 iterations after the last metric update, from a restart a factor of 2 off: the final
// step size must accept at the target on average (the textbook restart at 10x the step with
// gamma 0.05 lands at 0.88-0.91 for a target of 0.8 here).
TEST(StepSizeAdapter, ShortPhaseLandsOnTheTargetAcceptance) {
    for (fp_t target : {0.65, 0.8, 0.9, 0.95}) {
        for (fp_t start_factor : {0.5, 2.0}) {
            acceptance_model_t model;
            const int n_runs = 400;
            fp_t sum_accept = 0.0;
            for (int run = 0; run < n_runs; ++run) {
                mcmc::step_size_adapter_t adapter(target);
                fp_t step = start_factor * model.step_for(target);
                adapter.restart(step);
                if (run == 0) {
                    EXPECT_DOUBLE_EQ(adapter.final_step_size(), step) << "before learning: the restart's step size";
                }
                for (int iter = 0; iter < 50; ++iter) {
                    step = adapter.learn(model.draw(step));
                }
                sum_accept += model.mean(adapter.final_step_size());
            }
            EXPECT_NEAR(sum_accept / n_runs, target, 0.03) << "target " << target << ", start x" << start_factor;
        }
    }
}

TEST(MetricScaleChange, LargestRatioOfStandardDeviations) {
    euclidean_metric_t before(metric_kind_t::diag, 3), after(metric_kind_t::diag, 3);
    ASSERT_TRUE(after.set_inv_diag(vec({1.0, 0.25, 1.21})));
    EXPECT_NEAR(mcmc::metric_scale_change(before, after), std::log(2.0), 1e-12) << "variance / 4: sd / 2";
    EXPECT_NEAR(mcmc::metric_scale_change(after, before), std::log(2.0), 1e-12);
    EXPECT_EQ(mcmc::metric_scale_change(after, after), 0.0);

    // Dense: the same variances along rotated axes, against a correlated metric.
    const fp_t angle = 0.3;
    Mat_t rotation(2, 2);
    rotation << std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle);
    const Mat_t base = test_support::mat2(2.0, 0.6, 0.6, 1.0);
    const Eigen::LLT<Mat_t> llt(base);
    const Mat_t root = llt.matrixL();
    Mat_t scaled = root * rotation * vec({1.1 * 1.1, 1.0 / 1.69}).asDiagonal() * rotation.transpose() * root.transpose();
    euclidean_metric_t dense_before(metric_kind_t::dense, 2), dense_after(metric_kind_t::dense, 2);
    ASSERT_TRUE(dense_before.set_inv_dense(base));
    ASSERT_TRUE(dense_after.set_inv_dense(scaled));
    EXPECT_NEAR(mcmc::metric_scale_change(dense_before, dense_after), std::log(1.3), 1e-10);
}

// A low-rank update that adds a correlation moves the variance along its direction further than
// along any axis; the change is measured there, and never beyond the dense generalized eigenvalues.
TEST(MetricScaleChange, LowRankSeesANewDirection) {
    euclidean_metric_t before(metric_kind_t::low_rank, 2), after(metric_kind_t::low_rank, 2);
    Mat_t direction(2, 1);
    direction << std::sqrt(0.5), std::sqrt(0.5);
    ASSERT_TRUE(after.set_low_rank(ColVec_t::Ones(2), direction, vec({4.0})));  // axes: variance 2.5
    EXPECT_NEAR(mcmc::metric_scale_change(before, after), std::log(2.0), 1e-12) << "variance 4 along (1, 1)";
    EXPECT_NEAR(mcmc::metric_scale_change(after, before), std::log(2.0), 1e-12);

    std::mt19937_64 engine(11);
    std::normal_distribution<fp_t> normal;
    const Eigen::Index n = 6;
    auto random_metric = [&](Eigen::Index rank) {
        Mat_t vectors(n, rank);
        for (Eigen::Index i = 0; i < vectors.size(); ++i) {
            vectors(i) = normal(engine);
        }
        Eigen::HouseholderQR<Mat_t> qr(vectors);
        ColVec_t scale(n), values(rank);
        for (Eigen::Index i = 0; i < n; ++i) {
            scale(i) = std::exp(normal(engine));
        }
        for (Eigen::Index j = 0; j < rank; ++j) {
            values(j) = std::exp(2.0 * normal(engine));
        }
        euclidean_metric_t metric(metric_kind_t::low_rank, n);
        EXPECT_TRUE(metric.set_low_rank(scale, qr.householderQ() * Mat_t::Identity(n, rank), values));
        return metric;
    };
    auto dense_of = [&](const euclidean_metric_t& metric) {
        const Mat_t& u = metric.low_rank_vectors();
        const Mat_t middle = Mat_t::Identity(n, n) + u * metric.low_rank_velocity_factors().asDiagonal() * u.transpose();
        return Mat_t(metric.low_rank_scale_sqrt().asDiagonal() * middle * metric.low_rank_scale_sqrt().asDiagonal());
    };
    for (int trial = 0; trial < 5; ++trial) {
        const euclidean_metric_t first = random_metric(2), second = random_metric(3);
        Eigen::GeneralizedSelfAdjointEigenSolver<Mat_t> exact(dense_of(second), dense_of(first), Eigen::EigenvaluesOnly);
        const fp_t largest = 0.5 * exact.eigenvalues().array().log().abs().maxCoeff();
        const fp_t measured = mcmc::metric_scale_change(first, second);
        EXPECT_LE(measured, largest + 1e-10);
        EXPECT_GE(measured, 0.5 * largest) << "trial " << trial;
    }
}

// Whole runs on a Gaussian of unequal scales: the mean acceptance statistic after warm-up lies
// within 0.03 (what the adaptation may leave) plus 4 Monte Carlo standard errors of the target.
TEST(AdaptiveNutsWarmup, MeanAcceptanceLandsNearTheTarget) {
    const ColVec_t sds = ColVec_t::LinSpaced(10, 0.3, 3.0);
    for (fp_t target_accept : {0.7, 0.8, 0.9}) {
        for (unsigned seed : {5u, 6u, 7u}) {
            auto target = diagonal_gaussian(sds);
            adaptive_nuts_settings_t settings;
            settings.n_tune = 1000;
            settings.n_draws = 2000;
            settings.target_accept = target_accept;
            rand_engine_t engine(seed);
            adaptive_nuts_result_t result;
            mcmc::adaptive_nuts_run(target, ColVec_t::Constant(10, 0.5), settings, engine, result);
            const mean_estimate_t accept = estimate_mean(result.stats.accept_stat);
            EXPECT_NEAR(accept.mean, target_accept, 0.03 + 4.0 * accept.mcse)
                << "target " << target_accept << " seed " << seed;
        }
    }
}

// Short warm-ups (as a quick first look would run them) must not leave a step size that
// diverges, nor one a factor of 2 from the median step size of the last 10 warm-up iterations
// (with 10x restarts both happened: 389 divergences, a factor up to 40).
TEST(AdaptiveNutsWarmup, ShortWarmupsLeaveAWorkingStepSize) {
    const std::vector<ColVec_t> scales = {ColVec_t::Ones(2), ColVec_t::LinSpaced(10, 0.1, 10.0)};
    for (const ColVec_t& sds : scales) {
        for (size_t n_tune : {20u, 30u, 60u, 100u, 200u}) {
            size_t divergences = 0;
            fp_t sum_accept = 0.0;
            const unsigned n_seeds = 20;
            for (unsigned seed = 0; seed < n_seeds; ++seed) {
                auto target = diagonal_gaussian(sds);
                adaptive_nuts_settings_t settings;
                settings.n_tune = n_tune;
                settings.n_draws = 100;
                settings.keep_warmup = true;
                rand_engine_t engine(seed);
                adaptive_nuts_result_t result;
                mcmc::adaptive_nuts_run(target, ColVec_t::Constant(sds.size(), 0.3), settings, engine, result);
                divergences += result.n_divergences;
                sum_accept += mean_of(result.stats.accept_stat);
                std::vector<fp_t> last(result.warmup_stats.step_size.end() - 10, result.warmup_stats.step_size.end());
                std::sort(last.begin(), last.end());
                EXPECT_LT(std::abs(std::log(result.step_size / last[5])), std::log(2.0))
                    << "n = " << sds.size() << ", tune " << n_tune << ", seed " << seed;
            }
            EXPECT_EQ(divergences, 0u) << "n = " << sds.size() << ", tune " << n_tune;
            EXPECT_NEAR(sum_accept / n_seeds, 0.8, 0.08) << "n = " << sds.size() << ", tune " << n_tune;
        }
    }
}

// ---------------------------------------------------------------------------------
// Bounded coordinates

TEST(AdaptiveNutsBounds, MappedGradientMatchesFiniteDifferences) {
    const fp_t inf = mcmc::posinf;
    const ColVec_t lower = vec({-inf, 0.5, -inf, -1.0});
    const ColVec_t upper = vec({inf, inf, 2.0, 3.0});
    const ColVec_t x0 = vec({0.3, 1.0, 1.0, 0.0});
    mcmc::box_map_t box(lower, upper, x0);
    // Any smooth density on the box.
    function_target_t target{[](const ColVec_t& x, ColVec_t& grad) {
        grad(0) = -x(0) + std::cos(x(0));
        grad(1) = 2.0 / (x(1) - 0.5) - 1.0;
        grad(2) = -3.0 * (x(2) - 1.0);
        grad(3) = 1.0 / (x(3) + 1.0) - 2.0 / (3.0 - x(3)) + x(1);
        return -0.5 * x(0) * x(0) + std::sin(x(0)) + 2.0 * std::log(x(1) - 0.5) - x(1) -
               1.5 * (x(2) - 1.0) * (x(2) - 1.0) + std::log(x(3) + 1.0) + 2.0 * std::log(3.0 - x(3)) +
               x(1) * x(3);
    }};
    target.function = [f = target.function](const ColVec_t& x, ColVec_t& grad) {
        const fp_t lp = f(x, grad);
        grad(1) += x(3);  // d(x1 x3)/dx1; f's grad(3) already has x1
        return lp;
    };
    mcmc::unconstrained_target_t<function_target_t> mapped(target, box, 4);
    for (const ColVec_t& y : {vec({0.2, -0.7, 0.4, 1.3}), vec({-1.0, 2.0, -3.0, -2.5})}) {
        ColVec_t grad(4), scratch(4);
        mapped(y, grad);
        for (Eigen::Index i = 0; i < 4; ++i) {
            const fp_t h = 1e-5;
            ColVec_t up = y, down = y;
            up(i) += h;
            down(i) -= h;
            const fp_t numeric = (mapped(up, scratch) - mapped(down, scratch)) / (2.0 * h);
            EXPECT_NEAR(grad(i), numeric, 1e-6 * (1.0 + std::abs(numeric))) << "coordinate " << i;
        }
        // The log-Jacobian against the derivative of the map itself.
        ColVec_t zero_grad = ColVec_t::Zero(4), grad_y(4), x_up(4), x_down(4);
        const fp_t log_jacobian = box.pull_back(y, zero_grad, grad_y);
        fp_t expected = 0.0;
        for (Eigen::Index i = 0; i < 4; ++i) {
            const fp_t h = 1e-6;
            ColVec_t up = y, down = y;
            up(i) += h;
            down(i) -= h;
            box.to_constrained(up, x_up);
            box.to_constrained(down, x_down);
            expected += std::log((x_up(i) - x_down(i)) / (2.0 * h));
        }
        EXPECT_NEAR(log_jacobian, expected, 1e-6);
    }
}

TEST(AdaptiveNutsBounds, MapRoundTripsAndStartsOnABoundAreRefused) {
    const ColVec_t lower = vec({0.0, -mcmc::posinf, -1.0});
    const ColVec_t upper = vec({mcmc::posinf, 1.0, 1.0});
    const ColVec_t x0 = vec({1e-3, 0.999, -0.999999});
    mcmc::box_map_t box(lower, upper, x0);
    ColVec_t y(3), back(3);
    box.to_unconstrained(x0, y);
    box.to_constrained(y, back);
    EXPECT_LT((back - x0).cwiseAbs().maxCoeff(), 1e-12);
    // Far out, a point that would round onto its bound stays strictly inside.
    box.to_constrained(vec({-800.0, 800.0, 60.0}), back);
    EXPECT_GT(back(0), 0.0);
    EXPECT_LT(back(1), 1.0);
    EXPECT_LT(back(2), 1.0);
    box.to_constrained(vec({0.0, 0.0, -60.0}), back);
    EXPECT_GT(back(2), -1.0);
    EXPECT_THROW(mcmc::box_map_t(lower, upper, vec({0.0, 0.0, 0.0})), std::invalid_argument);
    EXPECT_THROW(mcmc::box_map_t(lower, upper, vec({1.0, 0.0, 1.0})), std::invalid_argument);
    EXPECT_THROW(mcmc::box_map_t(lower, upper, vec({-1.0, 0.0, 0.0})), std::invalid_argument);
}

// ---------------------------------------------------------------------------------
// Statistics of whole runs: means within 4 Monte Carlo standard errors (from each chain's
// ESS), for several seeds fixed in advance.

struct statistical_case_t {
    const char* name;
    std::function<function_target_t()> make_target;
    ColVec_t x0;
    ColVec_t lower, upper;
    ColVec_t mean;       // exact means
    ColVec_t second;     // exact E[x_i^2], or empty
    metric_kind_t metric;
};

class AdaptiveNutsRecovers : public ::testing::TestWithParam<statistical_case_t> {};

TEST_P(AdaptiveNutsRecovers, MeansWithinFourStandardErrors) {
    const statistical_case_t& c = GetParam();
    fp_t n_divergent = 0;
    for (unsigned seed : {101u, 202u, 303u}) {
        auto target = c.make_target();
        adaptive_nuts_settings_t settings;
        settings.n_tune = 500;
        settings.n_draws = 2000;
        settings.metric = c.metric;
        settings.lower_bounds = c.lower;
        settings.upper_bounds = c.upper;
        rand_engine_t engine(seed);
        adaptive_nuts_result_t result;
        mcmc::adaptive_nuts_run(target, c.x0, settings, engine, result);
        ASSERT_EQ(result.n_draws_done, 2000u);
        for (Eigen::Index i = 0; i < c.x0.size(); ++i) {
            std::vector<fp_t> series = column_of(result.draws, i, 2000);
            const mean_estimate_t first = estimate_mean(series);
            EXPECT_NEAR(first.mean, c.mean(i), 4.0 * first.mcse) << c.name << " seed " << seed << " mean " << i;
            if (c.second.size() > 0) {
                for (fp_t& v : series) {
                    v = v * v;
                }
                const mean_estimate_t sq = estimate_mean(series);
                EXPECT_NEAR(sq.mean, c.second(i), 4.0 * sq.mcse) << c.name << " seed " << seed << " square " << i;
            }
        }
        for (auto d : result.stats.diverging) {
            n_divergent += d;
        }
    }
    // On the log scale a half-normal's upper tail falls as exp(-e^{2y}): a trajectory heading
    // into it may rarely diverge at the adapted step size. The rate is bounded over the three
    // runs together: one run of 2000 draws exceeds 0.5% in about one seed in ten.
    EXPECT_LE(n_divergent, 0.005 * 3 * 2000) << c.name;
}

namespace {
const Mat_t correlated_cov = test_support::mat2(1.0, 0.9 * 2.0, 0.9 * 2.0, 4.0);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, AdaptiveNutsRecovers,
    ::testing::Values(
        statistical_case_t{"standard_normal", [] { return diagonal_gaussian(ColVec_t::Ones(5)); },
                           vec({1, -1, 0.5, 2, 0}), ColVec_t(), ColVec_t(), ColVec_t::Zero(5), ColVec_t::Ones(5),
                           metric_kind_t::diag},
        statistical_case_t{"correlated_dense", [] { return gaussian(correlated_cov); }, vec({1, 1}), ColVec_t(),
                           ColVec_t(), vec({0, 0}), vec({1, 4}), metric_kind_t::dense},
        statistical_case_t{"correlated_diag", [] { return gaussian(correlated_cov); }, vec({1, 1}), ColVec_t(),
                           ColVec_t(), vec({0, 0}), vec({1, 4}), metric_kind_t::diag},
        statistical_case_t{"beta_2_5_and_half_normal",
                           [] {
                               // Beta(2, 5) on (0, 1), half-normal of scale 2 on (0, inf).
                               return function_target_t{[](const ColVec_t& x, ColVec_t& grad) {
                                   grad(0) = 1.0 / x(0) - 4.0 / (1.0 - x(0));
                                   grad(1) = -x(1) / 4.0;
                                   return std::log(x(0)) + 4.0 * std::log(1.0 - x(0)) - x(1) * x(1) / 8.0;
                               }};
                           },
                           vec({0.5, 1.0}), vec({0.0, 0.0}), vec({1.0, mcmc::posinf}),
                           vec({2.0 / 7.0, 2.0 * std::sqrt(2.0 / M_PI)}), vec({2.0 * 3.0 / (7.0 * 8.0), 4.0}),
                           metric_kind_t::diag}),
    [](const ::testing::TestParamInfo<statistical_case_t>& info) { return std::string(info.param.name); });
