// Bounded runs of the samplers: the chain moves in unconstrained coordinates, the target
// only ever sees points of its box, and the kept draws come back constrained.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcmc/mcmc.hpp"
#include "test_support.hpp"

using mcmc::algo_settings_t;
using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;
using mcmc::neginf;
using mcmc::posinf;
using test_support::first_draws;
using test_support::first_draws_t;
using test_support::integrated_autocorr_time;

namespace {

const fp_t nan_val = std::numeric_limits<fp_t>::quiet_NaN();

enum class sampler_kind { rwmh, mala, mala_dense, hmc, nuts };

std::string sampler_name(sampler_kind kind) {
    switch (kind) {
        case sampler_kind::rwmh:
            return "rwmh";
        case sampler_kind::mala:
            return "mala";
        case sampler_kind::mala_dense:
            return "mala_dense";
        case sampler_kind::hmc:
            return "hmc";
        default:
            return "nuts";
    }
}

// Product target on the box (0, 1) x (0, inf): Beta(2, 5) and a standard normal cut at
// 0 (a half-normal). The normal part is written for the whole line on purpose: only
// the bounds keep its draws positive. It counts calls and points off the box. The
// two-sided inverse transform rounds far tails onto the bounds, up to eps beyond them
// (exp(y) underflowing gives L - eps), so only points more than eps outside count; a
// NaN point, which a diverging trajectory can reach, is not counted (it is rejected).
struct beta_halfnormal_t {
    std::size_t n_calls = 0;
    std::size_t n_grad_calls = 0;
    std::size_t n_outside = 0;

    static constexpr fp_t beta_mean = 2.0 / 7.0;
    static fp_t halfnormal_mean() { return std::sqrt(2.0 / std::acos(-1.0)); }

    static ColVec_t lower() { return (ColVec_t(2) << 0.0, 0.0).finished(); }
    static ColVec_t upper() { return (ColVec_t(2) << 1.0, posinf).finished(); }

    fp_t operator()(const ColVec_t& x, ColVec_t* grad_out) {
        ++n_calls;
        if (x(0) < -mcmc::eps_dbl || x(0) > 1.0 + mcmc::eps_dbl || x(1) <= 0.0) {
            ++n_outside;
        }
        if (grad_out) {
            ++n_grad_calls;
            (*grad_out)(0) = 1.0 / x(0) - 4.0 / (1.0 - x(0));
            (*grad_out)(1) = -x(1);
        }
        return std::log(x(0)) + 4.0 * std::log(1.0 - x(0)) - 0.5 * x(1) * x(1);
    }
};

// The user data pointer carries the target object through the sampler.
fp_t beta_halfnormal_kernel(const ColVec_t& x, ColVec_t* grad_out, void* target_data) {
    return (*static_cast<beta_halfnormal_t*>(target_data))(x, grad_out);
}

fp_t beta_halfnormal_value(const ColVec_t& x, void* target_data) {
    return (*static_cast<beta_halfnormal_t*>(target_data))(x, nullptr);
}

// A correlated normal on the whole plane, for runs whose bounds are all absent.
fp_t correlated_normal_kernel(const ColVec_t& x, ColVec_t* grad_out, void*) {
    const fp_t rho = 0.6;
    const fp_t scale = 1.0 / (1.0 - rho * rho);
    if (grad_out) {
        (*grad_out)(0) = -scale * (x(0) - rho * x(1));
        (*grad_out)(1) = -scale * (x(1) - rho * x(0));
    }
    return -0.5 * scale * (x(0) * x(0) - 2.0 * rho * x(0) * x(1) + x(1) * x(1));
}

fp_t correlated_normal_value(const ColVec_t& x, void* data) { return correlated_normal_kernel(x, nullptr, data); }

// Tuning per sampler for the two-dimensional targets above, in unconstrained units.
void tune(sampler_kind kind, algo_settings_t& settings, std::size_t n_burnin, std::size_t n_keep) {
    settings.rwmh_settings.n_burnin_draws = n_burnin;
    settings.rwmh_settings.n_keep_draws = n_keep;
    settings.rwmh_settings.par_scale = 1.5;
    settings.mala_settings.n_burnin_draws = n_burnin;
    settings.mala_settings.n_keep_draws = n_keep;
    settings.mala_settings.step_size = 0.5;
    if (kind == sampler_kind::mala_dense) {
        settings.mala_settings.precond_mat = (Mat_t(2, 2) << 1.0, 0.4, 0.4, 0.8).finished();
    }
    settings.hmc_settings.n_burnin_draws = n_burnin;
    settings.hmc_settings.n_keep_draws = n_keep;
    settings.hmc_settings.step_size = 0.3;
    settings.hmc_settings.n_leap_steps = 4;
    settings.nuts_settings.n_burnin_draws = n_burnin;
    settings.nuts_settings.n_keep_draws = n_keep;
    settings.nuts_settings.n_adapt_draws = n_burnin;
}

std::size_t n_accept_of(sampler_kind kind, const algo_settings_t& settings) {
    switch (kind) {
        case sampler_kind::rwmh:
            return settings.rwmh_settings.n_accept_draws;
        case sampler_kind::mala:
        case sampler_kind::mala_dense:
            return settings.mala_settings.n_accept_draws;
        case sampler_kind::hmc:
            return settings.hmc_settings.n_accept_draws;
        default:
            return settings.nuts_settings.n_accept_draws;
    }
}

using gradient_kernel_fn = fp_t (*)(const ColVec_t&, ColVec_t*, void*);
using value_kernel_fn = fp_t (*)(const ColVec_t&, void*);

bool run(sampler_kind kind, const ColVec_t& x0, gradient_kernel_fn kernel, value_kernel_fn value_kernel,
         void* target_data, Mat_t& draws_out, algo_settings_t& settings) {
    switch (kind) {
        case sampler_kind::rwmh:
            return mcmc::rwmh(x0, value_kernel, draws_out, target_data, settings);
        case sampler_kind::mala:
        case sampler_kind::mala_dense:
            return mcmc::mala(x0, kernel, draws_out, target_data, settings);
        case sampler_kind::hmc:
            return mcmc::hmc(x0, kernel, draws_out, target_data, settings);
        default:
            return mcmc::nuts(x0, kernel, draws_out, target_data, settings);
    }
}

struct mean_estimate {
    fp_t mean;
    fp_t mcse;  // Monte Carlo standard error of the pooled mean
    fp_t ess;   // effective sample size summed over the chains
};

// Pools one coordinate of several chains: the mean of all draws, and its standard
// error sd / sqrt(sum of the chains' effective sample sizes).
mean_estimate pooled_mean(const std::vector<Mat_t>& chains, Eigen::Index coord) {
    std::vector<fp_t> all;
    fp_t ess = 0.0;
    for (const Mat_t& draws : chains) {
        std::vector<fp_t> chain(draws.col(coord).data(), draws.col(coord).data() + draws.rows());
        ess += static_cast<fp_t>(chain.size()) / integrated_autocorr_time(chain);
        all.insert(all.end(), chain.begin(), chain.end());
    }
    const fp_t n = static_cast<fp_t>(all.size());
    const fp_t mean = std::accumulate(all.begin(), all.end(), 0.0) / n;
    fp_t sq = 0.0;
    for (fp_t v : all) {
        sq += (v - mean) * (v - mean);
    }
    const fp_t sd = std::sqrt(sq / (n - 1.0));
    return {mean, sd / std::sqrt(ess), ess};
}

algo_settings_t bounded_settings(unsigned long seed) {
    algo_settings_t settings;
    settings.rand_engine.seed(seed);
    settings.vals_bound = true;
    settings.lower_bounds = beta_halfnormal_t::lower();
    settings.upper_bounds = beta_halfnormal_t::upper();
    return settings;
}

const ColVec_t start_in_box = (ColVec_t(2) << 0.5, 1.0).finished();

class BoundedRun : public ::testing::TestWithParam<sampler_kind> {};

}  // namespace

