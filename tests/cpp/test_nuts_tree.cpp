// Exact checks of the NUTS building blocks on tiny targets: the leapfrog step, subtree
// ends, counts, statistics and random draws, the slice and divergence boundaries, the
// U-turn test and the initial step-size search.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gradient_sampler_support.hpp"
#include "mcmc/nuts_tree.hpp"
#include "stats/rand.hpp"

using mcmc::algo_settings_t;
using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;
using mcmc::rand_engine_t;
using mcmc::internal::box_t;
using mcmc::internal::nuts_build_tree;
using mcmc::internal::nuts_find_initial_step_size;
using mcmc::internal::nuts_integrator_t;
using sampler_support::flat_target;
using sampler_support::function_target;
using sampler_support::gaussian_target_t;
using target_t = sampler_support::function_target_t;
using test_support::vec;

namespace {

// As a log slice level, -inf puts each state in the slice, since -H >= -inf holds even for an
// infinite H. A finite state then cannot count as divergent either, so the tests that pass -inf
// isolate the other rules.
constexpr fp_t inf = std::numeric_limits<fp_t>::infinity();
constexpr fp_t nan_val = std::numeric_limits<fp_t>::quiet_NaN();

// Zero mean, the precision as given.
target_t gaussian_target(const Mat_t& precision) {
    // Callers compute the matching potential by hand as 0.5 * x . (precision * x), with no
    // normalising constant. A constant in the log density would shift each leaf's energy against
    // prev_U and break the acceptance checks.
    return function_target(gaussian_target_t::from_precision(ColVec_t::Zero(precision.rows()), precision));
}

// log density g . x, gradient g.
target_t linear_target(const ColVec_t& g) {
    // Both lambdas copy g, so the target stays valid after a temporary argument is gone. With a
    // constant gradient the two half kicks of a step add up to step * g, which lets the cases
    // below be worked out by hand.
    return {[g](const ColVec_t& x) { return g.dot(x); }, [g](const ColVec_t&) -> ColVec_t { return g; }};
}

// An unbounded integrator over the target; the box comes from a default record.
struct integrator_fixture_t {
    // Held by reference because the tests read the call counters from the same target that the
    // kernel updates. The target therefore has to outlive the fixture.
    target_t& target;
    nuts_integrator_t integrator;
    // The zero vector given to the box only supplies a dimension, taken from the matrix, so the
    // matrix must have as many rows as the target has coordinates.
    integrator_fixture_t(target_t& target_inp, const Mat_t& inv_precond_matrix)
        : target(target_inp),
          integrator(target_inp.kernel(), box_t(algo_settings_t(), ColVec_t::Zero(inv_precond_matrix.rows())),
                     inv_precond_matrix) {}
};

// Independent leapfrog: half kick, drift with M^-1, half kick.
struct state_t {
    // Position and momentum at one point of a trajectory. Aggregate order matters: the tests
    // brace-initialise it as {draw, mntm}, and both members have the same type, so a swap would
    // still compile.
    ColVec_t draw;
    ColVec_t mntm;
};

// Takes the bare gradient function rather than the kernel, so reference steps do not show up in
// the target's call counters and can be run before the counts are checked. A negative step_size
// integrates backwards.
state_t reference_leapfrog(const state_t& state, fp_t step_size, const Mat_t& inv_precond_matrix,
                           const std::function<ColVec_t(const ColVec_t&)>& gradient) {
    const ColVec_t mntm_half = state.mntm + 0.5 * step_size * gradient(state.draw);
    const ColVec_t draw = state.draw + step_size * (inv_precond_matrix * mntm_half);
    // The second half kick needs the gradient at the new position. Reusing the one from the start
    // of the step would give a different integrator.
    return {draw, mntm_half + 0.5 * step_size * gradient(draw)};
}

// The tolerance is absolute near zero and relative for large entries: an expected 0 allows 1e-12,
// an expected 4 allows 5e-12. The size assertion leaves this helper before a mismatch could index
// out of range, but it does not end the calling test.
void expect_vec_near(const ColVec_t& actual, const ColVec_t& expected, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (Eigen::Index i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual(i), expected(i), 1e-12 * (1.0 + std::abs(expected(i)))) << what << ", entry " << i;
    }
}

