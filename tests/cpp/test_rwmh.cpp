/*
 * Runs the random-walk sampler on small two-dimensional targets and checks the kept draws, the
 * accept count, the number of target calls and the handling of bad input. A run takes its sizes,
 * proposal covariance, scale and engine from the settings record, puts one kept state in each row
 * of the draws matrix and writes the accept count back to the record. Since the record's engine
 * stays where it was, a test can copy it and predict the run's random numbers before or after the
 * call. Failed runs must leave the accept count as it stood.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "mcmc/rwmh.hpp"
#include "test_support.hpp"

using mcmc::algo_settings_t;
using mcmc::ColVec_t;
using mcmc::Mat_t;
using mcmc::rand_engine_t;
using test_support::vec;

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

// Builds a record with a fixed seed so that runs repeat exactly. Fields not set here keep their
// defaults, including the empty covariance and the scale of 1.0.
algo_settings_t small_run(size_t n_burnin, size_t n_keep, unsigned seed = 1) {
    algo_settings_t settings;
    settings.rand_engine.seed(seed);
    settings.rwmh_settings.n_burnin_draws = n_burnin;
    settings.rwmh_settings.n_keep_draws = n_keep;
    return settings;
}

// The proposal step of the first iteration, from an engine in the run's starting state.
ColVec_t first_normals(rand_engine_t engine) {
    // The engine arrives by value, so the caller's copy stays at the starting state. Each normal
    // gets a new distribution, because reusing one could return a cached second value and stop
    // matching the sampler's stream.
    std::normal_distribution<double> first(0.0, 1.0);
    const double z0 = first(engine);
    std::normal_distribution<double> second(0.0, 1.0);
    return vec({z0, second(engine)});
}

}  // namespace

// One covariance and scale with the step they should produce. The step is a plain function
// pointer, so the case lambdas must not capture anything.
struct StepCase {
    const char* name;
    Mat_t cov_mat;
    double par_scale;
    // step as a function of the two normals
    ColVec_t (*step)(const ColVec_t& z);
};

class RwmhProposal : public ::testing::TestWithParam<StepCase> {};

TEST_P(RwmhProposal, FirstStepIsTheScaledCholeskyFactorTimesTheNormals) {
    // A flat target accepts every proposal, so row 0 is the first proposal itself.
    algo_settings_t settings = small_run(0, 1, 3);
    settings.rwmh_settings.cov_mat = GetParam().cov_mat;
    settings.rwmh_settings.par_scale = GetParam().par_scale;
    const ColVec_t z = first_normals(settings.rand_engine);
    const ColVec_t x0 = vec({1.0, -1.0});
    Mat_t draws;
    mcmc::rwmh(x0, [](const ColVec_t&, void*) { return 0.0; }, draws, nullptr, settings);
    const ColVec_t expected = x0 + GetParam().step(z);
    EXPECT_NEAR(draws(0, 0), expected(0), 1e-14) << GetParam().name;
    EXPECT_NEAR(draws(0, 1), expected(1), 1e-14) << GetParam().name;
}

// For a diagonal of 4 and 9 the factor holds the square roots 2 and 3. The dense matrix has the
// lower factor with rows (2, 0) and (1, 2), since 2*2 = 4, 1*2 = 2 and 1*1 + 2*2 = 5, so the step
// is (2 z0, z0 + 2 z1). The 3 x 3 matrix has nine entries where four are needed and is replaced by
// the identity, leaving only the scale of 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, RwmhProposal,
    ::testing::Values(
        StepCase{"empty cov means identity", Mat_t(), 0.5, [](const ColVec_t& z) -> ColVec_t { return 0.5 * z; }},
        StepCase{"wrong entry count means identity", Mat_t::Constant(3, 3, 9.0), 2.0,
                 [](const ColVec_t& z) -> ColVec_t { return 2.0 * z; }},
        StepCase{"diagonal", (Mat_t(2, 2) << 4.0, 0.0, 0.0, 9.0).finished(), 1.0,
                 [](const ColVec_t& z) -> ColVec_t { return vec({2.0 * z(0), 3.0 * z(1)}); }},
        StepCase{"dense", (Mat_t(2, 2) << 4.0, 2.0, 2.0, 5.0).finished(), 1.0,
                 [](const ColVec_t& z) -> ColVec_t { return vec({2.0 * z(0), z(0) + 2.0 * z(1)}); }}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(Rwmh, ChainFollowsTheDrawOrderAndTheStrictMetropolisRule) {
    // An independent replay of the run: n normals, then one uniform, per iteration.
    algo_settings_t settings = small_run(2, 6, 17);
    settings.rwmh_settings.par_scale = 1.7;
    auto log_density = [](const ColVec_t& x) { return -0.5 * x.squaredNorm() - std::pow(x(0), 4); };

    rand_engine_t replay = settings.rand_engine;
    ColVec_t state = vec({0.5, 0.5});
    double state_lp = log_density(state);
    std::vector<ColVec_t> expected_rows;
    size_t expected_accepts = 0;
    // Eight iterations are the two burn-in ones plus the six kept ones.
    for (int it = 0; it < 8; ++it) {
        ColVec_t z(2);
        for (int i = 0; i < 2; ++i) {
            std::normal_distribution<double> fresh(0.0, 1.0);
            z(i) = fresh(replay);
        }
        // The covariance is left empty, which means identity, so the step is just the scale times
        // the normals.
        const ColVec_t proposal = state + 1.7 * z;
        const double lp = log_density(proposal);
        std::uniform_real_distribution<double> unif(std::nextafter(0.0, 1.0), 1.0);
        // The uniform is drawn even when the proposal is certain to be accepted. Skipping it then
        // would shift all later normals.
        const double u = unif(replay);
        // The cap at 0 limits the ratio to 1, and u stays below 1, so a proposal that is no worse
        // is accepted. A drop of 1 in log density gives exp(-1), about 0.37, and is accepted only
        // when u is below that.
        if (std::exp(std::min(0.0, lp - state_lp)) > u) {
            state = proposal;
            state_lp = lp;
            // The comparison adds 1 from the third iteration on, so accepts during burn-in move
            // the chain but are not counted.
            expected_accepts += it >= 2;
        }
        if (it >= 2) {
            // The state is stored after a rejection too, so a rejected proposal repeats the
            // previous row.
            expected_rows.push_back(state);
        }
    }

    Mat_t draws;
    const rand_engine_t engine_before = settings.rand_engine;
    mcmc::rwmh(vec({0.5, 0.5}), [&](const ColVec_t& x, void*) { return log_density(x); }, draws, nullptr, settings);
    ASSERT_EQ(draws.rows(), 6);
    for (int r = 0; r < 6; ++r) {
        EXPECT_NEAR((draws.row(r).transpose() - expected_rows[r]).norm(), 0.0, 1e-12) << "row " << r;
    }
    EXPECT_EQ(settings.rwmh_settings.n_accept_draws, expected_accepts);
    // A run of only accepts or only rejects would leave one branch of the rule untested.
    EXPECT_GT(expected_accepts, 0u);
    EXPECT_LT(expected_accepts, 6u) << "the fixture should mix accepts and rejects";
    EXPECT_EQ(settings.rand_engine, engine_before) << "the caller's engine never advances";
}

TEST(Rwmh, CallsTheTargetOncePerIterationPlusTheStart) {
    algo_settings_t settings = small_run(4, 0);
    // The stale 99 must be overwritten with 0, which shows that the count is written even when
    // nothing is kept.
    settings.rwmh_settings.n_accept_draws = 99;
    size_t calls = 0;
    // The matrix starts as 3 x 3 and must come back as 0 x 2: no rows, but still one column per
    // coordinate.
    Mat_t draws = Mat_t::Ones(3, 3);
    mcmc::rwmh(vec({0, 0}), [&](const ColVec_t&, void*) { return static_cast<double>(++calls); }, draws, nullptr,
               settings);
    EXPECT_EQ(calls, 5u) << "burn-in still runs with no kept draws";
    EXPECT_EQ(draws.rows(), 0);
    EXPECT_EQ(draws.cols(), 2);
    EXPECT_EQ(settings.rwmh_settings.n_accept_draws, 0u);
}

TEST(Rwmh, FlatTargetAcceptsEveryKeptProposal) {
    algo_settings_t settings = small_run(10, 50);
    Mat_t draws;
    mcmc::rwmh(vec({0, 0}), [](const ColVec_t&, void*) { return 3.0; }, draws, nullptr, settings);
    // The ten burn-in proposals are accepted as well, so a count of 60 would mean that they had
    // leaked into the total.
    EXPECT_EQ(settings.rwmh_settings.n_accept_draws, 50u);
}

// A target with one value at the start and another everywhere else, with the expected fate of the
// first proposal.
struct StartCase {
    const char* name;
    double start_value;     // log density at the start
    double elsewhere;       // log density at every other point
    bool expect_moves;      // whether the first proposal is accepted
};

class RwmhNonFinite : public ::testing::TestWithParam<StartCase> {};

TEST_P(RwmhNonFinite, HandlesNonFiniteLogDensities) {
    const StartCase c = GetParam();
    algo_settings_t settings = small_run(0, 5);
    const ColVec_t x0 = vec({0.25, 0.75});
    Mat_t draws;
    // The exact comparison with x0 is enough to recognise the start, because a rejected chain
    // keeps that very point and a proposal with a nonzero step differs from it.
    mcmc::rwmh(x0, [&](const ColVec_t& x, void*) { return x == x0 ? c.start_value : c.elsewhere; }, draws, nullptr,
               settings);
    // With no burn-in, row 0 is the state after the first proposal, so it differs from x0 only if
    // that proposal was accepted.
    const bool moved = draws.row(0).transpose() != x0;
    EXPECT_EQ(moved, c.expect_moves) << c.name;
    if (!c.expect_moves) {
        EXPECT_EQ(settings.rwmh_settings.n_accept_draws, 0u) << c.name;
        for (int r = 0; r < draws.rows(); ++r) {
            EXPECT_EQ(draws.row(r).transpose(), x0) << c.name;
        }
    }
}

// Plain subtraction does not settle these cases. From -inf to -inf the difference is NaN, yet the
// move must be accepted; to +inf the capped ratio would be 1, yet the move must be rejected.
// Leaving +inf for 1e300 gives a difference of -inf and a ratio of 0, which can't exceed u.
INSTANTIATE_TEST_SUITE_P(Cases, RwmhNonFinite,
                         ::testing::Values(StartCase{"NaN proposals are rejected", 0.0, nan_value, false},
                                           StartCase{"+inf proposals are rejected", 0.0, inf_value, false},
                                           StartCase{"-inf start accepts any proposal", -inf_value, -inf_value, true},
                                           StartCase{"NaN start accepts the first proposal", nan_value, -50.0, true},
                                           StartCase{"+inf start never moves", inf_value, 1e300, false}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(Rwmh, SameRecordTwiceGivesTheSameDraws) {
    algo_settings_t settings = small_run(5, 20);
    auto target = [](const ColVec_t& x, void*) { return -x.squaredNorm(); };
    Mat_t first;
    Mat_t second;
    mcmc::rwmh(vec({1, 1}), target, first, nullptr, settings);
    // The second run can repeat the first only because the record's engine was not advanced by it.
    mcmc::rwmh(vec({1, 1}), target, second, nullptr, settings);
    EXPECT_EQ(first, second);
}

TEST(Rwmh, NullRecordRunsDefaultsAndWritesNothing) {
    size_t calls = 0;
    Mat_t draws;
    EXPECT_TRUE(mcmc::internal::rwmh_impl(
        vec({0, 0}), [&](const ColVec_t& x, void*) { ++calls; return -x.squaredNorm(); }, draws, nullptr, nullptr));
    // 2001 is one call for the start plus 1000 burn-in and 1000 kept iterations.
    EXPECT_EQ(calls, 2001u);
    EXPECT_EQ(draws.rows(), 1000);

    algo_settings_t defaults = small_run(1000, 1000, 5489);
    Mat_t expected;
    mcmc::rwmh(vec({0, 0}), [](const ColVec_t& x, void*) { return -x.squaredNorm(); }, expected, nullptr, defaults);
    EXPECT_EQ(draws, expected) << "a null record is the default record with the engine's default seed";
}

// A covariance that must be refused, with the part of the error message that tells its reason from
// the others.
struct BadCovCase {
    const char* name;
    Mat_t cov_mat;
    const char* message_part;
};

class RwmhBadCov : public ::testing::TestWithParam<BadCovCase> {};

TEST_P(RwmhBadCov, RefusesAnUnusableCovarianceBeforeEvaluating) {
    algo_settings_t settings = small_run(0, 5);
    settings.rwmh_settings.cov_mat = GetParam().cov_mat;
    // A nonzero count set beforehand shows that a refused run does not reset it.
    settings.rwmh_settings.n_accept_draws = 4;
    size_t calls = 0;
    Mat_t draws;
    // A try block is used rather than EXPECT_THROW because the message text is checked as well as
    // the type.
    try {
        mcmc::rwmh(vec({0, 0}), [&](const ColVec_t&, void*) { return static_cast<double>(++calls); }, draws, nullptr,
                   settings);
        FAIL() << "expected std::invalid_argument for " << GetParam().name;
    } catch (const std::invalid_argument& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("must be a 2 x 2 symmetric positive definite matrix"), std::string::npos) << message;
        EXPECT_NE(message.find(GetParam().message_part), std::string::npos) << message;
    }
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(settings.rwmh_settings.n_accept_draws, 4u);
}

// The 1 x 4 matrix has the four entries that a 2 x 2 needs, so it is refused for its shape rather
// than replaced by the identity. The indefinite one is symmetric, but its determinant is 1 - 4 =
// -3. The NaN one must be reported as non-finite, although NaN never equals itself and an
// entry-by-entry symmetry test would fail on it too.
INSTANTIATE_TEST_SUITE_P(
    Cases, RwmhBadCov,
    ::testing::Values(BadCovCase{"1 x 4", (Mat_t(1, 4) << 1, 0, 0, 1).finished(), "shape (1, 4)"},
                      BadCovCase{"non-symmetric", (Mat_t(2, 2) << 2, 1, 0, 2).finished(), "non-symmetric"},
                      BadCovCase{"indefinite", (Mat_t(2, 2) << 1, 2, 2, 1).finished(), "not positive definite"},
                      BadCovCase{"NaN", (Mat_t(2, 2) << 1, nan_value, nan_value, 1).finished(), "non-finite"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(Rwmh, ExceptionFromTheTargetLeavesTheRecordUnwritten) {
    algo_settings_t settings = small_run(0, 10);
    settings.rwmh_settings.n_accept_draws = 7;
    int calls = 0;
    Mat_t draws;
    EXPECT_THROW(mcmc::rwmh(vec({0, 0}),
                            [&](const ColVec_t&, void*) -> double {
                                // Call 1 is the start, so the fourth call falls in the third
                                // iteration. Two kept proposals have been accepted by then, and
                                // the record must still show 7 rather than 2.
                                if (++calls == 4) throw std::runtime_error("target failed");
                                return 0.0;
                            },
                            draws, nullptr, settings),
                 std::runtime_error);
    EXPECT_EQ(settings.rwmh_settings.n_accept_draws, 7u);
}