// ---------------------------------------------------------------- all bounds absent

// With every bound infinite or NaN the transforms are the identity, so a bounded run
// must reproduce the unbounded run draw for draw.
TEST_P(BoundedRun, AllBoundsAbsentGivesTheUnboundedDrawsExactly) {
    const sampler_kind kind = GetParam();
    const ColVec_t x0 = (ColVec_t(2) << 0.3, -0.7).finished();

    algo_settings_t unbounded;
    unbounded.rand_engine.seed(7);
    tune(kind, unbounded, 50, 200);
    algo_settings_t bounded = unbounded;
    bounded.vals_bound = true;
    bounded.lower_bounds = (ColVec_t(2) << neginf, nan_val).finished();
    bounded.upper_bounds = (ColVec_t(2) << posinf, nan_val).finished();

    Mat_t draws_unbounded;
    Mat_t draws_bounded;
    run(kind, x0, correlated_normal_kernel, correlated_normal_value, nullptr, draws_unbounded, unbounded);
    run(kind, x0, correlated_normal_kernel, correlated_normal_value, nullptr, draws_bounded, bounded);

    ASSERT_EQ(draws_bounded.rows(), 200);
    EXPECT_TRUE(draws_bounded == draws_unbounded) << "first rows:\n"
                                                  << draws_bounded.topRows(3) << "\nvs\n"
                                                  << draws_unbounded.topRows(3);
    EXPECT_EQ(n_accept_of(kind, bounded), n_accept_of(kind, unbounded));
    EXPECT_EQ(bounded.nuts_settings.step_size, unbounded.nuts_settings.step_size)
        << "a NUTS run writes back the same adapted step size";
    EXPECT_EQ(bounded.rand_engine, unbounded.rand_engine) << "both runs made the same draws";
}

// ---------------------------------------------------------------- draws in the box

TEST_P(BoundedRun, TargetSeesOnlyBoxPointsAndDrawsStayInside) {
    const sampler_kind kind = GetParam();
    algo_settings_t settings = bounded_settings(11);
    tune(kind, settings, 200, 2000);
    beta_halfnormal_t target;
    Mat_t draws;
    ASSERT_TRUE(run(kind, start_in_box, beta_halfnormal_kernel, beta_halfnormal_value, &target, draws, settings));

    EXPECT_EQ(target.n_outside, 0u) << "the target was evaluated off the box (0, 1) x (0, inf)";
    ASSERT_EQ(draws.rows(), 2000);
    EXPECT_GT(draws.col(0).minCoeff(), 0.0);
    EXPECT_LT(draws.col(0).maxCoeff(), 1.0);
    EXPECT_GT(draws.col(1).minCoeff(), 0.0) << "the half-normal coordinate left (0, inf)";
    if (kind == sampler_kind::rwmh) {
        EXPECT_EQ(target.n_grad_calls, 0u) << "RWMH never asks for a gradient";
    } else {
        EXPECT_GT(target.n_grad_calls, 0u) << "the bounded gradient path was not used";
    }
}