// The outputs of one subtree.
struct tree_out_t {
    ColVec_t new_draw, draw_pos, draw_neg, mntm_pos, mntm_neg;
    // The starting values 99 and -1 cannot be right answers here: the trees have at most 4 leaves,
    // s_val is 0 or 1, and alpha_val is a sum of terms of at least 0. An output the builder fails
    // to write is therefore caught.
    size_t n_val = 99;
    size_t s_val = 99;
    fp_t alpha_val = -1.0;
    size_t n_alpha_val = 99;
};

// prev_U and prev_K are the energies that leaves are measured against. They are passed separately
// from the start state, so a test can choose them freely. The engine goes by reference so that the
// caller can compare its state after the build.
tree_out_t build(integrator_fixture_t& fixture, int direction_val, fp_t step_size, fp_t log_rand_val, fp_t prev_U,
                 fp_t prev_K, const state_t& start, size_t tree_depth, rand_engine_t& engine) {
    tree_out_t out;
    // The outputs run position before momentum, and within each pair the forward end before the
    // backward end. Four of them share one type, so the compiler would not notice a swapped pair.
    nuts_build_tree(direction_val, step_size, log_rand_val, prev_U, prev_K, start.draw, start.mntm,
                    fixture.integrator.inv_precond_matrix(), fixture.integrator.box_log_kernel_fn,
                    fixture.integrator.leap_frog_fn, tree_depth, out.new_draw, out.draw_pos, out.draw_neg,
                    out.mntm_pos, out.mntm_neg, out.n_val, out.s_val, out.alpha_val, out.n_alpha_val, engine,
                    nullptr);
    return out;
}

