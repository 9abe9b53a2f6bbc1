/*
 * Checks the default values and copy behaviour of the settings record, and then exactly how the
 * uniform and normal draws use the engine. The draw tests mostly compare a tested engine with a
 * second one in the same starting state: equal values show that the same numbers were drawn, and
 * equal engines afterwards show that the same amount of the stream was used. Calls that must not
 * draw are checked against a snapshot taken beforehand. Because the comparisons are exact, a
 * change in the order or number of draws fails here even if the distribution stays correct.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "misc/mcmc_structs.hpp"
#include "stats/rand.hpp"
#include "test_support.hpp"

using mcmc::algo_settings_t;
using mcmc::ColVec_t;
using mcmc::rand_engine_t;
using test_support::engine_text;

TEST(Settings, DefaultRecordHasEveryDefault) {
    const algo_settings_t settings;
    EXPECT_EQ(settings.rand_engine, rand_engine_t());
    EXPECT_FALSE(settings.vals_bound);
    EXPECT_EQ(settings.lower_bounds.size(), 0);
    EXPECT_EQ(settings.rwmh_settings.n_burnin_draws, 1000u);
    EXPECT_EQ(settings.rwmh_settings.n_keep_draws, 1000u);
    EXPECT_EQ(settings.rwmh_settings.omp_n_threads, -1);
    EXPECT_EQ(settings.rwmh_settings.par_scale, 1.0);
    EXPECT_EQ(settings.rwmh_settings.cov_mat.size(), 0);
    EXPECT_EQ(settings.mala_settings.step_size, 1.0);
    EXPECT_EQ(settings.automala_settings.n_adapt_draws, 100u);
    EXPECT_EQ(settings.hmc_settings.n_leap_steps, 1u);
    EXPECT_EQ(settings.nuts_settings.n_adapt_draws, 1000u);
    EXPECT_EQ(settings.nuts_settings.target_accept_rate, 0.55);
    EXPECT_EQ(settings.nuts_settings.max_tree_depth, 10u);
    EXPECT_EQ(settings.nuts_settings.gamma_val, 0.05);
    EXPECT_EQ(settings.nuts_settings.t0_val, 10.0);
    EXPECT_EQ(settings.nuts_settings.kappa_val, 0.75);
    EXPECT_EQ(settings.rmhmc_settings.n_fp_steps, 5u);
    EXPECT_EQ(settings.aees_settings.n_initial_draws, 1000u);
    EXPECT_EQ(settings.aees_settings.n_rings, 5u);
    EXPECT_EQ(settings.aees_settings.ee_prob_par, 0.1);
    EXPECT_FALSE(settings.de_settings.jumps);
    EXPECT_EQ(settings.de_settings.n_pop, 100u);
    EXPECT_EQ(settings.de_settings.par_b, 0.0001);
    EXPECT_EQ(settings.de_settings.par_gamma_jump, 2.0);
    // Only the range is checked, because this value is not a fixed default like the others.
    EXPECT_LE(settings.rng_seed_value, 0xFFFFFFFFull) << "the seed value is one 32-bit device draw";
}

TEST(Settings, TwoDefaultRecordsShareTheStreamOfSeed5489) {
    algo_settings_t a;
    algo_settings_t b;
    // 5489 is the standard library's default seed for its Mersenne Twister engines, so a
    // default-built engine equals one seeded explicitly with it.
    EXPECT_EQ(a.rand_engine, rand_engine_t(5489u));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(stats::runif(a.rand_engine), stats::runif(b.rand_engine));
    }
}

TEST(Settings, CopyAssignmentCopiesEngineStateAndMatrices) {
    algo_settings_t source;
    // The seed and position both differ from a default record, so an assignment that skipped the
    // engine would be noticed below.
    source.rand_engine.seed(99);
    source.rand_engine.discard(17);  // a position index inside the state block
    source.rng_seed_value = 99;
    source.rwmh_settings.cov_mat = mcmc::Mat_t::Identity(3, 3);
    source.mala_settings.n_accept_draws = 7;

    algo_settings_t target;
    target = source;
    EXPECT_EQ(engine_text(target.rand_engine), engine_text(source.rand_engine));
    EXPECT_EQ(target.rwmh_settings.cov_mat, source.rwmh_settings.cov_mat);
    EXPECT_EQ(target.mala_settings.n_accept_draws, 7u);

    // One draw from each side keeps the two engines in step. The later extra draw from the target
    // alone is what must make their states differ.
    const double from_target = stats::runif(target.rand_engine);
    EXPECT_EQ(from_target, stats::runif(source.rand_engine));
    // Drawing from one leaves the other where it was.
    target.rwmh_settings.cov_mat(0, 0) = 5.0;
    // The source keeps the 1.0 from its identity matrix although the target's entry is now 5.0, so
    // the matrices share no storage.
    EXPECT_EQ(source.rwmh_settings.cov_mat(0, 0), 1.0);
    stats::runif(target.rand_engine);
    EXPECT_NE(engine_text(target.rand_engine), engine_text(source.rand_engine));
}

TEST(Runif, StaysInsideTheOpenUnitInterval) {
    rand_engine_t engine(1);
    for (int i = 0; i < 100000; ++i) {
        const double u = stats::runif(engine);
        // ASSERT stops at the first bad draw instead of reporting up to 100000 failures.
        ASSERT_GT(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
}

TEST(Runif, UsesOneEngineOutputPerDrawFromTheMovedLowerEnd) {
    rand_engine_t engine(3);
    rand_engine_t reference(3);
    // The standard distribution covers [a, b) and may return a itself. Starting one double above
    // 2.0 shuts out 2.0, which gives the open interval (2, 5).
    const double lower = std::nextafter(2.0, 5.0);
    std::uniform_real_distribution<double> dist(lower, 5.0);
    EXPECT_EQ(stats::runif(2.0, 5.0, engine), dist(reference));
    // Both engines have moved by now, so they are reseeded before counting. Equality after
    // discard(1) means that a draw takes a single engine output.
    reference.seed(3);
    reference.discard(1);
    engine.seed(3);
    stats::runif(engine);
    EXPECT_EQ(engine, reference);
}

struct BadUniformCase {
    double a;
    double b;
};

class RunifBadBounds : public ::testing::TestWithParam<BadUniformCase> {};

TEST_P(RunifBadBounds, ReturnsNanWithoutTouchingTheEngine) {
    rand_engine_t engine(11);
    const rand_engine_t before = engine;
    EXPECT_TRUE(std::isnan(stats::runif(GetParam().a, GetParam().b, engine)));
    EXPECT_EQ(engine, before);
}

// Equal bounds leave no value strictly between them, and reversed bounds are no interval at all.
// NaN is tried on each side because ordered comparisons with NaN are false, so a plain a >= b test
// would let it through.
INSTANTIATE_TEST_SUITE_P(Cases, RunifBadBounds,
                         ::testing::Values(BadUniformCase{2.0, 2.0}, BadUniformCase{3.0, 1.0},
                                           BadUniformCase{std::nan(""), 1.0}, BadUniformCase{0.0, std::nan("")}));

// The result is fixed when sigma is zero, yet the draw still uses up engine output, so later draws
// from the same engine shift as they would for another sigma.
TEST(Rnorm, ZeroSigmaGivesTheMeanAndAdvancesTheEngine) {
    rand_engine_t engine(5);
    const rand_engine_t before = engine;
    EXPECT_EQ(stats::rnorm(5.0, 0.0, engine), 5.0);
    EXPECT_NE(engine, before);
}

TEST(Rnorm, BadArgumentsGiveNanWithoutTouchingTheEngine) {
    rand_engine_t engine(5);
    const rand_engine_t before = engine;
    EXPECT_TRUE(std::isnan(stats::rnorm(5.0, -1.0, engine)));
    EXPECT_TRUE(std::isnan(stats::rnorm(std::nan(""), 1.0, engine)));
    EXPECT_TRUE(std::isnan(stats::rnorm(0.0, std::nan(""), engine)));
    // One comparison covers the three calls above, since they share this engine and any draw would
    // have moved it.
    EXPECT_EQ(engine, before);
}

TEST(Rnorm, EveryDrawStartsAFreshDistribution) {
    // A shared distribution would hand out its cached second value; fresh ones never do.
    rand_engine_t engine(8);
    rand_engine_t reference(8);
    for (int i = 0; i < 4; ++i) {
        std::normal_distribution<double> fresh(0.0, 1.0);
        const double expected = fresh(reference) * 2.0 + 1.0;
        EXPECT_EQ(stats::rnorm(1.0, 2.0, engine), expected);
    }
    // A cached second normal would have saved engine output on every other draw and left this
    // engine behind the reference.
    EXPECT_EQ(engine, reference);
}

TEST(RnormVec, FillsInCoordinateOrderAndZeroLengthTouchesNothing) {
    rand_engine_t engine(21);
    rand_engine_t reference(21);
    // The vector is one entry longer than the fill, so the -7.0 at index 3 reveals a write past
    // the requested count.
    ColVec_t filled = ColVec_t::Constant(4, -7.0);
    stats::internal::rnorm_vec_inplace(3, engine, filled);
    for (int i = 0; i < 3; ++i) {
        // The scalar draws are taken for index 0, 1, 2 in turn, so filling in another order would
        // give mismatched entries.
        EXPECT_EQ(filled(i), stats::rnorm(0.0, 1.0, reference));
    }
    EXPECT_EQ(filled(3), -7.0) << "entries past n_vals are left alone";

    // The snapshot is taken after the first fill, so it isolates the zero-length call.
    const rand_engine_t before = engine;
    ColVec_t untouched = ColVec_t::Constant(2, 3.0);
    stats::internal::rnorm_vec_inplace(0, engine, untouched);
    EXPECT_EQ(engine, before);
    EXPECT_EQ(untouched, ColVec_t::Constant(2, 3.0));
}