// A bound itself is inside the box. The two-sided coordinate starts on its upper bound,
// where the Beta density is 0: the code-4 inverse of a y near 36 rounds to U itself, so
// the target is seen at U; the run still completes with finite draws in the closed box.
TEST_P(BoundedRun, StartOnTheBoundIsAccepted) {
    const sampler_kind kind = GetParam();
    algo_settings_t settings = bounded_settings(12);
    tune(kind, settings, 0, 50);
    beta_halfnormal_t target;
    Mat_t draws;
    const ColVec_t on_bound = (ColVec_t(2) << 1.0, 0.0).finished();
    ASSERT_TRUE(run(kind, on_bound, beta_halfnormal_kernel, beta_halfnormal_value, &target, draws, settings));
    ASSERT_EQ(draws.rows(), 50);
    EXPECT_TRUE(draws.allFinite()) << draws.topRows(3);
    EXPECT_GE(draws.col(0).minCoeff(), 0.0);
    EXPECT_LE(draws.col(0).maxCoeff(), 1.0);
    EXPECT_GT(draws.col(1).minCoeff(), 0.0) << "a one-sided coordinate stays above its bound by at least eps";
}

// ---------------------------------------------------------------- refusals

TEST_P(BoundedRun, RefusesUnusableBoundsBeforeAnythingElse) {
    const sampler_kind kind = GetParam();
    struct bad_box {
        const char* name;
        ColVec_t start;
        ColVec_t lower;
        ColVec_t upper;
    };
    const std::vector<bad_box> cases = {
        {"start below L", (ColVec_t(2) << -0.1, 1.0).finished(), beta_halfnormal_t::lower(),
         beta_halfnormal_t::upper()},
        {"start above U", (ColVec_t(2) << 0.5, 1.0).finished(), beta_halfnormal_t::lower(),
         (ColVec_t(2) << 0.4, posinf).finished()},
        {"L > U", start_in_box, (ColVec_t(2) << 0.0, 3.0).finished(), (ColVec_t(2) << 1.0, 2.0).finished()},
        {"short bounds", start_in_box, (ColVec_t(1) << 0.0).finished(), beta_halfnormal_t::upper()},
    };
    for (const bad_box& c : cases) {
        algo_settings_t settings = bounded_settings(13);
        tune(kind, settings, 10, 10);
        settings.lower_bounds = c.lower;
        settings.upper_bounds = c.upper;
        settings.rwmh_settings.n_accept_draws = 77;
        settings.mala_settings.n_accept_draws = 77;
        settings.hmc_settings.n_accept_draws = 77;
        settings.nuts_settings.n_accept_draws = 77;
        const algo_settings_t before = settings;
        beta_halfnormal_t target;
        Mat_t draws = Mat_t::Constant(1, 1, 5.0);
        EXPECT_THROW(run(kind, c.start, beta_halfnormal_kernel, beta_halfnormal_value, &target, draws, settings),
                     std::invalid_argument)
            << c.name;
        EXPECT_EQ(target.n_calls, 0u) << c.name << ": the target was called before the bounds were checked";
        EXPECT_TRUE(draws == Mat_t::Constant(1, 1, 5.0)) << c.name << ": draws_out was touched";
        EXPECT_EQ(n_accept_of(kind, settings), 77u) << c.name;
        EXPECT_EQ(settings.rand_engine, before.rand_engine) << c.name << ": the caller's engine moved";
        EXPECT_EQ(settings.nuts_settings.step_size, before.nuts_settings.step_size) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Samplers, BoundedRun,
                         ::testing::Values(sampler_kind::rwmh, sampler_kind::mala, sampler_kind::mala_dense,
                                           sampler_kind::hmc, sampler_kind::nuts),
                         [](const ::testing::TestParamInfo<sampler_kind>& info) {
                             return sampler_name(info.param);
                         });

// ---------------------------------------------------------------- mean recovery

namespace {

// Settings under which each sampler mixes on beta_halfnormal_t. The bounded gradient
// samplers move with the force J g, J = 1 / (dx/dy), which grows like 1 / x^2 at the
// edges of (0, 1): the gradient samplers need small steps and many draws.
std::size_t tune_for_means(sampler_kind kind, algo_settings_t& settings) {
    const std::size_t n_keep = kind == sampler_kind::rwmh ? 5000 : 50000;
    tune(kind, settings, 1000, n_keep);
    settings.mala_settings.step_size = 0.1;
    settings.hmc_settings.step_size = 0.1;
    settings.hmc_settings.n_leap_steps = 3;
    settings.nuts_settings.n_adapt_draws = 0;
    settings.nuts_settings.step_size = 0.1;
    settings.nuts_settings.max_tree_depth = 3;
    return n_keep;
}

class BoundedMeans : public ::testing::TestWithParam<sampler_kind> {};

}  // namespace

// Four chains with seeds fixed in advance. The tolerance is 4 Monte Carlo standard
// errors of the pooled mean, the standard error coming from the chains' effective
// sample sizes (Geyer's initial positive sequence): a correct sampler fails one such
// check with probability about 6e-5. A floor on the effective sample size keeps the
// tolerance meaningful.
TEST_P(BoundedMeans, RecoversBetaAndHalfNormalMeans) {
    const sampler_kind kind = GetParam();
    std::vector<Mat_t> chains;
    for (unsigned long seed : {101ul, 202ul, 303ul, 404ul}) {
        algo_settings_t settings = bounded_settings(seed);
        const std::size_t n_keep = tune_for_means(kind, settings);
        beta_halfnormal_t target;
        Mat_t draws;
        run(kind, start_in_box, beta_halfnormal_kernel, beta_halfnormal_value, &target, draws, settings);
        ASSERT_EQ(draws.rows(), static_cast<Eigen::Index>(n_keep));
        ASSERT_EQ(target.n_outside, 0u);
        chains.push_back(draws);
    }
    const mean_estimate beta = pooled_mean(chains, 0);
    const mean_estimate halfnormal = pooled_mean(chains, 1);
    EXPECT_GE(beta.ess, 400.0) << "too few effective draws for a meaningful check";
    EXPECT_GE(halfnormal.ess, 400.0) << "too few effective draws for a meaningful check";
    EXPECT_NEAR(beta.mean, beta_halfnormal_t::beta_mean, 4.0 * beta.mcse)
        << "Beta(2, 5) mean; ESS " << beta.ess << ", MCSE " << beta.mcse;
    EXPECT_NEAR(halfnormal.mean, beta_halfnormal_t::halfnormal_mean(), 4.0 * halfnormal.mcse)
        << "half-normal mean; ESS " << halfnormal.ess << ", MCSE " << halfnormal.mcse;
}

INSTANTIATE_TEST_SUITE_P(Samplers, BoundedMeans,
                         ::testing::Values(sampler_kind::rwmh, sampler_kind::mala, sampler_kind::mala_dense,
                                           sampler_kind::nuts),
                         [](const ::testing::TestParamInfo<sampler_kind>& info) {
                             return sampler_name(info.param);
                         });

// ---------------------------------------------------------------- invariance of HMC and NUTS

// Bounded HMC and NUTS move with the force J g (J = 1 / (dx/dy)) rather than the gradient
// of the wrapped target. A leapfrog step with any force that depends on position only is
// still volume preserving and reversible, so the Metropolis test keeps the target exact;
// the chain is only slow near two-sided bounds (over practical lengths HMC's Beta
// coordinate mixes too slowly for a mean check). For HMC invariance is checked directly:
// chains started from independent exact draws of the target must still be exact draws
// after a number of iterations, whatever their mixing. NUTS cannot be checked so: the
// first iteration of a run uses the step size searched from the start, which depends on
// the start (with a step size of 0.8 the check fails for it); its long runs are checked
// with the means above and below.

namespace {

// Exact draws of beta_halfnormal_t: Beta(2, 5) as a ratio of Gamma draws, and |N(0, 1)|.
ColVec_t exact_draw(std::mt19937_64& engine) {
    std::gamma_distribution<fp_t> gamma_2(2.0, 1.0);
    std::gamma_distribution<fp_t> gamma_5(5.0, 1.0);
    std::normal_distribution<fp_t> normal(0.0, 1.0);
    const fp_t g2 = gamma_2(engine);
    const fp_t g5 = gamma_5(engine);
    return (ColVec_t(2) << g2 / (g2 + g5), std::abs(normal(engine))).finished();
}

fp_t beta_2_5_cdf(fp_t x) { return 1.0 - 6.0 * std::pow(1.0 - x, 5) + 5.0 * std::pow(1.0 - x, 6); }
fp_t halfnormal_cdf(fp_t x) { return std::erf(x / std::sqrt(2.0)); }

// Pearson's statistic of the values over the ten bins of equal target probability
// (deciles found by bisection of the target's increasing CDF on [lo, hi]).
template <typename Cdf>
fp_t chi_square_over_deciles(const std::vector<fp_t>& values, Cdf cdf, fp_t lo, fp_t hi) {
    std::vector<fp_t> edges;
    for (int k = 1; k < 10; ++k) {
        fp_t a = lo, b = hi;
        for (int i = 0; i < 200; ++i) {
            const fp_t mid = 0.5 * (a + b);
            (cdf(mid) < 0.1 * k ? a : b) = mid;
        }
        edges.push_back(0.5 * (a + b));
    }
    std::vector<fp_t> counts(10, 0.0);
    for (fp_t v : values) {
        counts[static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), v) - edges.begin())] += 1.0;
    }
    const fp_t expected = static_cast<fp_t>(values.size()) / 10.0;
    fp_t stat = 0.0;
    for (fp_t c : counts) {
        stat += (c - expected) * (c - expected) / expected;
    }
    return stat;
}

}  // namespace

