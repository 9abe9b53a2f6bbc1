// The NUTS run: what it draws and evaluates, what it writes back into the caller's record,
// the step-size adaptation and its guard, bounded runs, and statistical recovery.
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gradient_sampler_support.hpp"
#include "mcmc/nuts.hpp"
#include "stats/rand.hpp"

using mcmc::algo_settings_t;
using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;
using mcmc::rand_engine_t;
using sampler_support::estimate_t;
using sampler_support::flat_target;
using sampler_support::function_target;
using sampler_support::gaussian_target_t;
using target_t = sampler_support::function_target_t;
using test_support::effective_sample_size;
using test_support::engine_text;
using test_support::vec;

namespace {

constexpr fp_t inf = std::numeric_limits<fp_t>::infinity();

target_t gaussian_target(const ColVec_t& mean, const Mat_t& cov) {
    return function_target(gaussian_target_t(mean, cov));
}

target_t standard_normal(Eigen::Index n_vals) {
    return gaussian_target(ColVec_t::Zero(n_vals), Mat_t::Identity(n_vals, n_vals));
}

algo_settings_t record(uint64_t seed, size_t n_burnin, size_t n_keep, size_t n_adapt) {
    algo_settings_t settings;
    settings.rand_engine.seed(seed);
    settings.nuts_settings.n_burnin_draws = n_burnin;
    settings.nuts_settings.n_keep_draws = n_keep;
    settings.nuts_settings.n_adapt_draws = n_adapt;
    return settings;
}

Mat_t run(target_t& target, const ColVec_t& x0, algo_settings_t& settings) {
    Mat_t draws;
    EXPECT_TRUE(mcmc::nuts(x0, target.kernel(), draws, nullptr, settings));
    return draws;
}

// Mean of a statistic over several chains and its Monte Carlo standard error, from each
// chain's variance and effective sample size.
estimate_t ess_pooled_estimate(const std::vector<std::vector<fp_t>>& chains) {
    fp_t mean = 0.0;
    fp_t var_of_mean = 0.0;
    const fp_t n_chains = static_cast<fp_t>(chains.size());
    for (const auto& series : chains) {
        const fp_t n = static_cast<fp_t>(series.size());
        fp_t chain_mean = 0.0;
        for (fp_t v : series) {
            chain_mean += v / n;
        }
        fp_t chain_var = 0.0;
        for (fp_t v : series) {
            chain_var += (v - chain_mean) * (v - chain_mean) / (n - 1.0);
        }
        mean += chain_mean / n_chains;
        var_of_mean += chain_var / effective_sample_size(series) / (n_chains * n_chains);
    }
    return {mean, std::sqrt(var_of_mean)};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// What one run draws, evaluates and writes

TEST(NutsRun, NullRecordRunsOnDefaultsAndMatchesADefaultRecord) {
    target_t target = standard_normal(2);
    const ColVec_t x0 = vec({0.5, -0.5});
    Mat_t draws_null;
    EXPECT_TRUE(mcmc::internal::nuts_impl(x0, target.kernel(), draws_null, nullptr, nullptr));

    algo_settings_t defaults;
    const Mat_t draws_default = run(target, x0, defaults);
    ASSERT_EQ(draws_null.rows(), 1000) << "1000 kept draws by default";
    EXPECT_EQ(draws_null, draws_default) << "a null record is a default record (engine seeded 5489)";
}

TEST(NutsRun, IterationsReplayFromTheTreeBuilderInTheirDrawOrder) {
    // The run composed by hand from the search and the subtree builder, drawing in the
    // documented order: search momentum; per iteration momentum, slice, and per doubling
    // direction, subtree, acceptance. Catches what statistics cannot see: which energies
    // the later subtrees are measured against, the direction convention, the biased
    // acceptance n'/n, the adaptation formulas and the post-adaptation step size.
    Mat_t cov(2, 2);
    cov << 1.0, 0.6, 0.6, 2.0;
    target_t target = gaussian_target(vec({0.5, -0.5}), cov);
    Mat_t precond(2, 2);
    precond << 2.0, 0.3, 0.3, 1.0;
    const ColVec_t x0 = vec({1.0, 1.0});
    const size_t n_burnin = 2;
    const size_t n_keep = 6;
    const size_t n_adapt = 4;
    algo_settings_t settings = record(77, n_burnin, n_keep, n_adapt);
    settings.nuts_settings.precond_mat = precond;
    const algo_settings_t before = settings;

    const Mat_t draws = run(target, x0, settings);

    namespace mi = mcmc::internal;
    const mcmc::nuts_settings_t& ns = before.nuts_settings;
    const Mat_t inv_precond = precond.inverse();
    const Mat_t sqrt_precond = precond.llt().matrixL();
    target_t replay_target = gaussian_target(vec({0.5, -0.5}), cov);
    mi::nuts_integrator_t integrator(replay_target.kernel(), mi::box_t(before, x0), inv_precond);
    rand_engine_t engine = before.rand_engine;
    auto potential = [&](const ColVec_t& x) { return -replay_target.log_density(x); };
    auto kinetic = [&](const ColVec_t& r) { return r.dot(inv_precond * r) / 2.0; };
    auto momentum = [&]() {
        ColVec_t z(2);
        stats::internal::rnorm_vec_inplace(2, engine, z);
        return ColVec_t(sqrt_precond * z);
    };

    fp_t log_step = std::log(ns.step_size);
    fp_t step = mi::nuts_find_initial_step_size(x0, momentum(), inv_precond, integrator.box_log_kernel_fn,
                                                integrator.leap_frog_fn, nullptr, ns.step_size);
    const fp_t mu = std::log(10.0 * step);
    fp_t h = 0.0;
    fp_t log_step_bar = 0.0;
    ColVec_t theta = x0;
    fp_t U = potential(x0);
    size_t n_moves = 0;
    for (size_t m = 1; m <= n_burnin + n_keep; ++m) {
        const ColVec_t r0 = momentum();
        const fp_t K = kinetic(r0);
        const fp_t log_u = std::log(stats::runif(engine)) - U - K;
        ColVec_t draw_neg = theta, draw_pos = theta, mntm_neg = r0, mntm_pos = r0;
        ColVec_t candidate, other_draw, other_mntm;
        size_t n = 1, s = 1, depth = 0, n_p = 0, s_p = 0, n_alpha = 0;
        fp_t alpha = 0.0;
        fp_t U_next = U;
        bool moved = false;
        while (s == 1 && depth < ns.max_tree_depth) {
            const bool backward = stats::runif(engine) <= 0.5;
            if (backward) {
                const ColVec_t start_draw = draw_neg, start_mntm = mntm_neg;
                mi::nuts_build_tree(-1, step, log_u, U, K, start_draw, start_mntm, inv_precond,
                                    integrator.box_log_kernel_fn, integrator.leap_frog_fn, depth, candidate,
                                    other_draw, draw_neg, other_mntm, mntm_neg, n_p, s_p, alpha, n_alpha, engine,
                                    nullptr);
            } else {
                const ColVec_t start_draw = draw_pos, start_mntm = mntm_pos;
                mi::nuts_build_tree(1, step, log_u, U, K, start_draw, start_mntm, inv_precond,
                                    integrator.box_log_kernel_fn, integrator.leap_frog_fn, depth, candidate, draw_pos,
                                    other_draw, mntm_pos, other_mntm, n_p, s_p, alpha, n_alpha, engine, nullptr);
            }
            if (s_p == 1 && static_cast<fp_t>(n_p) / static_cast<fp_t>(n) > stats::runif(engine)) {
                theta = candidate;
                U_next = potential(candidate);
                moved = true;
            }
            n += n_p;
            ++depth;
            const ColVec_t d = draw_pos - draw_neg;
            s = (s_p == 1 && d.dot(mntm_neg) >= 0.0 && d.dot(mntm_pos) >= 0.0) ? 1 : 0;
        }
        U = U_next;
        const fp_t mf = static_cast<fp_t>(m);
        if (m <= n_adapt) {
            h = (1.0 / (mf + ns.t0_val)) * (ns.target_accept_rate - alpha / static_cast<fp_t>(n_alpha) - h) + h;
            log_step = mu - std::sqrt(mf) * h / ns.gamma_val;
            step = std::exp(log_step);
            log_step_bar = log_step_bar + std::pow(mf, -ns.kappa_val) * (log_step - log_step_bar);
        } else {
            step = std::exp(log_step_bar);
        }
        ASSERT_LE(step, 1e10) << "this replay has no guard";
        if (m > n_burnin) {
            const Eigen::Index row = static_cast<Eigen::Index>(m - n_burnin - 1);
            EXPECT_EQ(ColVec_t(draws.row(row).transpose()), theta) << "iteration " << m;
            n_moves += moved ? 1 : 0;
        }
    }
    EXPECT_EQ(settings.nuts_settings.step_size, step);
    EXPECT_EQ(settings.nuts_settings.n_accept_draws, n_moves);
    EXPECT_EQ(engine_text(settings.rand_engine), engine_text(engine));
}

TEST(NutsRun, DepthOneMakesOneLeapfrogStepPerIterationFromTheCurrentState) {
    target_t target = standard_normal(2);
    const ColVec_t x0 = vec({1.0, -0.5});
    algo_settings_t settings = record(5, 0, 200, 50);
    settings.nuts_settings.max_tree_depth = 1;
    const Mat_t draws = run(target, x0, settings);

    // The gradient calls come in pairs (start and end of a leapfrog step). The search's
    // trials all start at x0; then each iteration makes exactly one step from the
    // chain's current state and either stays or moves to the step's end.
    const size_t n_total = 200;
    ASSERT_EQ(target.grad_points.size() % 2, 0u);
    const size_t n_steps = target.grad_points.size() / 2;
    ASSERT_GT(n_steps, n_total) << "at least one search trial before the iterations";
    const size_t n_trials = n_steps - n_total;
    for (size_t k = 0; k < n_trials; ++k) {
        EXPECT_EQ(target.grad_points[2 * k], x0) << "search trial " << k << " restarts from x0";
    }
    size_t n_moves = 0;
    for (size_t k = 0; k < n_total; ++k) {
        const ColVec_t& step_start = target.grad_points[2 * (n_trials + k)];
        const ColVec_t& step_end = target.grad_points[2 * (n_trials + k) + 1];
        const ColVec_t current = k == 0 ? x0 : ColVec_t(draws.row(static_cast<Eigen::Index>(k - 1)).transpose());
        const ColVec_t row = draws.row(static_cast<Eigen::Index>(k)).transpose();
        ASSERT_EQ(step_start, current) << "iteration " << k << " steps from the current state";
        ASSERT_TRUE(row == current || row == step_end) << "iteration " << k << " stays or takes the step's end";
        n_moves += (row == step_end && row != current) ? 1 : 0;
    }
    EXPECT_EQ(settings.nuts_settings.n_accept_draws, n_moves);
    EXPECT_GT(n_moves, 0u) << "a standard normal accepts some steps";
    EXPECT_LT(n_moves, n_total) << "and rejects some at the adapted step size";
}

TEST(NutsRun, FirstSubtreeThatDivergesKeepsThePositionAndDrawsNoAcceptanceNumber) {
    // Finite only at the origin: every leapfrog step leaves it, so the first subtree of
    // every iteration diverges.
    target_t target{[](const ColVec_t& x) { return x.isZero(0.0) ? 0.0 : std::nan(""); },
                    [](const ColVec_t& x) -> ColVec_t { return ColVec_t::Zero(x.size()); }};
    const size_t n_vals = 3;
    const size_t n_burnin = 2;
    const size_t n_keep = 5;
    algo_settings_t settings = record(17, n_burnin, n_keep, 3);
    settings.nuts_settings.n_accept_draws = 42;
    rand_engine_t replay = settings.rand_engine;

    const Mat_t draws = run(target, ColVec_t::Zero(n_vals), settings);

    EXPECT_TRUE(draws.isZero(0.0)) << "every kept row repeats the start";
    EXPECT_EQ(settings.nuts_settings.n_accept_draws, 0u) << "overwritten, not accumulated";
    // Search: n normals. Each iteration: n normals, the slice and the direction uniform,
    // and no acceptance uniform after a stopped subtree.
    for (size_t i = 0; i < n_vals; ++i) {
        stats::rnorm(0.0, 1.0, replay);
    }
    for (size_t k = 0; k < n_burnin + n_keep; ++k) {
        for (size_t i = 0; i < n_vals; ++i) {
            stats::rnorm(0.0, 1.0, replay);
        }
        stats::runif(replay);
        stats::runif(replay);
    }
    EXPECT_EQ(engine_text(settings.rand_engine), engine_text(replay));
    // Every search ratio is 0, so it halves up to its limit; then one step per iteration.
    const size_t n_search_steps = mcmc::internal::nuts_max_step_size_search_steps + 1;
    EXPECT_EQ(target.grad_points.size(), 2 * (n_search_steps + n_burnin + n_keep));
}

TEST(NutsRun, EngineAdvancesInTheRecordAndEqualRecordsAgree) {
    target_t target = standard_normal(2);
    const ColVec_t x0 = vec({0.2, 0.1});
    algo_settings_t first = record(3, 20, 50, 20);
    algo_settings_t twin = record(3, 20, 50, 20);

    const Mat_t draws_first = run(target, x0, first);
    const Mat_t draws_twin = run(target, x0, twin);
    EXPECT_EQ(draws_first, draws_twin) << "equal records give equal runs";
    EXPECT_EQ(engine_text(first.rand_engine), engine_text(twin.rand_engine));
    EXPECT_EQ(first.nuts_settings.step_size, twin.nuts_settings.step_size);
    EXPECT_NE(engine_text(first.rand_engine), engine_text(record(3, 0, 0, 0).rand_engine))
        << "the run draws from the caller's engine";

    const Mat_t draws_again = run(target, x0, first);
    EXPECT_NE(draws_again, draws_first) << "a second run continues the engine's stream";
}

TEST(NutsRun, WithoutAdaptationTheRecordKeepsItsStepSize) {
    target_t target = standard_normal(2);
    algo_settings_t settings = record(8, 10, 30, 0);
    settings.nuts_settings.step_size = 0.3;
    run(target, vec({0.0, 1.0}), settings);
    EXPECT_DOUBLE_EQ(settings.nuts_settings.step_size, 0.3) << "n_adapt = 0: later iterations use the given step size";
}

TEST(NutsRun, AdaptationBeyondTheRunAdaptsEveryIteration) {
    target_t target = standard_normal(2);
    const ColVec_t x0 = vec({0.3, -0.3});
    const size_t n_total = 60;
    auto final_step_size = [&](size_t n_adapt, Mat_t* draws) {
        algo_settings_t settings = record(21, 20, 40, n_adapt);
        *draws = run(target, x0, settings);
        return settings.nuts_settings.step_size;
    };
    Mat_t draws_exact;
    Mat_t draws_beyond;
    Mat_t draws_short;
    const fp_t step_exact = final_step_size(n_total, &draws_exact);
    const fp_t step_beyond = final_step_size(n_total + 1000, &draws_beyond);
    const fp_t step_short = final_step_size(n_total - 1, &draws_short);

    EXPECT_EQ(draws_beyond, draws_exact) << "n_adapt counts from the first burn-in iteration, capped at the run";
    EXPECT_EQ(step_beyond, step_exact);
    EXPECT_NE(step_short, step_exact) << "the last iteration is the first after adaptation: averaged step size";
}

TEST(NutsRun, DepthZeroNeverMovesAndLeavesTheStepSizeUsable) {
    target_t target = standard_normal(2);
    const ColVec_t x0 = vec({0.4, 0.4});
    algo_settings_t settings = record(2, 5, 10, 8);
    settings.nuts_settings.max_tree_depth = 0;
    settings.nuts_settings.step_size = 0.7;
    const size_t n_search_calls_bound = 2 * (mcmc::internal::nuts_max_step_size_search_steps + 1);

    const Mat_t draws = run(target, x0, settings);

    for (Eigen::Index k = 0; k < draws.rows(); ++k) {
        EXPECT_EQ(ColVec_t(draws.row(k).transpose()), x0) << "row " << k;
    }
    EXPECT_EQ(settings.nuts_settings.n_accept_draws, 0u);
    EXPECT_DOUBLE_EQ(settings.nuts_settings.step_size, 0.7) << "0/0 statistics skip every adaptation update";
    EXPECT_LE(target.grad_points.size(), n_search_calls_bound) << "only the search integrates";
}

struct guard_case_t {
    std::string name;
    fp_t start_step_size;
    size_t n_adapt;
    fp_t final_step_size;
};

class NutsGuard : public ::testing::TestWithParam<guard_case_t> {};

TEST_P(NutsGuard, StepSizeAboveTenToTheTenRestartsAtOne) {
    // A flat target: the search doubles to its limit and every adaptation step grows.
    const guard_case_t& c = GetParam();
    target_t target = flat_target();
    algo_settings_t settings = record(4, 2, 3, c.n_adapt);
    settings.nuts_settings.step_size = c.start_step_size;
    settings.nuts_settings.max_tree_depth = 3;

    const Mat_t draws = run(target, vec({0.0, 0.0}), settings);

    EXPECT_TRUE(draws.allFinite());
    EXPECT_NEAR(settings.nuts_settings.step_size, c.final_step_size, 1e-12 * c.final_step_size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NutsGuard,
    ::testing::Values(
        // no adaptation: later iterations fall back to the start, which is above the guard
        guard_case_t{"FallbackAboveGuard", 1e11, 0, 1.0},
        // just below the guard nothing is reset
        guard_case_t{"FallbackBelowGuard", 1e9, 0, 1e9},
        // adaptation overshoots from the huge search result and is reset each time
        guard_case_t{"AdaptationOvershoots", 1.0, 3, 1.0}),
    [](const auto& info) { return info.param.name; });

TEST(NutsRun, FlatTargetRunFinishes) {
    // Without a limit the initial search would double forever; every tree then reaches
    // the default depth limit of 10.
    target_t target = flat_target();
    algo_settings_t settings = record(6, 10, 10, 10);
    const Mat_t draws = run(target, vec({0.0, 0.0, 0.0}), settings);
    EXPECT_TRUE(draws.allFinite());
    EXPECT_LE(settings.nuts_settings.step_size, mcmc::internal::nuts_max_step_size);
}

TEST(NutsRun, ExceptionFromTheTargetKeepsTheAcceptCountButNotTheEngine) {
    target_t target = standard_normal(2);
    size_t n_calls = 0;
    mcmc::gradient_log_kernel_t kernel = [&](const ColVec_t& x, ColVec_t* grad_out, void* data) {
        if (++n_calls == 200) {
            throw std::runtime_error("target failed");
        }
        return target.kernel()(x, grad_out, data);
    };
    algo_settings_t settings = record(9, 100, 100, 100);
    settings.nuts_settings.n_accept_draws = 42;
    const std::string engine_before = engine_text(settings.rand_engine);
    Mat_t draws;
    EXPECT_THROW(mcmc::nuts(vec({0.1, 0.2}), kernel, draws, nullptr, settings), std::runtime_error);
    EXPECT_EQ(settings.nuts_settings.n_accept_draws, 42u);
    EXPECT_NE(engine_text(settings.rand_engine), engine_before) << "draws made before the exception stay made";
}

TEST(NutsRun, PreconditionerOfWrongShapeIsRefusedWithItsName) {
    target_t target = standard_normal(2);
    algo_settings_t settings = record(1, 1, 1, 1);
    settings.nuts_settings.precond_mat = Mat_t::Identity(1, 4);
    try {
        run(target, vec({0.0, 0.0}), settings);
        FAIL() << "a 1 x 4 preconditioner for a 2-vector must be refused";
    } catch (const std::invalid_argument& err) {
        EXPECT_NE(std::string(err.what()).find("nuts_settings.precond_mat"), std::string::npos) << err.what();
    }
}

// ---------------------------------------------------------------------------------------
// Bounded runs

TEST(NutsBounded, InfiniteBoundsGiveTheUnboundedRun) {
    target_t target = gaussian_target(vec({0.5, -0.5}), Mat_t::Identity(2, 2));
    const ColVec_t x0 = vec({0.2, 0.3});
    algo_settings_t unbounded = record(12, 20, 40, 20);
    algo_settings_t bounded = unbounded;
    bounded.vals_bound = true;
    bounded.lower_bounds = vec({-inf, std::nan("")});
    bounded.upper_bounds = vec({inf, inf});

    const Mat_t draws_unbounded = run(target, x0, unbounded);
    const Mat_t draws_bounded = run(target, x0, bounded);
    EXPECT_EQ(draws_bounded, draws_unbounded);
    EXPECT_EQ(bounded.nuts_settings.step_size, unbounded.nuts_settings.step_size);
}

TEST(NutsBounded, RunIsTheUnboundedRunOfTheWrappedTargetMappedBack) {
    // x0 > 0 (lower bound), 0 < x1 < 1 (both), x2 < 2 (upper bound).
    const ColVec_t lower = vec({0.0, 0.0, -inf});
    const ColVec_t upper = vec({inf, 1.0, 2.0});
    target_t target{[](const ColVec_t& x) {
                        return -x(0) + std::log(x(1)) + std::log(1.0 - x(1)) - 0.5 * (x(2) - 1.0) * (x(2) - 1.0);
                    },
                    [](const ColVec_t& x) -> ColVec_t {
                        return vec({-1.0, 1.0 / x(1) - 1.0 / (1.0 - x(1)), -(x(2) - 1.0)});
                    }};
    const ColVec_t x0 = vec({1.5, 0.3, 0.5});
    algo_settings_t bounded = record(41, 5, 10, 5);
    bounded.vals_bound = true;
    bounded.lower_bounds = lower;
    bounded.upper_bounds = upper;
    algo_settings_t unbounded = record(41, 5, 10, 5);

    // The same chain written by hand in unconstrained coordinates: the log density at the
    // mapped-back point plus the log Jacobian, and the user's gradient rescaled by the
    // bounded momentum update's matrix.
    const mcmc::ColVecInt_t bounds_type = mcmc::determine_bounds_type(true, 3, lower, upper);
    target_t unconstrained{
        [&](const ColVec_t& y) {
            return target.log_density(mcmc::inv_transform(y, bounds_type, lower, upper)) +
                   mcmc::log_jacobian(y, bounds_type, lower, upper);
        },
        [&](const ColVec_t& y) -> ColVec_t {
            return mcmc::inv_jacobian_adjust(y, bounds_type, lower, upper) *
                   target.gradient(mcmc::inv_transform(y, bounds_type, lower, upper));
        }};

    const Mat_t draws_bounded = run(target, x0, bounded);
    const Mat_t draws_unconstrained = run(unconstrained, mcmc::transform(x0, bounds_type, lower, upper), unbounded);

    ASSERT_EQ(draws_bounded.rows(), 10);
    for (Eigen::Index k = 0; k < draws_bounded.rows(); ++k) {
        const mcmc::RowVec_t expected =
            mcmc::inv_transform(mcmc::RowVec_t(draws_unconstrained.row(k)), bounds_type, lower, upper);
        // (eps * J) * g and eps * (J * g) round differently: near, not equal.
        EXPECT_TRUE(draws_bounded.row(k).isApprox(expected, 1e-9)) << "row " << k << ": " << draws_bounded.row(k)
                                                                    << " vs " << expected;
    }
    EXPECT_GT(draws_bounded.col(0).minCoeff(), 0.0);
    EXPECT_LT(draws_bounded.col(2).maxCoeff(), 2.0);
    EXPECT_EQ(bounded.nuts_settings.n_accept_draws, unbounded.nuts_settings.n_accept_draws);
    EXPECT_NEAR(bounded.nuts_settings.step_size, unbounded.nuts_settings.step_size,
                1e-9 * unbounded.nuts_settings.step_size);
}

// ---------------------------------------------------------------------------------------
// Statistical behaviour

TEST(NutsStatistics, DualAveragingHoldsTheAcceptanceStatisticAtTheTarget) {
    // With max_tree_depth = 1 the chain moves exactly when its single leapfrog state lies
    // in the slice, which has probability alpha_i, the iteration's acceptance statistic.
    // Dual averaging keeps the mean of alpha_i over its window at target_accept up to its
    // residual (N + t0)/N * h_N, where h_N = gamma * (mu - log eps_N) / sqrt(N) follows
    // from the final step size eps_N and mu = log(10 eps_0). The observed rate differs
    // from the mean alpha_i by a martingale average whose standard deviation is at most
    // 1 / (2 sqrt(N)) per chain.
    const fp_t target_accept = 0.651;
    const size_t n_iter = 20000;
    const Eigen::Index n_vals = 5;
    const ColVec_t x0 = ColVec_t::Zero(n_vals);
    const std::vector<uint64_t> seeds = {11, 12, 13, 14, 15, 16, 17, 18};
    target_t target = standard_normal(n_vals);

    fp_t rate_mean = 0.0;
    fp_t residual_mean = 0.0;
    for (uint64_t seed : seeds) {
        algo_settings_t settings = record(seed, 0, n_iter, n_iter);
        settings.nuts_settings.max_tree_depth = 1;
        settings.nuts_settings.target_accept_rate = target_accept;

        // The run's first step size: its search from the first n normals of the engine.
        rand_engine_t replay = settings.rand_engine;
        ColVec_t search_mntm(n_vals);
        stats::internal::rnorm_vec_inplace(static_cast<size_t>(n_vals), replay, search_mntm);
        mcmc::internal::nuts_integrator_t integrator(target.kernel(), mcmc::internal::box_t(settings, x0),
                                                     Mat_t::Identity(n_vals, n_vals));
        const fp_t step_size_0 = mcmc::internal::nuts_find_initial_step_size(
            x0, search_mntm, Mat_t::Identity(n_vals, n_vals), integrator.box_log_kernel_fn,
            integrator.leap_frog_fn, nullptr, settings.nuts_settings.step_size);

        run(target, x0, settings);

        const fp_t n = static_cast<fp_t>(n_iter);
        const fp_t h_final = settings.nuts_settings.gamma_val *
                             (std::log(10.0 * step_size_0) - std::log(settings.nuts_settings.step_size)) / std::sqrt(n);
        residual_mean += (n + settings.nuts_settings.t0_val) / n * h_final / static_cast<fp_t>(seeds.size());
        rate_mean += static_cast<fp_t>(settings.nuts_settings.n_accept_draws) / n / static_cast<fp_t>(seeds.size());
    }
    const fp_t std_error = 1.0 / (2.0 * std::sqrt(static_cast<fp_t>(n_iter * seeds.size())));
    EXPECT_NEAR(rate_mean, target_accept - residual_mean, 4.0 * std_error)
        << "mean acceptance over the window is target_accept minus the residual " << residual_mean;
    std::cout << "acceptance rate " << rate_mean << ", dual-averaging residual " << residual_mean << "\n";
}

class NutsRecovery : public ::testing::TestWithParam<bool> {};

TEST_P(NutsRecovery, MeanAndCovarianceOfACorrelatedGaussian) {
    const bool preconditioned = GetParam();
    const ColVec_t mean = vec({1.0, -1.0});
    Mat_t cov(2, 2);
    cov << 2.0, 1.2, 1.2, 1.0;  // correlation 0.85
    target_t target = gaussian_target(mean, cov);

    // Statistics per chain: the two coordinates and the three centred products (with the
    // true mean), whose expectations are the mean and the covariance entries.
    std::vector<std::vector<std::vector<fp_t>>> stats(5);
    for (uint64_t seed : {101, 102, 103, 104}) {
        algo_settings_t settings = record(seed, 1000, 4000, 1000);
        if (preconditioned) {
            settings.nuts_settings.precond_mat = cov.inverse();  // mass matrix = precision
        }
        const Mat_t draws = run(target, vec({0.0, 0.0}), settings);
        std::vector<std::vector<fp_t>> chain(5);
        for (Eigen::Index k = 0; k < draws.rows(); ++k) {
            const fp_t d0 = draws(k, 0) - mean(0);
            const fp_t d1 = draws(k, 1) - mean(1);
            chain[0].push_back(draws(k, 0));
            chain[1].push_back(draws(k, 1));
            chain[2].push_back(d0 * d0);
            chain[3].push_back(d1 * d1);
            chain[4].push_back(d0 * d1);
        }
        for (size_t s = 0; s < 5; ++s) {
            stats[s].push_back(chain[s]);
        }
    }
    const fp_t expected[5] = {mean(0), mean(1), cov(0, 0), cov(1, 1), cov(0, 1)};
    const char* names[5] = {"mean 0", "mean 1", "cov 00", "cov 11", "cov 01"};
    for (size_t s = 0; s < 5; ++s) {
        // Four standard errors from the ESS of each chain: five checks together fail by
        // chance with probability about 3e-4.
        const estimate_t est = ess_pooled_estimate(stats[s]);
        EXPECT_NEAR(est.value, expected[s], 4.0 * est.std_error) << names[s] << ", standard error " << est.std_error;
    }
}

INSTANTIATE_TEST_SUITE_P(Preconditioning, NutsRecovery, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Precision" : "Identity"; });
