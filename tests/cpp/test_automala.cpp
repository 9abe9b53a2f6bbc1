/*
 * Checks the autoMALA sampler from its parts up to whole runs: the momentum log density, one
 * leap-frog step, the step-size search, then the accept rule, random stream, kept rows and
 * recovery of known Gaussians. Kernels that log their calls show where the target was evaluated
 * and whether a gradient was asked for, and at two evaluations per leap-frog step the log also
 * tells how many steps were taken. Run tests replay the random draws from the caller's engine,
 * which works because a run draws from a copy. Zero-gradient and scripted targets make the
 * search's path predictable, so many checks there are exact.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gradient_sampler_support.hpp"
#include "mcmc/automala.hpp"

using mcmc::algo_settings_t;
using mcmc::ColVec_t;
using mcmc::gradient_log_kernel_t;
using mcmc::Mat_t;
using mcmc::rand_engine_t;
using mcmc::internal::automala_max_search_passes;
using mcmc::internal::automala_stepper_t;
using mcmc::internal::step_size_t;
using sampler_support::call_log_t;
using sampler_support::estimate_t;
using sampler_support::gaussian_target_t;
using sampler_support::logging_kernel;
using sampler_support::n_gradient_calls;
using sampler_support::pooled_estimate;
using test_support::engine_text;
using test_support::mat2;
using test_support::vec;

namespace {

const double nan_val = std::numeric_limits<double>::quiet_NaN();
const double inf_val = std::numeric_limits<double>::infinity();

// N(mean, precision^-1) up to a constant, its calls appended to *log when given.
gradient_log_kernel_t gaussian_kernel(const ColVec_t& mean, const Mat_t& precision, call_log_t* log = nullptr) {
    const gradient_log_kernel_t kernel = gaussian_target_t::from_precision(mean, precision).kernel();
    // The returned kernel appends to *log on each call, so the log must outlive the stepper or run
    // that uses the kernel.
    return log ? logging_kernel(kernel, log) : kernel;
}

// A target whose gradient is zero everywhere: a leap-frog step then moves x by eps * p and
// only flips p, so ell is the change of log_density alone.
gradient_log_kernel_t zero_gradient_kernel(std::function<double(const ColVec_t&)> log_density,
                                           call_log_t* log = nullptr) {
    // log_density is captured by value, so the kernel stays valid after this function returns.
    const gradient_log_kernel_t kernel = [log_density](const ColVec_t& x, ColVec_t* grad_out, void*) {
        if (grad_out) {
            // setZero keeps the vector's current size, so this kernel relies on being handed a
            // gradient that is already sized.
            grad_out->setZero();
        }
        return log_density(x);
    };
    return log ? logging_kernel(kernel, log) : kernel;
}

// Fields not set here keep their defaults, and tests lean on that: the scripted runs below need
// the default initial step size to be 1.
algo_settings_t make_settings(size_t n_burnin, size_t n_keep, size_t n_adapt, std::uint64_t seed) {
    algo_settings_t settings;
    settings.rand_engine.seed(seed);
    settings.automala_settings.n_burnin_draws = n_burnin;
    settings.automala_settings.n_keep_draws = n_keep;
    settings.automala_settings.n_adapt_draws = n_adapt;
    return settings;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Momentum density

TEST(GaussianLogDensity, MatchesTheClosedFormOfTheCovarianceItFactorises) {
    // Sigma = L L^T; the closed form goes through Sigma's inverse and determinant instead.
    Mat_t L(3, 3);
    L << 1.5, 0.0, 0.0,  //
        -0.4, 0.8, 0.0,  //
        2.0, 0.3, 0.6;
    const Mat_t sigma = L * L.transpose();
    const ColVec_t x = vec({0.7, -1.2, 2.5});
    // The 3.0 is the dimension. The determinant of sigma is the squared product of L's diagonal,
    // (1.5 * 0.8 * 0.6)^2 = 0.5184, so a density that added the log-diagonal sum once too often or
    // not at all would miss this value.
    const double expected =
        -0.5 * (x.dot(sigma.inverse() * x) + 3.0 * std::log(2.0 * M_PI) + std::log(sigma.determinant()));
    EXPECT_NEAR(mcmc::internal::gaussian_log_density(x, L), expected, 1e-12);

    const ColVec_t y = vec({0.7, -1.2});
    // With an identity factor the log determinant is zero, which leaves the squared norm and the 2
    // pi constant.
    EXPECT_NEAR(mcmc::internal::gaussian_log_density(y, Mat_t::Identity(2, 2)),
                -0.5 * (y.squaredNorm() + 2.0 * std::log(2.0 * M_PI)), 1e-14);
}

TEST(GaussianLogDensity, NeverReadsTheStrictUpperTriangle) {
    Mat_t L(2, 2);
    L << 2.0, 0.0,  //
        1.0, 3.0;
    Mat_t with_garbage = L;
    // NaN spreads through arithmetic and compares unequal to everything, so one read of this entry
    // that reached the result would fail the equality below.
    with_garbage(0, 1) = nan_val;
    const ColVec_t x = vec({0.3, -0.9});
    EXPECT_EQ(mcmc::internal::gaussian_log_density(x, with_garbage), mcmc::internal::gaussian_log_density(x, L));
}

TEST(GaussianLogDensity, RefusesAFactorOfTheWrongShape) {
    EXPECT_THROW(mcmc::internal::gaussian_log_density(vec({1.0, 2.0}), Mat_t::Identity(3, 3)),
                 std::invalid_argument);
}

// ---------------------------------------------------------------------------------------
// Leap-frog step

TEST(LeapFrog, MovesThroughTheSymmetricMatrixOfMNotMMTransposed) {
    // M = [[2, 0], [1, 3]] gives S = [[2, 1], [1, 3]], whereas M M^T = [[4, 2], [2, 10]].
    Mat_t M(2, 2);
    M << 2.0, 0.0,  //
        1.0, 3.0;
    Mat_t S(2, 2);
    S << 2.0, 1.0,  //
        1.0, 3.0;
    Mat_t precision(2, 2);
    precision << 2.0, 0.5,  //
        0.5, 1.0;
    const ColVec_t mean = vec({0.5, -1.0});
    call_log_t log;
    // The stepper is given M, not S. The test passes only if the stepper itself mirrors the lower
    // triangle of M into the symmetric matrix it solves with.
    automala_stepper_t stepper(gaussian_kernel(mean, precision, &log), M, false);

    const ColVec_t x = vec({1.0, 2.0});
    const ColVec_t p = vec({-0.5, 0.25});
    const double eps = 0.3;
    ColVec_t x_prime;
    ColVec_t p_prime;
    double logp = 0.0;
    stepper.leap_frog(x, nullptr, p, eps, x_prime, p_prime, logp);

    // The same step written out by hand, with S inverted directly.
    const ColVec_t p_half = p + 0.5 * eps * (-precision * (x - mean));
    // Traced through: x - mean = (0.5, 3) gives the gradient (-2.5, -3.25), so p_half = (-0.875,
    // -0.2375). Solving with S gives (-0.4775, 0.08) and x_end = (0.85675, 2.024). Solving with M
    // M^T would give about (-0.230, 0.022) instead, far outside the tolerance.
    const ColVec_t x_end = x + eps * (S.inverse() * p_half);
    const ColVec_t p_end = p_half + 0.5 * eps * (-precision * (x_end - mean));
    EXPECT_TRUE(x_prime.isApprox(x_end, 1e-14)) << x_prime.transpose() << " vs " << x_end.transpose();
    // The flip makes the step its own inverse: a step of the same size from (x_prime, p_prime)
    // leads back to x with momentum p. That is what lets a reverse search start from the end point
    // of the forward one.
    EXPECT_TRUE(p_prime.isApprox(-p_end, 1e-14)) << "the final momentum is returned negated";
    EXPECT_NEAR(logp, -0.5 * (x_end - mean).dot(precision * (x_end - mean)), 1e-14);

    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].with_gradient && log[1].with_gradient) << "both evaluations ask for a gradient";
    EXPECT_EQ(log[0].point, x);
    EXPECT_EQ(log[1].point, x_prime);
}

TEST(LeapFrog, RefusesAGradientOfTheWrongLength) {
    // The gradient has one entry for a two-dimensional x. The kernel replaces the whole vector, so
    // sizing it before the call is no protection and the length has to be checked afterwards.
    const gradient_log_kernel_t short_gradient = [](const ColVec_t&, ColVec_t* grad_out, void*) {
        if (grad_out) {
            *grad_out = ColVec_t::Zero(1);
        }
        return 0.0;
    };
    automala_stepper_t stepper(short_gradient, Mat_t::Identity(2, 2), false);
    ColVec_t x_prime;
    ColVec_t p_prime;
    double logp = 0.0;
    EXPECT_THROW(stepper.leap_frog(vec({0.0, 0.0}), nullptr, vec({1.0, 1.0}), 0.5, x_prime, p_prime, logp),
                 std::invalid_argument);
}

// ---------------------------------------------------------------------------------------
// Step-size search

// From x = 0, p = 1 on the standard normal (M = 1) a step of size e lands at x' = e with
// p' = -(1 - e^2 / 2) and log density -e^2 / 2, so ell(e) = -e^4 / 8: ell(0.5) = -1/128,
// ell(1) = -1/8, ell(2) = -2, ell(8) = -512.
struct SearchCase {
    const char* name;
    // The start of the search. The thresholds a and b are compared with ell on the log scale, as
    // ln a and ln b.
    double eps_init;
    double a;
    double b;
    double eps;
    // The signed number of doublings, so that eps = eps_init * 2^j: from 8 with j = -3 the search
    // settles on 1.
    int j;
    // Counts the first step, one step per pass and, for a growing search, the step back.
    size_t n_steps;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of its
// parameter type. It makes failure messages show the case's name.
void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.name; }

class StepSizeSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(StepSizeSearch, SettlesOnTheExpectedStepAndLandsWhereThatStepLands) {
    const SearchCase& c = GetParam();
    call_log_t log;
    automala_stepper_t stepper(gaussian_kernel(vec({0.0}), Mat_t::Identity(1, 1), &log), Mat_t::Identity(1, 1),
                               false);
    ColVec_t x_prime;
    ColVec_t p_prime;
    double logp_prime = 0.0;
    // The three outputs are overwritten by each leap-frog step, so a growing search that has gone
    // one doubling too far must repeat the step at the size it returns. Otherwise x_prime and eps
    // would not belong together.
    const step_size_t found = stepper.select_step_size(vec({0.0}), vec({1.0}), c.a, c.b, c.eps_init, 0.0, nullptr,
                                                       x_prime, p_prime, logp_prime);
    // Exact comparison holds because the step sizes are powers of two and the values at the end
    // point have short binary forms. At eps = 1 they are x' = 1, p' = -0.5 and log density -0.5.
    EXPECT_EQ(found.eps, c.eps);
    EXPECT_EQ(found.j, c.j);
    EXPECT_EQ(n_gradient_calls(log), 2 * c.n_steps) << "two evaluations per leap-frog step";
    EXPECT_EQ(log.size(), 2 * c.n_steps) << "the search never asks for a log density alone";

    // The end point is that of the last step taken, at the returned step size.
    EXPECT_EQ(x_prime(0), c.eps);
    EXPECT_EQ(p_prime(0), -(1.0 - 0.5 * c.eps * c.eps));
    EXPECT_EQ(logp_prime, -0.5 * c.eps * c.eps);
}

// In GrowsForTwoPasses ln b is about -0.69. ell(0.5) = -1/128 and ell(1) = -1/8 lie above it and
// ell(2) = -2 below, so the steps are 0.5, 1, 2 and back to 1: four steps, j = +1. A shrinking
// search needs no step back, because the step that stops it is the one it keeps.
INSTANTIATE_TEST_SUITE_P(
    Cases, StepSizeSearch,
    ::testing::Values(
        // ln a < ell(1) < ln b: one step, eps_init kept.
        SearchCase{"StopsAtOnce", 1.0, 0.5, 0.95, 1.0, 0, 1},
        // ell(1) >= ln b > ell(2): steps at 1, 2 and back at 1.
        SearchCase{"GrowsAndStopsAtItsFirstPass", 1.0, 0.1, 0.5, 1.0, 0, 3},
        SearchCase{"GrowsForTwoPasses", 0.5, 0.1, 0.5, 1.0, 1, 4},
        // ell(2^k) <= ln a < ell(1): k halvings.
        SearchCase{"ShrinksOnce", 2.0, 0.3, 0.9, 1.0, -1, 2},
        SearchCase{"ShrinksThreeTimes", 8.0, 0.3, 0.9, 1.0, -3, 4},
        SearchCase{"ShrinksSixTimes", 64.0, 0.3, 0.9, 1.0, -6, 7}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

// A target on which the search never meets its stopping condition, so that only the cap on passes
// ends it.
struct EndlessSearchCase {
    const char* name;
    std::function<double(const ColVec_t&)> log_density;
    int direction;  // +1 growing, -1 shrinking
};

void PrintTo(const EndlessSearchCase& c, std::ostream* out) { *out << c.name; }

class EndlessStepSizeSearch : public ::testing::TestWithParam<EndlessSearchCase> {};

TEST_P(EndlessStepSizeSearch, GivesUpAfterTheLastPassWithItsLastEvaluation) {
    const EndlessSearchCase& c = GetParam();
    call_log_t log;
    automala_stepper_t stepper(zero_gradient_kernel(c.log_density, &log), Mat_t::Identity(1, 1), false);
    ColVec_t x_prime;
    ColVec_t p_prime;
    double logp_prime = 0.0;
    const double eps_init = 1.0;
    const step_size_t found = stepper.select_step_size(vec({0.0}), vec({1.0}), 0.25, 0.75, eps_init, 0.0, nullptr,
                                                       x_prime, p_prime, logp_prime);

    const int passes = automala_max_search_passes;
    EXPECT_EQ(found.j, c.direction * passes);
    // ldexp scales by a power of two without rounding, so the result can be compared exactly with
    // repeated doubling or halving.
    EXPECT_EQ(found.eps, std::ldexp(eps_init, c.direction * passes));
    // The cap leaves the search at its last size. Unlike a growing search that has met its
    // stopping condition, it does not return to the size before, which is why j equals the full
    // number of passes.
    EXPECT_EQ(n_gradient_calls(log), 2u * static_cast<size_t>(1 + passes))
        << "one step at eps_init and one per pass, no step back";
    EXPECT_EQ(x_prime(0), found.eps) << "the end point is the last evaluation's";
    // With a zero gradient the momentum stays 1 through the step and comes back negated.
    EXPECT_EQ(p_prime(0), -1.0);
}

// Comparisons with NaN are false, so once a search is under way a NaN ell does not count as
// reaching the threshold and the search carries on to the cap.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndlessStepSizeSearch,
    ::testing::Values(
        // ell = 0 >= ln b at every step size.
        EndlessSearchCase{"FlatTarget", [](const ColVec_t&) { return 0.0; }, +1},
        // ell(1) = 0 starts a growing search; every longer step gives NaN.
        EndlessSearchCase{"NanBeyondTheFirstStep",
                          [](const ColVec_t& x) { return std::abs(x(0)) <= 1.5 ? 0.0 : nan_val; }, +1},
        // ell(1) = -1000 starts a shrinking search; every shorter step gives NaN.
        EndlessSearchCase{"NanBelowTheFirstStep",
                          [](const ColVec_t& x) { return std::abs(x(0)) >= 1.0 ? -1000.0 : nan_val; }, -1}),
    [](const ::testing::TestParamInfo<EndlessSearchCase>& info) { return std::string(info.param.name); });

// Neither the condition for growing nor the one for shrinking holds for a NaN ell, so the search
// ends after its first step with j = 0. This differs from a NaN met later, which does not stop a
// search already under way.
TEST(StepSizeSearch, NanAtTheFirstStepKeepsTheBaseStepSize) {
    call_log_t log;
    automala_stepper_t stepper(zero_gradient_kernel([](const ColVec_t&) { return nan_val; }, &log),
                               Mat_t::Identity(1, 1), false);
    ColVec_t x_prime;
    ColVec_t p_prime;
    double logp_prime = 0.0;
    const step_size_t found =
        stepper.select_step_size(vec({0.0}), vec({1.0}), 0.25, 0.75, 0.5, 0.0, nullptr, x_prime, p_prime, logp_prime);
    EXPECT_EQ(found.eps, 0.5);
    EXPECT_EQ(found.j, 0);
    EXPECT_EQ(log.size(), 2u) << "one leap-frog step";
}

// ---------------------------------------------------------------------------------------
// Run: acceptance, random draws, kept rows

// Zero gradient, M = 1, x0 = 0, eps_init = 1. The leap-frog steps' log densities come from
// a script; each step's first evaluation (whose value the step discards) answers NaN.
// Acceptance then hinges on the counts alone: new_momentum = -prev_momentum and equal
// log densities make alpha = 0 > ln z.
struct CountAgreementCase {
    const char* name;
    // The landing log densities the reverse search meets, in order, one per leap-frog step.
    std::vector<double> reverse_script;
    bool accepted;
};

void PrintTo(const CountAgreementCase& c, std::ostream* out) { *out << c.name; }

class CountAgreement : public ::testing::TestWithParam<CountAgreementCase> {};

TEST_P(CountAgreement, AcceptsOnlyWhenBothSearchesCountAlikeAndAlwaysDrawsZ) {
    const CountAgreementCase& c = GetParam();
    // Forward search: ell(1) = 0 grows, ell(2) = -2000 stops, step back to 1: j = 0.
    std::vector<double> script = {0.0, -2000.0, 0.0};
    // The forward and reverse searches share one script, because the kernel cannot tell which
    // search is calling it. The order of the entries must therefore match the order of the steps
    // exactly.
    script.insert(script.end(), c.reverse_script.begin(), c.reverse_script.end());

    call_log_t log;
    // This local counter hides the helper function of the same name that the using declaration
    // brings in.
    size_t n_gradient_calls = 0;
    size_t next = 0;
    const gradient_log_kernel_t kernel = [&](const ColVec_t& x, ColVec_t* grad_out, void*) {
        log.push_back({x, grad_out != nullptr});
        // The run's single evaluation without a gradient becomes log[0]. It uses no script entry,
        // so the script starts with the first leap-frog step.
        if (!grad_out) {
            return 0.0;
        }
        grad_out->setZero();
        ++n_gradient_calls;
        // Odd gradient calls are the starts of steps. Answering NaN there proves that the step
        // ignores the value: if it entered ell, no search could follow the script.
        if (n_gradient_calls % 2 == 1) {
            return nan_val;
        }
        // Once the script runs out every ell is NaN: later iterations stop at once and reject.
        return next < script.size() ? script[next++] : nan_val;
    };

    algo_settings_t settings = make_settings(0, 2, 0, 2024);
    Mat_t draws;
    ASSERT_TRUE(mcmc::automala(vec({0.0}), kernel, draws, nullptr, settings));

    // The run left the caller's engine untouched, so a copy repeats the stream of the first
    // iteration: one normal, two uniforms for the thresholds, then z. The next normal belongs to
    // the second iteration and is right only if z was drawn even when the counts disagreed.
    rand_engine_t replay = settings.rand_engine;
    const double p_first = stats::rnorm(0.0, 1.0, replay);
    stats::runif(replay);
    stats::runif(replay);
    stats::runif(replay);  // z
    const double p_second = stats::rnorm(0.0, 1.0, replay);

    // Landing points: the second evaluation of leap-frog step k is log[2 + 2k].
    const size_t first_step_of_second_iteration = script.size();
    // One script entry is used per step, so the script's length is the index of the second
    // iteration's first step. ReverseShrinks has 3 + 2 = 5 entries, which puts that landing point
    // at log[12]. The assertion keeps the reads below in range.
    ASSERT_GT(log.size(), 2 + 2 * first_step_of_second_iteration);
    EXPECT_EQ(log[2].point(0), p_first) << "the first step lands at 0 + 1 * p";
    EXPECT_EQ(settings.automala_settings.n_accept_draws, c.accepted ? 1u : 0u);
    EXPECT_EQ(draws(0, 0), c.accepted ? p_first : 0.0);
    EXPECT_EQ(draws(1, 0), draws(0, 0)) << "the second iteration rejects a NaN proposal";
    // Only after a rejection does the second iteration start from 0 and land exactly at p_second.
    // After an acceptance it would start from p_first.
    if (!c.accepted) {
        EXPECT_EQ(log[2 + 2 * first_step_of_second_iteration].point(0), p_second)
            << "the second iteration's normal follows z of the first";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountAgreement,
    ::testing::Values(
        // ell(1) = -2000 shrinks, ell(1/2) = 0 stops: j_rev = -1.
        CountAgreementCase{"ReverseShrinks", {-2000.0, 0.0}, false},
        // The reverse search retraces the forward one: j_rev = 0.
        CountAgreementCase{"ReverseAgrees", {0.0, -2000.0, 0.0}, true},
        // ell(1) = 0, ell(2) = 0, ell(4) = -2000: back to 2, j_rev = +1.
        CountAgreementCase{"ReverseGrows", {0.0, 0.0, -2000.0, 0.0}, false}),
    [](const ::testing::TestParamInfo<CountAgreementCase>& info) { return std::string(info.param.name); });

TEST(AutomalaRun, AdaptIterationsDrawNormalsAndThresholdsButNoZAndSearchOnce) {
    // Every gradient-taking evaluation answers NaN, so each search is one leap-frog step
    // and every proposal is rejected: the chain stays at 0 and each step lands at
    // 0 + 1 * p, which exposes the iteration's normals.
    call_log_t log;
    const gradient_log_kernel_t kernel = [&](const ColVec_t& x, ColVec_t* grad_out, void*) {
        log.push_back({x, grad_out != nullptr});
        if (!grad_out) {
            return 0.0;
        }
        grad_out->setZero();
        return nan_val;
    };
    // Adaptation is counted from the first iteration, not from the first kept one: of the six
    // iterations the first three adapt, one in burn-in and two kept.
    const size_t n_burnin = 1;
    const size_t n_keep = 5;
    const size_t n_adapt = 3;
    algo_settings_t settings = make_settings(n_burnin, n_keep, n_adapt, 77);
    const ColVec_t x0 = ColVec_t::Zero(2);
    Mat_t draws;
    ASSERT_TRUE(mcmc::automala(x0, kernel, draws, nullptr, settings));

    // The calls the run must make, with the draws replayed from the same engine.
    call_log_t expected = {{x0, false}};
    rand_engine_t replay = settings.rand_engine;
    for (size_t draw_ind = 0; draw_ind < n_burnin + n_keep; ++draw_ind) {
        ColVec_t p(2);
        p(0) = stats::rnorm(0.0, 1.0, replay);
        p(1) = stats::rnorm(0.0, 1.0, replay);
        stats::runif(replay);
        stats::runif(replay);
        expected.push_back({x0, true});
        expected.push_back({p, true});
        // An adapting iteration makes one search of two calls, later ones add a reverse search of
        // two more. The expected log thus holds 1 + 3 * 2 + 3 * 4 = 19 calls.
        if (draw_ind >= n_adapt) {
            // The reverse step from (p, -p) lands back at 0.
            expected.push_back({p, true});
            expected.push_back({x0, true});
            stats::runif(replay);  // z
        }
    }
    // This one is an assertion because the loop below indexes both logs with the same i.
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].with_gradient, expected[i].with_gradient) << "call " << i;
        EXPECT_EQ(log[i].point, expected[i].point) << "call " << i;
    }
    EXPECT_EQ(settings.automala_settings.n_accept_draws, 0u);
    EXPECT_EQ(draws, Mat_t::Zero(static_cast<Eigen::Index>(n_keep), 2));
}

struct KeptRowsCase {
    size_t n_burnin;
    size_t n_adapt;
};

void PrintTo(const KeptRowsCase& c, std::ostream* out) {
    *out << "n_burnin " << c.n_burnin << ", n_adapt " << c.n_adapt;
}

class KeptRows : public ::testing::TestWithParam<KeptRowsCase> {};

// Moves are recounted from the rows by comparing each with the one before. This needs the chain to
// be at x0 just before the first kept row, so every case has n_adapt >= n_burnin. A case with
// moves during burn-in would break the count at row 0.
TEST_P(KeptRows, EveryRowIsWrittenAndOnlyMovesInKeptIterationsAreCounted) {
    const KeptRowsCase& c = GetParam();
    const size_t n_keep = 8;
    algo_settings_t settings = make_settings(c.n_burnin, n_keep, c.n_adapt, 5);
    const ColVec_t x0 = vec({0.5, -0.5});
    Mat_t precision(2, 2);
    precision << 1.0, 0.3,  //
        0.3, 2.0;

    // Pre-shaped, so the run's resize keeps this memory: an unwritten row stays NaN.
    Mat_t draws = Mat_t::Constant(static_cast<Eigen::Index>(n_keep), 2, nan_val);
    ASSERT_TRUE(mcmc::automala(x0, gaussian_kernel(vec({0.0, 0.0}), precision), draws, nullptr, settings));
    ASSERT_TRUE(draws.allFinite()) << draws;

    // With n_adapt >= n_burnin the chain is still at x0 before the first row that may move.
    const size_t n_still = c.n_adapt > c.n_burnin ? std::min(c.n_adapt - c.n_burnin, n_keep) : 0;
    // For n_burnin 2 and n_adapt 5, n_still is 3; for 0 and 20 it is capped at the 8 rows, so no
    // row may move and the accept count must be 0.
    size_t n_moves = 0;
    ColVec_t state = x0;
    for (size_t r = 0; r < n_keep; ++r) {
        const ColVec_t row = draws.row(static_cast<Eigen::Index>(r)).transpose();
        if (r < n_still) {
            EXPECT_EQ(row, x0) << "row " << r << " belongs to an iteration in which the chain does not move";
        }
        // A rejected proposal repeats the previous row, so a changed row marks an accepted move.
        n_moves += (row != state) ? 1 : 0;
        state = row;
    }
    EXPECT_EQ(settings.automala_settings.n_accept_draws, n_moves);
    if (n_still < n_keep) {
        EXPECT_GT(n_moves, 0u) << "seed 5 should accept at least once in " << n_keep - n_still << " iterations";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptRows,
                         ::testing::Values(KeptRowsCase{0, 0}, KeptRowsCase{3, 3}, KeptRowsCase{2, 5},
                                           KeptRowsCase{0, 20}));

TEST(AutomalaRun, LeavesTheCallersRecordAloneExceptTheAcceptCount) {
    algo_settings_t settings = make_settings(20, 30, 5, 31);
    settings.automala_settings.step_size = 0.7;
    settings.automala_settings.precond_mat = Mat_t::Identity(2, 2) * 2.0;
    const algo_settings_t before = settings;
    const gradient_log_kernel_t kernel = gaussian_kernel(vec({1.0, 1.0}), Mat_t::Identity(2, 2));

    Mat_t first;
    Mat_t second;
    mcmc::automala(vec({0.0, 0.0}), kernel, first, nullptr, settings);
    const size_t first_accepts = settings.automala_settings.n_accept_draws;
    // The second run starts with the first run's accept count still in the record. Equal counts
    // afterwards show that the field is overwritten, not added to.
    mcmc::automala(vec({0.0, 0.0}), kernel, second, nullptr, settings);

    EXPECT_EQ(engine_text(settings.rand_engine), engine_text(before.rand_engine)) << "the run draws from a copy";
    EXPECT_EQ(first, second) << "same record, start and target: same draws";
    EXPECT_EQ(settings.automala_settings.n_accept_draws, first_accepts);
    EXPECT_GT(first_accepts, 0u);
    EXPECT_EQ(settings.automala_settings.n_burnin_draws, 20u);
    EXPECT_EQ(settings.automala_settings.n_keep_draws, 30u);
    EXPECT_EQ(settings.automala_settings.n_adapt_draws, 5u);
    EXPECT_EQ(settings.automala_settings.step_size, 0.7) << "the selected step sizes are never stored";
    EXPECT_EQ(settings.automala_settings.precond_mat, before.automala_settings.precond_mat);
}

TEST(AutomalaRun, NullRecordRunsTheDefaults) {
    const gradient_log_kernel_t kernel = gaussian_kernel(vec({0.0}), Mat_t::Identity(1, 1));
    Mat_t with_null;
    // The internal entry point takes the settings by pointer, so null can be passed here. Matching
    // draws require the null case to use the default seed as well as the default sizes.
    ASSERT_TRUE(mcmc::internal::automala_impl(vec({0.2}), kernel, with_null, nullptr, nullptr));
    algo_settings_t defaults;
    Mat_t with_defaults;
    mcmc::automala(vec({0.2}), kernel, with_defaults, nullptr, defaults);
    EXPECT_EQ(with_null.rows(), 1000);
    EXPECT_EQ(with_null, with_defaults);
}

TEST(AutomalaRun, RefusesAPreconditionerThatIsNotPositiveDefinite) {
    algo_settings_t settings = make_settings(0, 3, 0, 1);
    Mat_t indefinite(2, 2);
    // Symmetric with a positive diagonal but with eigenvalues 3 and -1, so looking at the diagonal
    // alone would not reveal the problem.
    indefinite << 1.0, 2.0,  //
        2.0, 1.0;
    settings.automala_settings.precond_mat = indefinite;
    Mat_t draws;
    try {
        mcmc::automala(vec({0.0, 0.0}), gaussian_kernel(vec({0.0, 0.0}), Mat_t::Identity(2, 2)), draws, nullptr,
                       settings);
        FAIL() << "an indefinite precond_mat must be refused";
    } catch (const std::invalid_argument& error) {
        // The message must name the offending field, so that a caller can tell which setting was
        // refused.
        EXPECT_NE(std::string(error.what()).find("automala_settings.precond_mat"), std::string::npos) << error.what();
    }
}

// ---------------------------------------------------------------------------------------
// Runs without iterations, and bounded runs

struct NoRowsCase {
    const char* name;
    bool vals_bound;
    size_t n_burnin;
};

void PrintTo(const NoRowsCase& c, std::ostream* out) { *out << c.name; }

class NoRows : public ::testing::TestWithParam<NoRowsCase> {};

TEST_P(NoRows, ReturnsAnEmptyResultAndCountsZero) {
    const NoRowsCase& c = GetParam();
    algo_settings_t settings = make_settings(c.n_burnin, 0, 0, 9);
    // A stale count, to show that a run which keeps nothing still resets it to 0.
    settings.automala_settings.n_accept_draws = 99;
    if (c.vals_bound) {
        settings.vals_bound = true;
        settings.lower_bounds = vec({0.0, -inf_val});
        settings.upper_bounds = vec({inf_val, inf_val});
    }
    call_log_t log;
    // Starts with the wrong shape, so the run has to resize it to 0 x 2: no rows, but still one
    // column per dimension.
    Mat_t draws = Mat_t::Zero(4, 4);
    EXPECT_TRUE(
        mcmc::automala(vec({1.0, 2.0}), gaussian_kernel(vec({1.0, 1.0}), Mat_t::Identity(2, 2), &log), draws,
                       nullptr, settings));
    EXPECT_EQ(draws.rows(), 0);
    EXPECT_EQ(draws.cols(), 2);
    EXPECT_EQ(settings.automala_settings.n_accept_draws, 0u);
    ASSERT_FALSE(log.empty());
    EXPECT_FALSE(log[0].with_gradient) << "the run starts with one evaluation without gradient";
    EXPECT_EQ(log.size() - n_gradient_calls(log), 1u);
    if (c.n_burnin == 0) {
        EXPECT_EQ(log.size(), 1u) << "no iteration, no leap-frog step";
    } else {
        // Each search takes at least one leap-frog step of two evaluations, so an iteration with a
        // forward and a reverse search makes at least 4; three burn-in iterations make at least
        // 12.
        EXPECT_GE(n_gradient_calls(log), 4 * c.n_burnin) << "each burn-in iteration searches twice";
    }
}

// The bounded case succeeds because bounds are refused only at a leap-frog step, and a run without
// iterations takes none.
INSTANTIATE_TEST_SUITE_P(Cases, NoRows,
                         ::testing::Values(NoRowsCase{"NoIterations", false, 0},
                                           NoRowsCase{"BurninOnly", false, 3},
                                           NoRowsCase{"BoundedWithoutIterations", true, 0}),
                         [](const ::testing::TestParamInfo<NoRowsCase>& info) { return std::string(info.param.name); });

struct BoundedCase {
    const char* name;
    ColVec_t lower;
    ColVec_t upper;
};

void PrintTo(const BoundedCase& c, std::ostream* out) { *out << c.name; }

class BoundedRun : public ::testing::TestWithParam<BoundedCase> {};

TEST_P(BoundedRun, IsRefusedAtTheFirstLeapFrogStepWithNothingWrittenBack) {
    const BoundedCase& c = GetParam();
    algo_settings_t settings = make_settings(2, 3, 0, 9);
    settings.automala_settings.n_accept_draws = 99;
    settings.vals_bound = true;
    settings.lower_bounds = c.lower;
    settings.upper_bounds = c.upper;
    call_log_t log;
    Mat_t draws;
    const ColVec_t x0 = vec({0.5, 2.0});
    try {
        mcmc::automala(x0, gaussian_kernel(vec({1.0, 1.0}), Mat_t::Identity(2, 2), &log), draws, nullptr, settings);
        FAIL() << "a bounded run must be refused";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Bounds not yet supported for autoMALA.");
    }
    // The count is written back only when a run completes, so the caller's old value survives the
    // exception, while draws has already been resized.
    EXPECT_EQ(settings.automala_settings.n_accept_draws, 99u);
    EXPECT_EQ(draws.rows(), 3) << "the result is already shaped";
    EXPECT_EQ(draws.cols(), 2);
    ASSERT_EQ(log.size(), 1u) << "only the initial evaluation of the wrapped target";
    EXPECT_FALSE(log[0].with_gradient);
    EXPECT_TRUE(log[0].point.isApprox(x0, 1e-12)) << "the wrapped target sees the start mapped back";
}

// With every bound infinite there is nothing to constrain, yet the run is still refused:
// vals_bound decides, not the values of the bounds.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedRun,
    ::testing::Values(BoundedCase{"FiniteBounds", vec({0.0, -inf_val}), vec({1.0, 5.0})},
                      BoundedCase{"EveryBoundInfinite", vec({-inf_val, -inf_val}), vec({inf_val, inf_val})}),
    [](const ::testing::TestParamInfo<BoundedCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Statistical recovery

struct RecoveryCase {
    const char* name;
    ColVec_t mean;
    Mat_t cov;
    // An empty matrix leaves the sampler unpreconditioned.
    Mat_t precond;
};

void PrintTo(const RecoveryCase& c, std::ostream* out) { *out << c.name; }

class Recovery : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(Recovery, RecoversMeanAndCovarianceFromTheDefaultStepSize) {
    const RecoveryCase& c = GetParam();
    const Mat_t precision = c.cov.inverse();
    const gradient_log_kernel_t kernel = gaussian_kernel(c.mean, precision);
    const ColVec_t sd = c.cov.diagonal().array().sqrt();

    // Seeds fixed in advance; starts spread about 1.5 sd from the mean in four directions.
    const std::vector<std::uint64_t> seeds = {101, 102, 103, 104};
    const std::vector<ColVec_t> offsets = {vec({1.5, 1.5}), vec({-1.5, 1.5}), vec({1.5, -1.5}), vec({-1.5, -1.5})};
    const size_t n_keep = 50000;
    const size_t batches_per_chain = 20;  // batches of 2500 draws, several autocorrelation times

    std::vector<Mat_t> runs;
    for (size_t k = 0; k < seeds.size(); ++k) {
        algo_settings_t settings = make_settings(2000, n_keep, 0, seeds[k]);
        settings.automala_settings.precond_mat = c.precond;
        Mat_t draws;
        // Offsets are scaled by each coordinate's standard deviation. In BadlyScaled the second
        // coordinate has mean 3 and sd 10, so its chains start at 18 or -12.
        mcmc::automala(c.mean + offsets[k].cwiseProduct(sd), kernel, draws, nullptr, settings);
        runs.push_back(draws);
    }

    // Standard errors by batch means over the four chains.
    const double n_sigma = 4.0;
    ColVec_t mean_est(2);
    for (Eigen::Index d = 0; d < 2; ++d) {
        const auto coordinate = [d](const ColVec_t& x) { return x(d); };
        const estimate_t m = pooled_estimate(runs, coordinate, batches_per_chain);
        mean_est(d) = m.value;
        // The effective sample size, variance over squared standard error. Without this bound a
        // badly mixing chain could pass merely because its large standard error widens the
        // tolerance. At variance 1 and size 100 the error is 0.1 and the tolerance 0.4.
        const double ess = c.cov(d, d) / (m.std_error * m.std_error);
        EXPECT_GE(ess, 100.0) << c.name << ": coordinate " << d << " mixes too slowly for a meaningful check";
        EXPECT_NEAR(m.value, c.mean(d), n_sigma * m.std_error) << c.name << ": mean of coordinate " << d;
    }
    // Runs after the means are complete, since every product is centred on mean_est. Starting e at
    // d covers the two variances and the single covariance once each.
    for (Eigen::Index d = 0; d < 2; ++d) {
        for (Eigen::Index e = d; e < 2; ++e) {
            const estimate_t m = pooled_estimate(
                runs, [&](const ColVec_t& x) { return (x(d) - mean_est(d)) * (x(e) - mean_est(e)); },
                batches_per_chain);
            EXPECT_NEAR(m.value, c.cov(d, e), n_sigma * m.std_error)
                << c.name << ": covariance (" << d << ", " << e << ")";
        }
    }
}

// The third case repeats the first target with a dense preconditioner: the path of the chain may
// change, but the distribution it recovers must not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Recovery,
    ::testing::Values(RecoveryCase{"Correlated", vec({1.0, -2.0}), mat2(1.0, 0.6, 0.6, 2.0), Mat_t()},
                      RecoveryCase{"BadlyScaled", vec({0.0, 3.0}), mat2(1.0, 0.0, 0.0, 100.0), Mat_t()},
                      RecoveryCase{"CorrelatedPreconditioned", vec({1.0, -2.0}), mat2(1.0, 0.6, 0.6, 2.0),
                                   mat2(1.0, 0.6, 0.6, 2.0)}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) { return std::string(info.param.name); });