// 3000 chains of 100 iterations each, from independent exact draws; their last draws are
// independent, so each coordinate's decile counts follow a chi-square law with 9 degrees
// of freedom if the target is kept. 33.7 is its 1 - 1e-4 quantile. The chains must have
// moved far enough for the check to mean something: nearly all moved, and the ends are
// far from the starts (start-end correlation about 0.5 for the Beta coordinate).
TEST(BoundedInvariance, HmcKeepsExactDrawsExact) {
    const sampler_kind kind = sampler_kind::hmc;
    constexpr std::size_t n_chains = 3000;
    constexpr std::size_t n_iterations = 100;
    std::mt19937_64 start_engine(2026);
    std::vector<fp_t> starts[2], ends[2];
    std::size_t n_moved = 0;
    for (std::size_t chain = 0; chain < n_chains; ++chain) {
        const ColVec_t start = exact_draw(start_engine);
        algo_settings_t settings = bounded_settings(7000 + chain);
        tune(kind, settings, 0, n_iterations);
        settings.hmc_settings.step_size = 0.3;
        settings.hmc_settings.n_leap_steps = 3;
        beta_halfnormal_t target;
        Mat_t draws;
        run(kind, start, beta_halfnormal_kernel, beta_halfnormal_value, &target, draws, settings);
        ASSERT_EQ(target.n_outside, 0u);
        const ColVec_t end = draws.row(draws.rows() - 1).transpose();
        n_moved += (end != start) ? 1 : 0;
        for (int coord = 0; coord < 2; ++coord) {
            starts[coord].push_back(start(coord));
            ends[coord].push_back(end(coord));
        }
    }
    EXPECT_GE(n_moved, n_chains * 9 / 10) << "too few chains moved for a meaningful check";
    auto correlation = [](const std::vector<fp_t>& a, const std::vector<fp_t>& b) {
        const fp_t n = static_cast<fp_t>(a.size());
        const fp_t mean_a = std::accumulate(a.begin(), a.end(), 0.0) / n;
        const fp_t mean_b = std::accumulate(b.begin(), b.end(), 0.0) / n;
        fp_t ab = 0.0, aa = 0.0, bb = 0.0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            ab += (a[i] - mean_a) * (b[i] - mean_b);
            aa += (a[i] - mean_a) * (a[i] - mean_a);
            bb += (b[i] - mean_b) * (b[i] - mean_b);
        }
        return ab / std::sqrt(aa * bb);
    };
    const fp_t beta_corr = correlation(starts[0], ends[0]);
    const fp_t halfnormal_corr = correlation(starts[1], ends[1]);
    EXPECT_LT(beta_corr, 0.75) << "the Beta coordinate barely moved";
    EXPECT_LT(halfnormal_corr, 0.75) << "the half-normal coordinate barely moved";
    const fp_t beta_stat = chi_square_over_deciles(ends[0], beta_2_5_cdf, 0.0, 1.0);
    const fp_t halfnormal_stat = chi_square_over_deciles(ends[1], halfnormal_cdf, 0.0, 10.0);
    EXPECT_LT(beta_stat, 33.7) << "Beta(2, 5) coordinate no longer distributed as the target; start-end "
                                  "correlation "
                               << beta_corr;
    EXPECT_LT(halfnormal_stat, 33.7) << "half-normal coordinate no longer distributed as the target; start-end "
                                        "correlation "
                                     << halfnormal_corr;
    // The same statistic for the starts, as a check of the check.
    EXPECT_LT(chi_square_over_deciles(starts[0], beta_2_5_cdf, 0.0, 1.0), 33.7);
    EXPECT_LT(chi_square_over_deciles(starts[1], halfnormal_cdf, 0.0, 10.0), 33.7);
}