// Kinetic energy r . (M^-1 r) / 2 with the same inverse matrix that the drift uses. For r = (0.5,
// 0.4) and diag(1, 0.5) it is 0.5 * (0.25 + 0.08) = 0.165.
fp_t kinetic(const ColVec_t& mntm, const Mat_t& inv_precond_matrix) {
    return 0.5 * mntm.dot(inv_precond_matrix * mntm);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Leapfrog integrator

TEST(NutsLeapFrog, StepMatchesHandComputationWithTwoGradientsPerStep) {
    // Off-diagonal entries in both matrices couple the coordinates, so an integrator that used
    // just the diagonals would fail.
    Mat_t precision(2, 2);
    precision << 2.0, 0.5, 0.5, 1.0;
    Mat_t inv_precond(2, 2);
    inv_precond << 1.5, 0.2, 0.2, 0.5;
    target_t target = gaussian_target(precision);
    integrator_fixture_t fixture(target, inv_precond);

    state_t state{vec({0.7, -0.3}), vec({0.4, 1.1})};
    // Both passes start from the same state, because draw and mntm are fresh copies each time. The
    // negative size checks that the sign alone reverses the integration.
    for (fp_t step_size : {0.25, -0.25}) {
        ColVec_t draw = state.draw;
        ColVec_t mntm = state.mntm;
        // Resets the gradient count, so the expected 6 holds for each pass on its own.
        target.grad_points.clear();
        fixture.integrator.leap_frog_fn(step_size, 3, draw, mntm, nullptr);

        // First step at 0.25: the gradient is (-1.25, -0.05), the half-kicked momentum (0.24375,
        // 1.09375), and the new position (0.84609375, -0.15109375). The loop then feeds each
        // result into the next step.
        state_t expected = state;
        for (int k = 0; k < 3; ++k) {
            expected = reference_leapfrog(expected, step_size, inv_precond, target.gradient);
        }
        expect_vec_near(draw, expected.draw, "position after 3 steps of " + std::to_string(step_size));
        expect_vec_near(mntm, expected.mntm, "momentum after 3 steps of " + std::to_string(step_size));
        // Three steps at two gradients each make 6. Carrying the end gradient over to the next
        // step would make 4 and fail here.
        EXPECT_EQ(target.n_grad_calls(), 6u) << "each leapfrog step evaluates the gradient twice, afresh";
        EXPECT_EQ(target.n_plain_calls, 0u) << "the integrator never asks for the log density alone";
    }
}

TEST(NutsLeapFrog, MomentumUpdateIsHalfAKickAndWrappedTargetNeverAsksForGradient) {
    target_t target = linear_target(vec({1.0, -2.0}));
    integrator_fixture_t fixture(target, Mat_t::Identity(2, 2));

    // The gradient is constant, so the position (5, 5) has no influence; it is there to expose
    // swapped arguments, which would give (5.25, 4.5). The expected entries are 0.5 + 0.5 * 1 / 2
    // = 0.75 and 0.5 - 0.5 * 2 / 2 = 0.
    const ColVec_t mntm = fixture.integrator.mntm_update_fn(vec({5.0, 5.0}), vec({0.5, 0.5}), nullptr, 0.5, nullptr);
    expect_vec_near(mntm, vec({0.75, 0.0}), "p + (eps * g) / 2");

    // g . x = 1 - 2 = -1 is exact in floating point, so plain equality is enough.
    EXPECT_EQ(fixture.integrator.box_log_kernel_fn(vec({1.0, 1.0}), nullptr, nullptr), -1.0);
    EXPECT_EQ(target.n_plain_calls, 1u);
    EXPECT_EQ(target.n_grad_calls(), 1u) << "only the momentum update asks for a gradient";
}

TEST(NutsLeapFrog, GradientOfWrongLengthIsRefused) {
    // The gradient has one entry for a position of two. The integrator has to reject this itself
    // instead of adding vectors of different lengths.
    target_t target{[](const ColVec_t&) { return 0.0; }, [](const ColVec_t&) -> ColVec_t { return vec({1.0}); }};
    integrator_fixture_t fixture(target, Mat_t::Identity(2, 2));
    ColVec_t draw = vec({0.0, 0.0});
    ColVec_t mntm = vec({1.0, 1.0});
    EXPECT_THROW(fixture.integrator.leap_frog_fn(0.1, 1, draw, mntm, nullptr), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------
// Subtrees

class NutsTreeDepthZero : public ::testing::TestWithParam<int> {};

// Depth 0 is the recursion's base case: one step, from which the builder must fill both ends, the
// candidate and the statistics. Run for both directions, since the direction enters a leaf only
// through the sign of the step.
TEST_P(NutsTreeDepthZero, OneLeapfrogStepIsBothEndsAndTheCandidateWithoutRandomDraws) {
    const int direction_val = GetParam();
    const Mat_t inv_precond = vec({1.0, 0.5}).asDiagonal();
    target_t target = gaussian_target(Mat_t::Identity(2, 2));
    integrator_fixture_t fixture(target, inv_precond);

    const state_t start{vec({0.3, -0.2}), vec({0.5, 0.4})};
    // The start energy is 0.5 * 0.13 = 0.065 potential plus 0.165 kinetic, 0.23 in total. The
    // leaf's acceptance term is measured against this sum.
    const fp_t prev_U = 0.5 * start.draw.squaredNorm();
    const fp_t prev_K = kinetic(start.mntm, inv_precond);
    rand_engine_t engine(7);
    const rand_engine_t engine_before = engine;

    // The step size is passed positive and the builder applies direction_val itself, which is why
    // the reference below multiplies the two.
    const tree_out_t out = build(fixture, direction_val, 0.3, -inf, prev_U, prev_K, start, 0, engine);

    const state_t leaf = reference_leapfrog(start, direction_val * 0.3, inv_precond, target.gradient);
    expect_vec_near(out.new_draw, leaf.draw, "candidate");
    expect_vec_near(out.draw_pos, leaf.draw, "forward end");
    expect_vec_near(out.draw_neg, leaf.draw, "backward end");
    expect_vec_near(out.mntm_pos, leaf.mntm, "forward momentum");
    expect_vec_near(out.mntm_neg, leaf.mntm, "backward momentum");
    EXPECT_EQ(out.n_val, 1u);
    EXPECT_EQ(out.s_val, 1u);
    EXPECT_EQ(out.n_alpha_val, 1u);
    const fp_t leaf_H = 0.5 * leaf.draw.squaredNorm() + kinetic(leaf.mntm, inv_precond);
    // The statistic is min(1, exp(H_start - H_leaf)), so a leaf that lowers the energy counts as 1
    // and no more.
    EXPECT_NEAR(out.alpha_val, std::min(1.0, std::exp((prev_U + prev_K) - leaf_H)), 1e-12);
    EXPECT_EQ(engine, engine_before) << "a single leaf draws no random number";
    EXPECT_EQ(target.n_grad_calls(), 2u);
    EXPECT_EQ(target.n_plain_calls, 1u) << "one potential per leaf";
}

INSTANTIATE_TEST_SUITE_P(BothDirections, NutsTreeDepthZero, ::testing::Values(-1, 1));

class NutsTreeDepthTwo : public ::testing::TestWithParam<int> {};

// Depth 2 has four leaves and three inner nodes, the smallest tree in which the merging of two
// merged halves can be seen. The expected values come from an independent trajectory and a
// replayed copy of the engine.
TEST_P(NutsTreeDepthTwo, EndsCountsStatisticsAndCandidateFollowTheDrawOrder) {
    const int direction_val = GetParam();
    const fp_t step_size = 0.1;
    const Mat_t inv_precond = vec({1.0, 0.5}).asDiagonal();
    target_t target = gaussian_target(Mat_t::Identity(2, 2));
    integrator_fixture_t fixture(target, inv_precond);

    const state_t start{vec({0.3, -0.2}), vec({0.5, 0.4})};
    const fp_t prev_U = 0.5 * start.draw.squaredNorm();
    const fp_t prev_K = kinetic(start.mntm, inv_precond);

    // states[k] is k + 1 steps from the start in the tree's direction.
    std::vector<state_t> states;
    state_t state = start;
    fp_t expected_alpha = 0.0;
    for (int k = 0; k < 4; ++k) {
        state = reference_leapfrog(state, direction_val * step_size, inv_precond, target.gradient);
        states.push_back(state);
        const fp_t H = 0.5 * state.draw.squaredNorm() + kinetic(state.mntm, inv_precond);
        // The builder returns the sum over leaves, not the mean. The number of terms comes back in
        // n_alpha_val, and dividing is left to the caller.
        expected_alpha += std::min(1.0, std::exp((prev_U + prev_K) - H));
    }

    rand_engine_t engine(2024);
    // Copied before the build, so that it yields the same uniforms the builder consumed.
    rand_engine_t replay = engine;
    const tree_out_t out = build(fixture, direction_val, step_size, -inf, prev_U, prev_K, start, 2, engine);

    // One uniform per inner node, in completion order: first pair, second pair, root;
    // each takes the later half's candidate with probability n''/(n' + n'').
    const fp_t z_first = stats::runif(replay);
    const fp_t z_second = stats::runif(replay);
    const fp_t z_root = stats::runif(replay);
    // With each state in the slice the probability is 1 / (1 + 1) at a pair and 2 / (2 + 2) at the
    // root, so 0.5 in both places. The comparison is strict: a uniform of exactly 0.5 keeps the
    // earlier half.
    const size_t first_pick = 0.5 > z_first ? 1 : 0;
    const size_t second_pick = 0.5 > z_second ? 3 : 2;
    // The two pair picks are made before the root chooses between them. For z_first = 0.7,
    // z_second = 0.2 and z_root = 0.4 they are 0 and 3, and the root takes 3.
    const size_t pick = 0.5 > z_root ? second_pick : first_pick;

    const state_t& inner = states[0];
    const state_t& outer = states[3];
    // Building forward, the backward end stays at the first leaf while the forward end moves
    // outwards. Building backward mirrors this, so the two outputs change roles.
    const bool forward = direction_val == 1;
    expect_vec_near(forward ? out.draw_neg : out.draw_pos, inner.draw, "end next to the start");
    expect_vec_near(forward ? out.mntm_neg : out.mntm_pos, inner.mntm, "momentum next to the start");
    expect_vec_near(forward ? out.draw_pos : out.draw_neg, outer.draw, "far end, 4 steps out");
    expect_vec_near(forward ? out.mntm_pos : out.mntm_neg, outer.mntm, "momentum at the far end");
    expect_vec_near(out.new_draw, states[pick].draw, "candidate chosen by the replayed uniforms");
    EXPECT_EQ(out.n_val, 4u) << "with log_rand_val = -inf every state is in the slice";
    EXPECT_EQ(out.s_val, 1u) << "four short steps make no U-turn";
    EXPECT_EQ(out.n_alpha_val, 4u);
    EXPECT_NEAR(out.alpha_val, expected_alpha, 1e-12);
    EXPECT_EQ(engine, replay) << "exactly three uniforms: one per inner node";
    EXPECT_EQ(target.n_grad_calls(), 8u);
    EXPECT_EQ(target.n_plain_calls, 4u);
}

INSTANTIATE_TEST_SUITE_P(BothDirections, NutsTreeDepthTwo, ::testing::Values(-1, 1));

// Flat target, start 0 with momentum 1 and step 1: the leaf is x = 1 with U = 0 and
// K = 0.5, so -H = -0.5 and (1000 - U) - K = 999.5.
struct boundary_case_t {
    std::string name;
    // Each boundary is tested with the exact value and its neighbouring double from
    // std::nextafter, which fixes whether the comparison includes equality.
    fp_t log_rand_val;
    // Log density at the leaf alone. The start keeps the flat value, and its energies are passed
    // to the builder directly.
    fp_t leaf_log_density;
    size_t n_val;
    size_t s_val;
    fp_t alpha_val;
};

class NutsTreeBoundary : public ::testing::TestWithParam<boundary_case_t> {};

TEST_P(NutsTreeBoundary, SliceMembershipAndDivergence) {
    const boundary_case_t& c = GetParam();
    // The threshold 0.5 lies between the start at 0 and the leaf at 1, so the special value
    // applies to the leaf only.
    target_t target = flat_target([](const ColVec_t& x) { return x(0) > 0.5; }, c.leaf_log_density);
    integrator_fixture_t fixture(target, Mat_t::Identity(1, 1));
    rand_engine_t engine(1);

    const tree_out_t out = build(fixture, 1, 1.0, c.log_rand_val, 0.0, 0.5, {vec({0.0}), vec({1.0})}, 0, engine);

    EXPECT_EQ(out.new_draw(0), 1.0);
    EXPECT_EQ(out.n_val, c.n_val) << "slice membership is -H >= log_rand_val";
    EXPECT_EQ(out.s_val, c.s_val) << "divergence is (1000 - U) - K <= log_rand_val";
    // Exact equality works because exp(0) is 1 and exp(-inf) is 0. A flat leaf has the start's
    // energy 0.5 and gives 1; an infinite potential gives 0.
    EXPECT_EQ(out.alpha_val, c.alpha_val);
}

// The NaN case shows that NaN is treated as a potential of +inf: -inf >= -inf puts the leaf in the
// slice, and (1000 - inf) - 0.5 = -inf <= -inf marks it divergent. Had NaN been left in place,
// both comparisons would be false and n_val would be 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, NutsTreeBoundary,
    ::testing::Values(boundary_case_t{"OnSliceBoundary", -0.5, 0.0, 1, 1, 1.0},
                      boundary_case_t{"JustAboveSlice", std::nextafter(-0.5, 0.0), 0.0, 0, 1, 1.0},
                      boundary_case_t{"OnDivergenceBound", 999.5, 0.0, 0, 0, 1.0},
                      boundary_case_t{"JustInsideDivergenceBound", std::nextafter(999.5, 0.0), 0.0, 0, 1, 1.0},
                      boundary_case_t{"NanDensityCountsForInfiniteSlice", -inf, nan_val, 1, 0, 0.0},
                      boundary_case_t{"MinusInfDensityOutsideFiniteSlice", -1.0, -inf, 0, 0, 0.0}),
    [](const auto& info) { return info.param.name; });

// Flat target, step 1 from 0 with momentum 1: state k sits at x = k. Points from
// `nan_from` on have a NaN log density and stop their subtree.
struct stop_case_t {
    std::string name;
    // Chosen halfway between two integer states, so it is clear which leaf is the first to fail:
    // 2.5 spares 1 and 2, 1.5 spares just 1.
    fp_t nan_from;
    fp_t forward_end;
    size_t n_val;
    size_t n_alpha_val;
    // Counts the divergent leaf as well: it contributes 0 to alpha_val but still one term to the
    // average.
    fp_t alpha_val;
    size_t n_uniforms;
    size_t n_leapfrog_steps;
};

class NutsTreeStop : public ::testing::TestWithParam<stop_case_t> {};

// The slice level -1 admits the flat states, whose -H is -0.5, and excludes the NaN ones. Depth 2
// would need four leaves, so the step and uniform counts show where the build stopped.
TEST_P(NutsTreeStop, StoppedHalfEndsTheSubtreeEarly) {
    const stop_case_t& c = GetParam();
    target_t target = flat_target([&c](const ColVec_t& x) { return x(0) >= c.nan_from; }, nan_val);
    integrator_fixture_t fixture(target, Mat_t::Identity(1, 1));
    rand_engine_t engine(99);
    rand_engine_t replay = engine;

    const tree_out_t out = build(fixture, 1, 1.0, -1.0, 0.0, 0.5, {vec({0.0}), vec({1.0})}, 2, engine);

    // Only the first pair {1, 2} can have both its states in the slice.
    const fp_t z_first = stats::runif(replay);
    // Starts at 1 because z_first was the first uniform. The remaining ones are drawn only to
    // bring replay to the builder's position in the stream.
    for (size_t k = 1; k < c.n_uniforms; ++k) {
        stats::runif(replay);
    }
    // A half that contributes no slice state has probability 0 / n = 0, and 0 > z is false, so it
    // cannot supply the candidate. With n_val = 1 the answer is thus 1 whatever z_first is; with
    // n_val = 2 the first pair's draw decides between 1 and 2.
    const fp_t expected_candidate = (c.n_val == 2 && 0.5 > z_first) ? 2.0 : 1.0;

    EXPECT_EQ(out.s_val, 0u);
    EXPECT_EQ(out.draw_neg(0), 1.0);
    EXPECT_EQ(out.draw_pos(0), c.forward_end) << "the stopped half's end is the subtree's end";
    EXPECT_EQ(out.new_draw(0), expected_candidate);
    EXPECT_EQ(out.n_val, c.n_val);
    EXPECT_EQ(out.n_alpha_val, c.n_alpha_val);
    EXPECT_EQ(out.alpha_val, c.alpha_val);
    EXPECT_EQ(engine, replay) << "one uniform per inner node whose first half did not stop";
    EXPECT_EQ(target.n_grad_calls(), 2 * c.n_leapfrog_steps);
}

// In the first case the pair {1, 2} draws one uniform and the root another, while the second pair
// draws none because its first leaf stopped. In the second case leaf 1 was fine, so its pair still
// draws once, and the root returns without drawing.
INSTANTIATE_TEST_SUITE_P(Cases, NutsTreeStop,
                         ::testing::Values(
                             // first half {1, 2} completes; the second half stops at its first leaf 3
                             stop_case_t{"SecondHalfDiverges", 2.5, 3.0, 2, 3, 2.0, 2, 3},
                             // the first half's second leaf 2 diverges: no second half, no root draw
                             stop_case_t{"FirstHalfDiverges", 1.5, 2.0, 1, 2, 1.0, 1, 2}),
                         [](const auto& info) { return info.param.name; });

// Linear targets with step 1 give exact leapfrog states (see each case).
struct uturn_case_t {
    std::string name;
    Mat_t inv_precond;
    ColVec_t gradient;
    ColVec_t mntm;
    // Depth 1 tests a single pair of leaves; depth 2 adds the comparison between the outermost
    // ends.
    size_t tree_depth;
    size_t s_val;
};

class NutsTreeUTurn : public ::testing::TestWithParam<uturn_case_t> {};

// The tree goes on while d . r is at least 0 at both ends, where d is the forward position minus
// the backward one. Equality counts as going on.
TEST_P(NutsTreeUTurn, EndsAreComparedWithPlainDotProducts) {
    const uturn_case_t& c = GetParam();
    target_t target = linear_target(c.gradient);
    integrator_fixture_t fixture(target, c.inv_precond);
    rand_engine_t engine(3);
    const state_t start{ColVec_t::Zero(c.gradient.size()), c.mntm};

    // With the slice at -inf these finite leaves cannot diverge, so s_val = 0 can come from the
    // U-turn test alone. prev_U is 0 because the linear log density vanishes at the origin.
    const tree_out_t out = build(fixture, 1, 1.0, -inf, 0.0, kinetic(c.mntm, c.inv_precond), start, c.tree_depth,
                                 engine);
    EXPECT_EQ(out.s_val, c.s_val);
}

// In TurnAcrossHalvesStops both pairs pass on their own: the first has d = 0, and the second goes
// from (0, -1.5) to (-2, -2.5), where d = -2 gives products 3 and 5. The stop therefore has to
// come from the test at the root.
INSTANTIATE_TEST_SUITE_P(
    Cases, NutsTreeUTurn,
    ::testing::Values(
        // states (0.5, 0), (0, -1): d . r_neg is exactly 0, which does not stop
        uturn_case_t{"ZeroDotDoesNotStop", Mat_t::Identity(1, 1), vec({-1.0}), vec({1.0}), 1, 1},
        // states (1, 0.5), (1, -0.5): d = 0
        uturn_case_t{"ZeroDistanceDoesNotStop", Mat_t::Identity(1, 1), vec({-1.0}), vec({1.5}), 1, 1},
        // ends (1, 0.5) and (-2, -2.5): d . r_neg = -1.5
        uturn_case_t{"TurnAcrossHalvesStops", Mat_t::Identity(1, 1), vec({-1.0}), vec({1.5}), 2, 0},
        // ends ((2, 10), (2, 1)) and ((4, 8), (2, -2)): d . r = 2 and 8, whereas
        // d . (M^-1 r) at the backward end would be -4
        uturn_case_t{"PlainNotPreconditionedMomentum", Mat_t(vec({1.0, 4.0}).asDiagonal()), vec({0.0, -3.0}),
                     vec({2.0, 4.0}), 1, 1}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Initial step-size search

// Piecewise-constant 1-D target (gradient 0): log density `start` below 0.3, `near` on
// [0.3, 1.5) and `far` from 1.5 on. The momentum 2^-30 has a kinetic energy far below
// the rounding of the log density, so a trial's log ratio is exactly the log density at
// its end point 2^-30 * eps.
struct search_case_t {
    std::string name;
    fp_t start_value;
    fp_t near_value;
    fp_t far_value;
    fp_t start_step_size;
    fp_t expected_step_size;
    // Includes the first trial at the unchanged start size, so a search that never changes the
    // step has 1.
    size_t n_trials;
};

class NutsStepSizeSearch : public ::testing::TestWithParam<search_case_t> {};

// The first trial fixes the direction: a ratio above one half doubles, otherwise the search
// halves. It goes on until the ratio reaches or crosses one half, and returns the step of the last
// trial.
TEST_P(NutsStepSizeSearch, DoublesOrHalvesFromTheFirstTrial) {
    const search_case_t& c = GetParam();
    // The end points used, 0.25, 0.5, 1 and 2, lie well away from the borders 0.3 and 1.5.
    // Rounding in the step size therefore cannot move a trial into another piece.
    target_t target{[&c](const ColVec_t& x) {
                        return x(0) < 0.3 ? c.start_value : (x(0) < 1.5 ? c.near_value : c.far_value);
                    },
                    [](const ColVec_t& x) -> ColVec_t { return ColVec_t::Zero(x.size()); }};
    integrator_fixture_t fixture(target, Mat_t::Identity(1, 1));
    const ColVec_t draw = vec({0.0});
    // With zero gradient the momentum never changes, so a step of 2^k ends at 2^(k - 30); for
    // example 2^29 ends at 0.5.
    const ColVec_t mntm = vec({std::ldexp(1.0, -30)});

    const fp_t step_size = nuts_find_initial_step_size(draw, mntm, fixture.integrator.inv_precond_matrix(),
                                                       fixture.integrator.box_log_kernel_fn,
                                                       fixture.integrator.leap_frog_fn, nullptr, c.start_step_size);

    // The search works on log(step size): exp(log(x)) is x up to a few ulps of log(x).
    EXPECT_NEAR(step_size, c.expected_step_size, 1e-13 * c.expected_step_size);
    EXPECT_EQ(target.n_grad_calls(), 2 * c.n_trials) << "one leapfrog step per trial";
    EXPECT_EQ(target.n_plain_calls, 1 + c.n_trials) << "the start's potential plus one per trial";
    EXPECT_EQ(draw(0), 0.0) << "inputs stay untouched";
    EXPECT_EQ(mntm(0), std::ldexp(1.0, -30));
}

// The threshold in log form, about -0.693. The cases with this exact value and with its lower
// neighbour leave no slack: the search must tell the two doubles apart.
const fp_t log_half = std::log(0.5);

INSTANTIATE_TEST_SUITE_P(
    Cases, NutsStepSizeSearch,
    ::testing::Values(
        // trial ends: 2^30 -> x = 1 (ratio 1/2 exactly): no change
        search_case_t{"RatioExactlyHalfKeepsStart", 0.0, log_half, log_half, std::ldexp(1.0, 30), std::ldexp(1.0, 30),
                      1},
        // 2^30 -> x = 1 and 2^29 -> 0.5 are below half; 2^28 -> 0.25 has ratio 1
        search_case_t{"HalvesUntilRatioReachesHalf", 0.0, -1.0, -1.0, std::ldexp(1.0, 30), std::ldexp(1.0, 28), 3},
        // just below half at the first trial still halves
        search_case_t{"JustBelowHalfHalves", 0.0, std::nextafter(log_half, -inf), 0.0, std::ldexp(1.0, 29),
                      std::ldexp(1.0, 28), 2},
        // 2^29 -> 0.5 above half; 2^30 -> 1 above; 2^31 -> 2 below: stop there
        search_case_t{"DoublesUntilRatioDropsToHalf", 0.0, -0.5, -1.0, std::ldexp(1.0, 29), std::ldexp(1.0, 31), 3},
        // a ratio of exactly one half stops the doubling too
        search_case_t{"DoublingStopsAtExactlyHalf", 0.0, -0.5, log_half, std::ldexp(1.0, 29), std::ldexp(1.0, 31), 3},
        // NaN everywhere: the first ratio is inf - inf, direction -1 and no further trial
        search_case_t{"NanRatioKeepsStart", nan_val, nan_val, nan_val, std::ldexp(1.0, 30), std::ldexp(1.0, 30), 1}),
    [](const auto& info) { return info.param.name; });

// The predicate is false everywhere, so the log density is 0 throughout and the momentum is kept.
// Energy is conserved exactly at whatever step size, and the ratio alone would never end the
// doubling.
TEST(NutsStepSizeSearch, FlatTargetStopsAtTheDoublingLimit) {
    target_t target = flat_target([](const ColVec_t&) { return false; }, 0.0);
    integrator_fixture_t fixture(target, Mat_t::Identity(2, 2));

    const fp_t step_size = nuts_find_initial_step_size(vec({0.0, 0.0}), vec({0.3, -0.1}),
                                                       fixture.integrator.inv_precond_matrix(),
                                                       fixture.integrator.box_log_kernel_fn,
                                                       fixture.integrator.leap_frog_fn, nullptr, 0.5);

    const size_t limit = mcmc::internal::nuts_max_step_size_search_steps;
    // One factor of 2 per allowed search step: a limit of 3, say, would give 0.5 * 8 = 4.
    const fp_t expected = std::ldexp(0.5, static_cast<int>(limit));
    EXPECT_NEAR(step_size, expected, 1e-12 * expected) << "every trial's ratio is 1, so it doubles to the limit";
    EXPECT_TRUE(std::isfinite(step_size));
    // The first trial comes on top of the limited number of doublings, hence limit + 1 leapfrog
    // steps.
    EXPECT_EQ(target.n_grad_calls(), 2 * (limit + 1));
}

TEST(NutsStepSizeSearch, GaussianResultSatisfiesTheStoppingRule) {
    // Checked against independent leapfrog trials: the returned step's ratio is on the
    // far side of one half, and the step before it (half or double) was not.
    target_t target = gaussian_target(Mat_t::Identity(1, 1));
    integrator_fixture_t fixture(target, Mat_t::Identity(1, 1));
    const state_t start{vec({0.8}), vec({-0.6})};
    // Start energy minus end energy, the log of the acceptance ratio. The start energy is 0.32 +
    // 0.18 = 0.5.
    auto log_ratio = [&](fp_t step_size) {
        const state_t end = reference_leapfrog(start, step_size, Mat_t::Identity(1, 1), target.gradient);
        return (0.5 * start.draw.squaredNorm() + 0.5 * start.mntm.squaredNorm()) -
               (0.5 * end.draw.squaredNorm() + 0.5 * end.mntm.squaredNorm());
    };

    // One start for each direction. At 16 the step overshoots to about -111 and the energy
    // explodes, so the ratio is almost 0; at 1/64 the energy is nearly conserved and the ratio is
    // close to 1.
    for (fp_t start_step_size : {16.0, 1.0 / 64.0}) {
        const fp_t step_size = nuts_find_initial_step_size(start.draw, start.mntm, Mat_t::Identity(1, 1),
                                                           fixture.integrator.box_log_kernel_fn,
                                                           fixture.integrator.leap_frog_fn, nullptr, start_step_size);
        if (start_step_size > 1.0) {
            ASSERT_LT(log_ratio(start_step_size), log_half) << "this start must halve";
            EXPECT_LT(step_size, start_step_size);
            EXPECT_GE(log_ratio(step_size), log_half) << "halving stops at the first ratio of at least one half";
            // Twice the result is the trial just before it when halving. Checking that it still
            // failed shows that the search did not go one step too far.
            EXPECT_LT(log_ratio(2.0 * step_size), log_half) << "and not earlier";
        } else {
            ASSERT_GT(log_ratio(start_step_size), log_half) << "this start must double";
            EXPECT_GT(step_size, start_step_size);
            EXPECT_LE(log_ratio(step_size), log_half) << "doubling stops at the first ratio of at most one half";
            // When doubling, the previous trial is half the result, and it must still have been
            // above the threshold.
            EXPECT_GT(log_ratio(0.5 * step_size), log_half) << "and not earlier";
        }
        // Negative when the search doubled. Compared with a tolerance because the step size goes
        // through log and exp, so the power of two is not exact to the last bit.
        const fp_t n_halvings = std::log2(start_step_size / step_size);
        EXPECT_NEAR(n_halvings, std::round(n_halvings), 1e-9) << "the result is the start times a power of two";
    }
}