namespace {

// A standard normal cut at 0, bounded below only; counts points off its half-line.
struct halfnormal_t {
    std::size_t n_outside = 0;

    fp_t operator()(const ColVec_t& x, ColVec_t* grad_out) {
        if (x(0) < 0.0) {
            ++n_outside;
        }
        if (grad_out) {
            (*grad_out)(0) = -x(0);
        }
        return -0.5 * x(0) * x(0);
    }
};

fp_t halfnormal_kernel(const ColVec_t& x, ColVec_t* grad_out, void* target_data) {
    return (*static_cast<halfnormal_t*>(target_data))(x, grad_out);
}

fp_t halfnormal_value(const ColVec_t& x, void* target_data) {
    return (*static_cast<halfnormal_t*>(target_data))(x, nullptr);
}

class BoundedHalfNormal : public ::testing::TestWithParam<sampler_kind> {};

}  // namespace

// On a one-sided bound HMC and NUTS mix well; four long chains recover the half-normal's
// mean sqrt(2 / pi) and second moment 1 within 4 Monte Carlo standard errors from the
// chains' effective sample sizes (as for the means above).
TEST_P(BoundedHalfNormal, LongRunsRecoverTheMoments) {
    const sampler_kind kind = GetParam();
    std::vector<Mat_t> chains;
    for (unsigned long seed : {11ul, 22ul, 33ul, 44ul}) {
        algo_settings_t settings;
        settings.rand_engine.seed(seed);
        settings.vals_bound = true;
        settings.lower_bounds = ColVec_t::Zero(1);
        settings.upper_bounds = ColVec_t::Constant(1, posinf);
        tune(kind, settings, 500, 20000);
        settings.hmc_settings.step_size = 0.3;
        settings.hmc_settings.n_leap_steps = 4;
        settings.nuts_settings.step_size = 0.5;
        halfnormal_t target;
        Mat_t draws;
        run(kind, ColVec_t::Constant(1, 0.7), halfnormal_kernel, halfnormal_value, &target, draws, settings);
        ASSERT_EQ(target.n_outside, 0u);
        Mat_t moments(draws.rows(), 2);
        moments.col(0) = draws.col(0);
        moments.col(1) = draws.col(0).array().square().matrix();
        chains.push_back(moments);
    }
    const mean_estimate first = pooled_mean(chains, 0);
    const mean_estimate second = pooled_mean(chains, 1);
    EXPECT_GE(first.ess, 2000.0) << "too few effective draws for a meaningful check";
    EXPECT_GE(second.ess, 2000.0) << "too few effective draws for a meaningful check";
    EXPECT_NEAR(first.mean, beta_halfnormal_t::halfnormal_mean(), 4.0 * first.mcse)
        << "mean; ESS " << first.ess << ", MCSE " << first.mcse;
    EXPECT_NEAR(second.mean, 1.0, 4.0 * second.mcse) << "second moment; ESS " << second.ess << ", MCSE " << second.mcse;
}

INSTANTIATE_TEST_SUITE_P(GradientSamplers, BoundedHalfNormal, ::testing::Values(sampler_kind::hmc, sampler_kind::nuts),
                         [](const ::testing::TestParamInfo<sampler_kind>& info) {
                             return sampler_name(info.param);
                         });

// ---------------------------------------------------------------- RWMH, exactly

// A bounded RWMH run is the unbounded run of the wrapped target (the target at the
// mapped-back point plus the log-Jacobian) from the transformed start, with every kept
// row mapped back at the end.
TEST(BoundedRwmh, IsTheUnboundedRunOfTheWrappedTarget) {
    const ColVec_t lower = (ColVec_t(3) << 0.0, 0.0, neginf).finished();
    const ColVec_t upper = (ColVec_t(3) << 1.0, posinf, 2.0).finished();
    const ColVec_t x0 = (ColVec_t(3) << 0.2, 3.0, 1.5).finished();
    const mcmc::ColVecInt_t bounds_type = mcmc::determine_bounds_type(true, 3, lower, upper);

    auto user_target = [](const ColVec_t& x, void*) {
        return std::log(x(0)) + 4.0 * std::log(1.0 - x(0)) - 0.5 * x(1) * x(1) - 0.5 * (x(2) - 1.0) * (x(2) - 1.0);
    };
    auto wrapped_target = [&](const ColVec_t& y, void* data) {
        return user_target(mcmc::inv_transform(y, bounds_type, lower, upper), data) +
               mcmc::log_jacobian(y, bounds_type, lower, upper);
    };

    algo_settings_t bounded;
    bounded.rand_engine.seed(21);
    bounded.rwmh_settings.n_burnin_draws = 30;
    bounded.rwmh_settings.n_keep_draws = 300;
    bounded.rwmh_settings.par_scale = 0.8;
    algo_settings_t unbounded = bounded;
    bounded.vals_bound = true;
    bounded.lower_bounds = lower;
    bounded.upper_bounds = upper;

    Mat_t draws_bounded;
    Mat_t draws_trans;
    mcmc::rwmh(x0, user_target, draws_bounded, nullptr, bounded);
    mcmc::rwmh(mcmc::transform(x0, bounds_type, lower, upper), wrapped_target, draws_trans, nullptr, unbounded);

    ASSERT_EQ(draws_bounded.rows(), 300);
    for (Eigen::Index i = 0; i < draws_trans.rows(); ++i) {
        const mcmc::RowVec_t expected = mcmc::inv_transform(draws_trans.row(i), bounds_type, lower, upper);
        ASSERT_TRUE(draws_bounded.row(i) == expected) << "row " << i << ": " << draws_bounded.row(i) << " vs "
                                                      << expected;
    }
    EXPECT_EQ(bounded.rwmh_settings.n_accept_draws, unbounded.rwmh_settings.n_accept_draws);
    EXPECT_GT(bounded.rwmh_settings.n_accept_draws, 0u) << "a chain that never moves proves nothing";
}

// ---------------------------------------------------------------- one iteration, by hand

namespace {

// The pieces of a bounded run over beta_halfnormal_t, computed straight from the helpers.
struct bounded_pieces {
    beta_halfnormal_t target;
    ColVec_t lower = beta_halfnormal_t::lower();
    ColVec_t upper = beta_halfnormal_t::upper();
    mcmc::ColVecInt_t bounds_type = mcmc::determine_bounds_type(true, 2, lower, upper);

    ColVec_t constrained(const ColVec_t& y) const { return mcmc::inv_transform(y, bounds_type, lower, upper); }
    ColVec_t unconstrained(const ColVec_t& x) const { return mcmc::transform(x, bounds_type, lower, upper); }
    Mat_t rescaling(const ColVec_t& y) const { return mcmc::inv_jacobian_adjust(y, bounds_type, lower, upper); }

    fp_t wrapped_log_kernel(const ColVec_t& y) {
        return target(constrained(y), nullptr) + mcmc::log_jacobian(y, bounds_type, lower, upper);
    }
    ColVec_t gradient(const ColVec_t& y) {
        ColVec_t grad(2);
        target(constrained(y), &grad);
        return grad;
    }
};

// log N(x | mean, cov), computed through a Cholesky factor.
fp_t log_normal_density(const ColVec_t& x, const ColVec_t& mean, const Mat_t& cov) {
    const Eigen::LLT<Mat_t> llt(cov);
    const ColVec_t white = llt.matrixL().solve(x - mean);
    const fp_t log_det = 2.0 * llt.matrixL().toDenseMatrix().diagonal().array().log().sum();
    return -0.5 * (static_cast<fp_t>(x.size()) * std::log(2.0 * std::acos(-1.0)) + log_det + white.squaredNorm());
}

const Mat_t dense_precond = (Mat_t(2, 2) << 1.0, 0.4, 0.4, 0.8).finished();
const Mat_t diagonal_precond = (Mat_t(2, 2) << 1.0, 0.0, 0.0, 0.8).finished();

// One kept iteration from each of 40 seeds (fixed in advance): enough for both accepted
// and rejected proposals. Rows agree up to rounding (the test's arithmetic is not the
// sampler's), the accept decisions exactly.
constexpr unsigned long n_seeds = 40;
constexpr fp_t row_tol = 1e-10;

class BoundedMalaStep : public ::testing::TestWithParam<bool> {};

}  // namespace

// Proposal y1 = m(y0) + s C0 sqrt(P) z with m(y) = y + s^2 J(y) P g(x(y)) / 2 and C = J^(1/2);
// its density is normal with covariance s^2 C P C (= s^2 J P for a diagonal P).
TEST_P(BoundedMalaStep, MatchesTheHandComputedIteration) {
    const Mat_t precond = GetParam() ? dense_precond : diagonal_precond;
    const Mat_t sqrt_precond = Eigen::LLT<Mat_t>(precond).matrixL();
    const fp_t s = 0.7;
    const ColVec_t x0 = (ColVec_t(2) << 0.3, 0.8).finished();
    std::size_t n_accept_expected = 0;

    for (unsigned long seed = 1; seed <= n_seeds; ++seed) {
        bounded_pieces box;
        auto mean_at = [&](const ColVec_t& y, Mat_t& cov) {
            const Mat_t jacob = box.rescaling(y);
            const Mat_t chol_jacob = jacob.diagonal().cwiseSqrt().asDiagonal();
            cov = s * s * chol_jacob * precond * chol_jacob;
            return ColVec_t(y + s * s * jacob * precond * box.gradient(y) / 2.0);
        };

        algo_settings_t settings = bounded_settings(seed);
        settings.mala_settings.n_burnin_draws = 0;
        settings.mala_settings.n_keep_draws = 1;
        settings.mala_settings.step_size = s;
        settings.mala_settings.precond_mat = precond;

        const first_draws_t replayed = first_draws(settings, 2);  // replays the run's draws
        const ColVec_t& rand_vec = replayed.rand_vec;
        const fp_t z = replayed.z;

        const ColVec_t y0 = box.unconstrained(x0);
        Mat_t cov0;
        Mat_t cov1;
        const ColVec_t mean0 = mean_at(y0, cov0);
        const ColVec_t y1 = mean0 + s * box.rescaling(y0).diagonal().cwiseSqrt().asDiagonal() * sqrt_precond * rand_vec;
        fp_t prop_LP = box.wrapped_log_kernel(y1);
        if (!std::isfinite(prop_LP)) {
            prop_LP = neginf;
        }
        const fp_t prev_LP = box.wrapped_log_kernel(y0);
        const ColVec_t mean1 = mean_at(y1, cov1);
        const fp_t comp_val =
            (prop_LP - prev_LP) + (log_normal_density(y0, mean1, cov1) - log_normal_density(y1, mean0, cov0));
        const bool accepted = std::log(z) < comp_val;
        n_accept_expected += accepted ? 1 : 0;
        const ColVec_t expected = box.constrained(accepted ? y1 : y0);

        beta_halfnormal_t target;
        Mat_t draws;
        mcmc::mala(x0, beta_halfnormal_kernel, draws, &target, settings);
        ASSERT_EQ(draws.rows(), 1);
        EXPECT_EQ(settings.mala_settings.n_accept_draws, accepted ? 1u : 0u)
            << "seed " << seed << ": comp_val " << comp_val << ", ln z " << std::log(z);
        EXPECT_TRUE(draws.row(0).transpose().isApprox(expected, row_tol))
            << "seed " << seed << ": " << draws.row(0) << " vs " << expected.transpose();
    }
    EXPECT_GT(n_accept_expected, 0u) << "the seeds must exercise acceptance";
    EXPECT_LT(n_accept_expected, n_seeds) << "the seeds must exercise rejection";
}

INSTANTIATE_TEST_SUITE_P(Precond, BoundedMalaStep, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "dense" : "diagonal");
                         });

// The momentum half step is p + h J(y) g(x(y)) / 2; positions move by h P^-1 p.
TEST(BoundedHmcStep, MatchesTheHandComputedTrajectory) {
    const fp_t h = 0.3;
    const std::size_t n_leap_steps = 3;
    const Mat_t precond = dense_precond;
    const Mat_t inv_precond = precond.inverse();
    const Mat_t sqrt_precond = Eigen::LLT<Mat_t>(precond).matrixL();
    const ColVec_t x0 = (ColVec_t(2) << 0.3, 0.8).finished();
    std::size_t n_accept_expected = 0;

    for (unsigned long seed = 1; seed <= n_seeds; ++seed) {
        bounded_pieces box;
        algo_settings_t settings = bounded_settings(seed);
        settings.hmc_settings.n_burnin_draws = 0;
        settings.hmc_settings.n_keep_draws = 1;
        settings.hmc_settings.step_size = h;
        settings.hmc_settings.n_leap_steps = n_leap_steps;
        settings.hmc_settings.precond_mat = precond;

        const first_draws_t replayed = first_draws(settings, 2);  // replays the run's draws
        const ColVec_t& rand_vec = replayed.rand_vec;
        const fp_t z = replayed.z;

        const ColVec_t y0 = box.unconstrained(x0);
        ColVec_t mntm = sqrt_precond * rand_vec;
        const fp_t prev_K = mntm.dot(inv_precond * mntm) / 2.0;
        ColVec_t y = y0;
        for (std::size_t k = 0; k < n_leap_steps; ++k) {
            mntm += h * box.rescaling(y) * box.gradient(y) / 2.0;
            y += h * inv_precond * mntm;
            mntm += h * box.rescaling(y) * box.gradient(y) / 2.0;
        }
        const fp_t prev_U = -box.wrapped_log_kernel(y0);
        fp_t prop_U = -box.wrapped_log_kernel(y);
        if (!std::isfinite(prop_U)) {
            prop_U = posinf;
        }
        const fp_t prop_K = mntm.dot(inv_precond * mntm) / 2.0;
        const fp_t comp_val = (prev_U + prev_K) - (prop_U + prop_K);
        const bool accepted = std::log(z) < comp_val;
        n_accept_expected += accepted ? 1 : 0;
        const ColVec_t expected = box.constrained(accepted ? y : y0);

        beta_halfnormal_t target;
        Mat_t draws;
        mcmc::hmc(x0, beta_halfnormal_kernel, draws, &target, settings);
        ASSERT_EQ(draws.rows(), 1);
        EXPECT_EQ(settings.hmc_settings.n_accept_draws, accepted ? 1u : 0u)
            << "seed " << seed << ": comp_val " << comp_val << ", ln z " << std::log(z);
        EXPECT_TRUE(draws.row(0).transpose().isApprox(expected, row_tol))
            << "seed " << seed << ": " << draws.row(0) << " vs " << expected.transpose();
    }
    EXPECT_GT(n_accept_expected, 0u) << "the seeds must exercise acceptance";
    EXPECT_LT(n_accept_expected, n_seeds) << "the seeds must exercise rejection";
}

// ---------------------------------------------------------------- AutoMALA

TEST(BoundedAutomala, RefusesAtItsFirstLeapFrogStep) {
    struct box_case {
        const char* name;
        ColVec_t lower;
        ColVec_t upper;
    };
    const std::vector<box_case> cases = {
        {"a real box", beta_halfnormal_t::lower(), beta_halfnormal_t::upper()},
        {"all bounds absent", (ColVec_t(2) << neginf, nan_val).finished(), (ColVec_t(2) << posinf, posinf).finished()},
    };
    for (const box_case& c : cases) {
        algo_settings_t settings = bounded_settings(31);
        settings.lower_bounds = c.lower;
        settings.upper_bounds = c.upper;
        settings.automala_settings.n_burnin_draws = 5;
        settings.automala_settings.n_keep_draws = 5;
        settings.automala_settings.n_accept_draws = 77;
        beta_halfnormal_t target;
        Mat_t draws;
        try {
            mcmc::automala(start_in_box, beta_halfnormal_kernel, draws, &target, settings);
            ADD_FAILURE() << c.name << ": a bounded AutoMALA run did not refuse";
        } catch (const std::runtime_error& err) {
            EXPECT_STREQ(err.what(), "Bounds not yet supported for autoMALA.") << c.name;
        }
        EXPECT_EQ(target.n_calls, 1u) << c.name << ": only the start is evaluated before the refusal";
        EXPECT_EQ(target.n_grad_calls, 0u) << c.name << ": the refusal comes before any gradient";
        EXPECT_EQ(settings.automala_settings.n_accept_draws, 77u) << c.name << ": nothing is written back";
    }
}

TEST(BoundedAutomala, ChecksItsBoundsBeforeRefusing) {
    algo_settings_t settings = bounded_settings(32);
    beta_halfnormal_t target;
    Mat_t draws;
    const ColVec_t outside = (ColVec_t(2) << 1.5, 1.0).finished();
    EXPECT_THROW(mcmc::automala(outside, beta_halfnormal_kernel, draws, &target, settings), std::invalid_argument);
    EXPECT_EQ(target.n_calls, 0u);
}

TEST(BoundedAutomala, WithoutIterationsReturnsAnEmptyResult) {
    algo_settings_t settings = bounded_settings(33);
    settings.automala_settings.n_burnin_draws = 0;
    settings.automala_settings.n_keep_draws = 0;
    settings.automala_settings.n_accept_draws = 77;
    beta_halfnormal_t target;
    Mat_t draws = Mat_t::Constant(3, 3, 1.0);
    EXPECT_TRUE(mcmc::automala(start_in_box, beta_halfnormal_kernel, draws, &target, settings));
    EXPECT_EQ(draws.rows(), 0);
    EXPECT_EQ(draws.cols(), 2);
    EXPECT_EQ(target.n_calls, 1u) << "the start is still evaluated";
    EXPECT_EQ(settings.automala_settings.n_accept_draws, 0u);
}

// ---------------------------------------------------------------- HMC and NUTS as wrapped runs

namespace {

class BoundedAsWrapped : public ::testing::TestWithParam<sampler_kind> {};

}  // namespace

// A bounded HMC or NUTS run is the unbounded run of the wrapped target whose gradient
// output is the rescaled gradient J g: the same chain up to rounding, since the products
// are grouped differently. For NUTS this covers the initial step-size search, the trees
// and the step-size adaptation.
TEST_P(BoundedAsWrapped, IsTheUnboundedRunOfTheWrappedTargetWithTheRescaledGradient) {
    const sampler_kind kind = GetParam();
    algo_settings_t bounded = bounded_settings(41);
    tune_for_means(kind, bounded);
    tune(kind, bounded, 20, 60);  // short: 20 adaptation iterations for NUTS
    bounded.nuts_settings.step_size = 0.5;
    algo_settings_t unbounded = bounded;
    unbounded.vals_bound = false;

    bounded_pieces box;
    auto wrapped_kernel = [&box](const ColVec_t& y, ColVec_t* grad_out, void* target_data) {
        beta_halfnormal_t& target = *static_cast<beta_halfnormal_t*>(target_data);
        const ColVec_t x = box.constrained(y);
        if (!grad_out) {
            return target(x, nullptr) + mcmc::log_jacobian(y, box.bounds_type, box.lower, box.upper);
        }
        ColVec_t grad(2);
        const fp_t log_density =
            target(x, &grad) + mcmc::log_jacobian(y, box.bounds_type, box.lower, box.upper);
        *grad_out = box.rescaling(y) * grad;
        return log_density;
    };

    beta_halfnormal_t target_bounded;
    beta_halfnormal_t target_unbounded;
    Mat_t draws_bounded;
    Mat_t draws_trans;
    run(kind, start_in_box, beta_halfnormal_kernel, beta_halfnormal_value, &target_bounded, draws_bounded, bounded);
    const ColVec_t y0 = box.unconstrained(start_in_box);
    if (kind == sampler_kind::hmc) {
        mcmc::hmc(y0, wrapped_kernel, draws_trans, &target_unbounded, unbounded);
    } else {
        mcmc::nuts(y0, wrapped_kernel, draws_trans, &target_unbounded, unbounded);
    }

    ASSERT_EQ(draws_bounded.rows(), 60);
    ASSERT_EQ(draws_trans.rows(), 60);
    for (Eigen::Index i = 0; i < draws_trans.rows(); ++i) {
        const ColVec_t expected = box.constrained(draws_trans.row(i).transpose());
        ASSERT_TRUE(draws_bounded.row(i).transpose().isApprox(expected, row_tol))
            << "row " << i << ": " << draws_bounded.row(i) << " vs " << expected.transpose();
    }
    EXPECT_EQ(n_accept_of(kind, bounded), n_accept_of(kind, unbounded));
    EXPECT_NEAR(bounded.nuts_settings.step_size, unbounded.nuts_settings.step_size,
                1e-9 * unbounded.nuts_settings.step_size)
        << "NUTS adapts the same step size";
    EXPECT_EQ(target_bounded.n_grad_calls, target_unbounded.n_grad_calls) << "the same trajectories";
}

INSTANTIATE_TEST_SUITE_P(Samplers, BoundedAsWrapped, ::testing::Values(sampler_kind::hmc, sampler_kind::nuts),
                         [](const ::testing::TestParamInfo<sampler_kind>& info) {
                             return sampler_name(info.param);
                         });
