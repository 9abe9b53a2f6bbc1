/*
 * Runs the Hamiltonian Monte Carlo sampler on small targets and compares it with results worked
 * out independently. A recording kernel logs each evaluation point, which exposes the inside of a
 * trajectory, and first_draws supplies the run's random numbers so that momentum and acceptance
 * can be predicted. Other tests cover degenerate settings, non-finite densities, refused input,
 * what is written back to the settings record, and bounded runs. The slowest ones check the mean
 * and covariance of long chains with fixed seeds.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gradient_sampler_support.hpp"
#include "mcmc/hmc.hpp"

using mcmc::algo_settings_t;
using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::gradient_log_kernel_t;
using mcmc::Mat_t;
using sampler_support::gaussian_target_t;
using sampler_support::linear_kernel;
using sampler_support::recording_kernel_t;
using test_support::first_draws;
using test_support::first_draws_t;
using test_support::mat2;
using test_support::vec;

namespace {

// Compares unequal to everything, itself included, so a test that expects it must not use an
// equality.
constexpr fp_t nan_val = std::numeric_limits<fp_t>::quiet_NaN();

// Builds the settings record for one run. Fields not set here keep their defaults, so runs are
// unbounded unless a test switches bounds on afterwards. The seed goes into the engine held by the
// record, which makes two records built with equal arguments start from the same random state.
algo_settings_t hmc_record(size_t n_burnin, size_t n_keep, size_t n_leap_steps, fp_t step_size, const Mat_t& precond,
                           std::uint64_t seed) {
    algo_settings_t settings;
    settings.rand_engine.seed(seed);
    settings.hmc_settings.n_burnin_draws = n_burnin;
    settings.hmc_settings.n_keep_draws = n_keep;
    settings.hmc_settings.n_leap_steps = n_leap_steps;
    settings.hmc_settings.step_size = step_size;
    settings.hmc_settings.precond_mat = precond;
    return settings;
}

}  // namespace

TEST(Hmc, KernelCallsFollowTheLeapfrogPattern) {
    // Per leapfrog step: gradient at its start, gradient at its end (which is the next
    // step's start); then the density at the trajectory's end. The state after an
    // iteration is the next iteration's first point.
    const gaussian_target_t target(vec({1.0, -1.0}), mat2(1.0, 0.5, 0.5, 2.0));
    // Wraps the target so that each evaluation is logged in recorder.calls, with its point and
    // whether a gradient was asked for. The recorder has to outlive the run, since its log is read
    // afterwards.
    recording_kernel_t recorder{target.kernel(), {}};
    const size_t n_burnin = 2;
    const size_t n_keep = 5;
    const size_t n_total = n_burnin + n_keep;
    const size_t n_leap = 3;
    // With 3 leapfrog steps an iteration makes 2 * 3 + 1 = 7 calls, so 7 iterations plus the first
    // density give 50 calls, 42 of them with a gradient.
    const size_t per_iter = 2 * n_leap + 1;
    algo_settings_t settings = hmc_record(n_burnin, n_keep, n_leap, 0.6, mat2(1.0, 0.3, 0.3, 1.0), 13);
    const ColVec_t x0 = vec({0.4, 0.2});
    Mat_t draws;

    ASSERT_TRUE(mcmc::hmc(x0, recorder.kernel(), draws, nullptr, settings));

    const auto& calls = recorder.calls;
    ASSERT_EQ(calls.size(), 1 + n_total * per_iter) << "1 + N(2L + 1) kernel calls";
    EXPECT_EQ(recorder.n_gradient_calls(), 2 * n_leap * n_total) << "2LN of them with a gradient";
    // The opening call evaluates only the density at the starting point; the repeating blocks
    // begin at index 1.
    EXPECT_FALSE(calls[0].with_gradient);
    EXPECT_EQ(calls[0].point, x0);

    size_t n_accepted_kept = 0;
    size_t n_moves = 0;
    for (size_t t = 0; t < n_total; ++t) {
        // Block t begins at 1 + 7t, so iteration 2 covers calls 15 to 21. Entry 0 is the gradient
        // at the current state and entry 6 the density at the end point.
        const auto* it = &calls[1 + per_iter * t];
        const ColVec_t& prev = it[0].point;
        for (size_t k = 0; k < n_leap; ++k) {
            EXPECT_TRUE(it[2 * k].with_gradient && it[2 * k + 1].with_gradient)
                << "iteration " << t << ", step " << k;
            // Step 0 has no predecessor in its block; its start is the chain's state, which is
            // checked through prev and after below.
            if (k > 0) {
                EXPECT_EQ(it[2 * k].point, it[2 * k - 1].point)
                    << "iteration " << t << ", step " << k << " starts where the last one ended";
            }
        }
        const ColVec_t& end = it[2 * n_leap].point;
        EXPECT_FALSE(it[2 * n_leap].with_gradient);
        EXPECT_EQ(end, it[2 * n_leap - 1].point) << "iteration " << t << ": density at the trajectory's end";

        // The log holds no accept decision, so the state after iteration t is read from the first
        // point of the next block. The last iteration has no next block, and the last stored row
        // takes its place.
        const ColVec_t after = t + 1 < n_total ? calls[1 + per_iter * (t + 1)].point
                                               : ColVec_t(draws.row(draws.rows() - 1).transpose());
        // Exact equality suits here because the new state must be one of the two recorded points,
        // not a recomputed value.
        const bool accepted = after == end;
        EXPECT_TRUE(accepted || after == prev) << "iteration " << t << " ends at its end point or its state";
        n_moves += accepted ? 1 : 0;
        // Burn-in iterations move the chain but are neither stored nor counted, so row 0 belongs
        // to iteration n_burnin.
        if (t >= n_burnin) {
            EXPECT_EQ(ColVec_t(draws.row(static_cast<Eigen::Index>(t - n_burnin)).transpose()), after)
                << "row " << t - n_burnin << " is the state after iteration " << t;
            n_accepted_kept += accepted ? 1 : 0;
        }
    }
    EXPECT_EQ(settings.hmc_settings.n_accept_draws, n_accepted_kept);
    // A chain that rejected everything would still satisfy the checks in the loop.
    EXPECT_GT(n_moves, 0u) << "the chain must move for this test to mean anything";
}

// One start, linear target and preconditioner. The two hand-worked matrices describe the matrix
// the run ends up using, which differs from the one in the record when that one is replaced by the
// identity. GoogleTest finds PrintTo by argument lookup and prints the short name in place of the
// object.
struct trajectory_case_t {
    const char* name;
    ColVec_t x0;
    ColVec_t grad;       // of the linear target
    Mat_t precond_mat;   // as given in the record
    Mat_t inv_eff;       // by hand: inverse of the matrix the run must use
    Mat_t sqrt_eff;      // by hand: lower Cholesky factor of that matrix
    friend void PrintTo(const trajectory_case_t& c, std::ostream* os) { *os << c.name; }
};

class HmcTrajectory : public ::testing::TestWithParam<trajectory_case_t> {};

TEST_P(HmcTrajectory, EndPointMatchesTheClosedForm) {
    // Constant gradient b: after L steps of size s from momentum p = L_P z the position is
    // x + s P^-1 (L p + s b L^2 / 2), since step k moves along p + (k + 1/2) s b.
    const trajectory_case_t& c = GetParam();
    // With P = I, x = 0.5 and b = 1 the end is 0.5 + 0.3 (3p + 0.3 * 9 / 2) = 0.905 + 0.9p. The 9
    // / 2 is the sum of k + 1/2 over k = 0, 1, 2.
    const fp_t s = 0.3;
    const size_t n_leap = 3;
    recording_kernel_t recorder{linear_kernel(c.grad), {}};
    algo_settings_t settings = hmc_record(0, 1, n_leap, s, c.precond_mat, 2024);
    // The record's engine state fixes the random numbers of the run, so the normals behind the
    // momentum can be obtained before it starts.
    const first_draws_t draws = first_draws(settings, c.x0.size());
    Mat_t out;

    mcmc::hmc(c.x0, recorder.kernel(), out, nullptr, settings);

    const Eigen::Index n = c.x0.size();
    const fp_t L = static_cast<fp_t>(n_leap);
    ASSERT_EQ(recorder.calls.size(), 1 + 2 * n_leap + 1);
    // The last of the 8 calls is the density at the trajectory's end, so the end point is
    // available even if the proposal is then rejected.
    const ColVec_t& end = recorder.calls.back().point;
    for (Eigen::Index i = 0; i < n; ++i) {
        fp_t expected = c.x0(i);
        for (Eigen::Index j = 0; j < n; ++j) {
            fp_t p_j = 0.0;
            for (Eigen::Index m = 0; m < n; ++m) {
                // Builds p = L_P z one coordinate at a time, which gives the momentum the
                // covariance L_P L_P' = P.
                p_j += c.sqrt_eff(j, m) * draws.rand_vec(m);
            }
            expected += s * c.inv_eff(i, j) * (L * p_j + s * c.grad(j) * L * L / 2.0);
        }
        EXPECT_NEAR(end(i), expected, 1e-13) << c.name << ": coordinate " << i;
    }
}

// An empty matrix or one with the wrong number of entries, such as 1 x 3 in two dimensions, stands
// for the identity. For the full matrix [[4, 2], [2, 5]] the determinant is 16, which gives the
// inverse [[5, -2], [-2, 4]] / 16, and the lower factor is [[2, 0], [1, 2]], since 2 * 2 = 4, 1 *
// 2 = 2 and 1 + 4 = 5.
INSTANTIATE_TEST_SUITE_P(
    Hmc, HmcTrajectory,
    ::testing::Values(
        trajectory_case_t{"empty_gives_identity", vec({0.5, -0.5}), vec({1.0, -2.0}), Mat_t(), Mat_t::Identity(2, 2),
                          Mat_t::Identity(2, 2)},
        trajectory_case_t{"wrong_count_gives_identity", vec({0.5, -0.5}), vec({1.0, -2.0}),
                          Mat_t::Constant(1, 3, 7.0), Mat_t::Identity(2, 2), Mat_t::Identity(2, 2)},
        trajectory_case_t{"diagonal_scales_each_coordinate", vec({0.5, -0.5}), vec({1.0, -2.0}),
                          mat2(4.0, 0.0, 0.0, 9.0), mat2(0.25, 0.0, 0.0, 1.0 / 9.0), mat2(2.0, 0.0, 0.0, 3.0)},
        trajectory_case_t{"full_matrix", vec({0.5, -0.5}), vec({1.0, -2.0}), mat2(4.0, 2.0, 2.0, 5.0),
                          mat2(5.0 / 16.0, -2.0 / 16.0, -2.0 / 16.0, 4.0 / 16.0), mat2(2.0, 0.0, 1.0, 2.0)},
        trajectory_case_t{"one_by_one_in_one_dim", vec({3.0}), vec({-1.5}), Mat_t::Constant(1, 1, 9.0),
                          Mat_t::Constant(1, 1, 1.0 / 9.0), Mat_t::Constant(1, 1, 3.0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hmc, AcceptanceFollowsTheHandComputedEnergies) {
    // Independent Gaussian coordinates (precisions q) and a diagonal P: the leapfrog
    // steps and both energies are written out per coordinate. One iteration per seed;
    // the decision must be ln z < H(start) - H(end).
    const fp_t q[2] = {1.0, 0.25};
    // Both coordinates have q / D = 0.5 and so the same scaled step of 1.56. Leapfrog on a
    // Gaussian is stable only while that value stays under 2, so raising s needs care.
    const fp_t D[2] = {2.0, 0.5};
    const fp_t s = 2.2;  // s * sqrt(q / D) = 1.56: stable, but with sizeable energy errors
    const size_t n_leap = 4;
    // The target takes a covariance, hence the reciprocals of the precisions.
    const gaussian_target_t target(vec({0.0, 0.0}), mat2(1.0 / q[0], 0.0, 0.0, 1.0 / q[1]));
    const ColVec_t x0 = vec({0.7, -1.9});

    size_t n_accepted = 0;
    const size_t n_seeds = 40;
    for (std::uint64_t seed = 1; seed <= n_seeds; ++seed) {
        algo_settings_t settings = hmc_record(0, 1, n_leap, s, mat2(D[0], 0.0, 0.0, D[1]), seed);
        const first_draws_t draws = first_draws(settings, 2);
        Mat_t out;
        mcmc::hmc(x0, target.kernel(), out, nullptr, settings);

        // Collects H(start) - H(end). P and the target are both diagonal, so the total energy
        // splits into one independent sum per coordinate.
        fp_t comp_val = 0.0;
        ColVec_t end(2);
        for (int i = 0; i < 2; ++i) {
            fp_t x = x0(i);
            fp_t p = std::sqrt(D[i]) * draws.rand_vec(i);
            const fp_t start_energy = q[i] * x * x / 2.0 + p * p / D[i] / 2.0;
            for (size_t k = 0; k < n_leap; ++k) {
                // Half a momentum step with the gradient -q x, a full position step, then half a
                // momentum step with the gradient at the new position. The order matters, because
                // the second half must see the moved x.
                p += s * (-q[i] * x) / 2.0;
                x += s * p / D[i];
                p += s * (-q[i] * x) / 2.0;
            }
            comp_val += start_energy - (q[i] * x * x / 2.0 + p * p / D[i] / 2.0);
            end(i) = x;
        }
        // ln z is negative for z below 1, so a trajectory that does not raise the energy is
        // accepted, and one that raises it by 0.5 is accepted when z < exp(-0.5) = 0.607.
        const bool expect_accept = std::log(draws.z) < comp_val;
        const ColVec_t row = out.row(0).transpose();
        // The relative tolerance absorbs rounding, because the hand computation orders its
        // operations differently from the sampler.
        EXPECT_TRUE(row.isApprox(expect_accept ? end : x0, 1e-12))
            << "seed " << seed << ": comp_val " << comp_val << ", row " << row.transpose();
        EXPECT_EQ(settings.hmc_settings.n_accept_draws, expect_accept ? 1u : 0u) << "seed " << seed;
        n_accepted += expect_accept ? 1 : 0;
    }
    // Both outcomes must occur among the 40 seeds, or one branch of the rule would go unchecked.
    EXPECT_GT(n_accepted, 0u) << "some trajectories must be accepted for this test to mean anything";
    EXPECT_LT(n_accepted, n_seeds) << "and some rejected";
}

TEST(Hmc, NoLeapfrogStepsAcceptsTheUnchangedState) {
    const gaussian_target_t target(vec({1.0, -1.0}), mat2(1.0, 0.5, 0.5, 2.0));
    recording_kernel_t recorder{target.kernel(), {}};
    algo_settings_t settings = hmc_record(3, 6, 0, 0.5, mat2(2.0, 0.1, 0.1, 1.0), 4);
    const ColVec_t x0 = vec({0.3, 0.9});
    Mat_t draws;

    mcmc::hmc(x0, recorder.kernel(), draws, nullptr, settings);

    // Without steps an iteration needs just the density at its unchanged point, so 3 burn-in and 6
    // kept iterations add 9 calls to the initial one.
    EXPECT_EQ(recorder.calls.size(), 1u + 9u) << "one density call per iteration";
    EXPECT_EQ(recorder.n_gradient_calls(), 0u);
    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        EXPECT_EQ(ColVec_t(draws.row(r).transpose()), x0) << "row " << r;
    }
    EXPECT_EQ(settings.hmc_settings.n_accept_draws, 6u) << "comp_val is exactly 0: always accepted and counted";
}

TEST(Hmc, LeapStepCountUsesItsLow32Bits) {
    const gaussian_target_t target(vec({1.0, -1.0}), mat2(1.0, 0.5, 0.5, 2.0));
    recording_kernel_t recorder{target.kernel(), {}};
    // 2^32 + 3 has the low 32 bits 3. Taken in full it would ask for over four billion steps in
    // each iteration, so the run finishes quickly only if the count is reduced.
    algo_settings_t wide = hmc_record(1, 4, (std::uint64_t{1} << 32) + 3, 0.4, Mat_t(), 21);
    algo_settings_t three = hmc_record(1, 4, 3, 0.4, Mat_t(), 21);
    Mat_t from_wide;
    Mat_t from_three;

    mcmc::hmc(vec({0.0, 0.0}), recorder.kernel(), from_wide, nullptr, wide);
    mcmc::hmc(vec({0.0, 0.0}), target.kernel(), from_three, nullptr, three);

    // One initial call plus 5 iterations of 2 * 3 + 1 calls makes 36.
    EXPECT_EQ(recorder.calls.size(), 1u + 5u * 7u) << "2^32 + 3 steps run as 3";
    EXPECT_EQ(from_wide, from_three);
}

// Density values for a target that is broken either at the start or everywhere else, while its
// gradient stays finite.
struct non_finite_case_t {
    const char* name;
    fp_t at_start;   // log density at the starting point
    fp_t elsewhere;  // log density everywhere else
    friend void PrintTo(const non_finite_case_t& c, std::ostream* os) { *os << c.name; }
};

class HmcNonFinite : public ::testing::TestWithParam<non_finite_case_t> {};

TEST_P(HmcNonFinite, EveryTrajectoryIsRejected) {
    const non_finite_case_t& c = GetParam();
    const ColVec_t x0 = vec({0.3, -0.2});
    // The gradient is that of a standard normal, so the trajectories move normally and only the
    // density can cause the rejection. The pointer is null when the caller wants the density
    // alone.
    const gradient_log_kernel_t kernel = [&](const ColVec_t& x, ColVec_t* grad_out, void*) {
        if (grad_out) {
            *grad_out = -x;
        }
        // The start is recognised by exact comparison, so a trajectory that ends even slightly
        // away from it gets the other value.
        return x == x0 ? c.at_start : c.elsewhere;
    };
    algo_settings_t settings = hmc_record(2, 6, 2, 0.5, Mat_t(), 5);
    Mat_t draws;

    mcmc::hmc(x0, kernel, draws, nullptr, settings);

    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        EXPECT_EQ(ColVec_t(draws.row(r).transpose()), x0) << c.name << ": row " << r;
    }
    EXPECT_EQ(settings.hmc_settings.n_accept_draws, 0u) << c.name;
}

// A NaN on either side makes the energy comparison false. An end at +infinity must be rejected
// too, although a plain comparison would accept it, since its energy would be minus infinity.
INSTANTIATE_TEST_SUITE_P(Hmc, HmcNonFinite,
                         ::testing::Values(non_finite_case_t{"end_nan", -1.0, nan_val},
                                           non_finite_case_t{"end_plus_inf", -1.0, mcmc::posinf},
                                           non_finite_case_t{"end_minus_inf", -1.0, mcmc::neginf},
                                           non_finite_case_t{"start_nan", nan_val, -1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Hmc, StartWithMinusInfinityAcceptsTheFirstFiniteEnd) {
    const ColVec_t x0 = vec({0.3, -0.2});
    const gaussian_target_t target(vec({0.0, 0.0}), Mat_t::Identity(2, 2));
    const gradient_log_kernel_t kernel = [&](const ColVec_t& x, ColVec_t* grad_out, void*) {
        if (grad_out) {
            *grad_out = target.gradient(x);
        }
        // Zero density at the start makes the starting energy +infinity, so the energy difference
        // is +infinity for a finite end and exceeds any ln z.
        return x == x0 ? mcmc::neginf : target.log_density(x);
    };
    algo_settings_t settings = hmc_record(0, 1, 2, 0.5, Mat_t(), 5);
    Mat_t draws;

    mcmc::hmc(x0, kernel, draws, nullptr, settings);

    EXPECT_NE(ColVec_t(draws.row(0).transpose()), x0) << "prev_U is +inf: the first trajectory is accepted";
    EXPECT_EQ(settings.hmc_settings.n_accept_draws, 1u);
}

TEST(Hmc, NoKeptDrawsStillRunsTheBurnIn) {
    const gaussian_target_t target(vec({0.0, 0.0, 0.0}), Mat_t::Identity(3, 3));
    recording_kernel_t recorder{target.kernel(), {}};
    algo_settings_t settings = hmc_record(4, 0, 2, 0.5, Mat_t(), 3);
    // A recognisable old value: the run has to replace it with 0 even though no draw is kept.
    settings.hmc_settings.n_accept_draws = 99;
    // The output arrives with an unrelated shape and must leave with no rows but still one column
    // per coordinate.
    Mat_t draws = Mat_t::Ones(5, 7);

    mcmc::hmc(vec({1.0, 2.0, 3.0}), recorder.kernel(), draws, nullptr, settings);

    EXPECT_EQ(draws.rows(), 0);
    EXPECT_EQ(draws.cols(), 3);
    EXPECT_EQ(recorder.calls.size(), 1u + 4u * 5u) << "the burn-in iterations call the kernel";
    EXPECT_EQ(settings.hmc_settings.n_accept_draws, 0u) << "overwritten, not accumulated";
}

TEST(Hmc, NullRecordRunsTheDefaults) {
    const gaussian_target_t target(vec({0.0, 0.0}), Mat_t::Identity(2, 2));
    const ColVec_t x0 = vec({0.5, 0.5});
    recording_kernel_t recorder{target.kernel(), {}};
    Mat_t from_null;
    Mat_t from_default;
    algo_settings_t defaults;

    // The internal entry takes the record by pointer, and a null pointer has to behave exactly
    // like a default-constructed record.
    mcmc::internal::hmc_impl(x0, recorder.kernel(), from_null, nullptr, nullptr);
    mcmc::hmc(x0, target.kernel(), from_default, nullptr, defaults);

    EXPECT_EQ(from_null.rows(), 1000);
    // One leapfrog step costs 2 gradient calls and 1 density call, so 2000 iterations and the
    // initial density give 6001.
    EXPECT_EQ(recorder.calls.size(), 1u + 2000u * 3u) << "1000 + 1000 iterations of one leapfrog step";
    EXPECT_EQ(from_null, from_default) << "step size 1, identity and the engine's default state";
}

TEST(Hmc, RunsAreReproducibleAndWriteBackOnlyTheAcceptanceCount) {
    const gaussian_target_t target(vec({1.0, -1.0}), mat2(1.0, 0.5, 0.5, 2.0));
    const algo_settings_t before = hmc_record(5, 20, 4, 0.4, mat2(1.0, 0.2, 0.2, 1.0), 77);
    // The untouched copy in before is the reference for the field-by-field comparison at the end.
    algo_settings_t settings = before;
    Mat_t first;
    Mat_t second;

    mcmc::hmc(vec({0.0, 0.0}), target.kernel(), first, nullptr, settings);
    const size_t n_accept = settings.hmc_settings.n_accept_draws;
    // The same record is used again on purpose: had the first run advanced its engine, this one
    // would give other draws.
    mcmc::hmc(vec({0.0, 0.0}), target.kernel(), second, nullptr, settings);

    EXPECT_EQ(first, second) << "the caller's engine is not advanced, so the draws repeat";
    EXPECT_EQ(settings.hmc_settings.n_accept_draws, n_accept);
    EXPECT_LE(n_accept, 20u);
    EXPECT_TRUE(settings.rand_engine == before.rand_engine) << "the engine is left alone";
    EXPECT_EQ(settings.hmc_settings.step_size, before.hmc_settings.step_size);
    EXPECT_EQ(settings.hmc_settings.n_leap_steps, before.hmc_settings.n_leap_steps);
    EXPECT_EQ(settings.hmc_settings.precond_mat, before.hmc_settings.precond_mat);
    EXPECT_EQ(settings.hmc_settings.n_keep_draws, before.hmc_settings.n_keep_draws);
    EXPECT_EQ(settings.hmc_settings.n_burnin_draws, before.hmc_settings.n_burnin_draws);
}

TEST(Hmc, KernelExceptionLeavesTheAcceptanceCountAlone) {
    const gaussian_target_t target(vec({0.0}), Mat_t::Identity(1, 1));
    int n_calls = 0;
    const gradient_log_kernel_t kernel = [&](const ColVec_t& x, ColVec_t* grad_out, void* data) {
        // The first density is call 1 and each iteration takes 5, so call 20 falls in the fourth
        // iteration, at the gradient that ends its second step. The run is then well past its
        // set-up and has not finished.
        if (++n_calls == 20) {
            throw std::runtime_error("target failed");
        }
        return target.kernel()(x, grad_out, data);
    };
    algo_settings_t settings = hmc_record(0, 10, 2, 0.5, Mat_t(), 1);
    // A marker value that can survive only if the count is written after a complete run.
    settings.hmc_settings.n_accept_draws = 1234;
    Mat_t draws;

    EXPECT_THROW(mcmc::hmc(vec({0.1}), kernel, draws, nullptr, settings), std::runtime_error);
    EXPECT_EQ(settings.hmc_settings.n_accept_draws, 1234u);
}

struct refusal_case_t {
    const char* name;
    Mat_t precond_mat;
    friend void PrintTo(const refusal_case_t& c, std::ostream* os) { *os << c.name; }
};

class HmcRefusal : public ::testing::TestWithParam<refusal_case_t> {};

TEST_P(HmcRefusal, UnusablePreconditionerIsRefusedBeforeAnyKernelCall) {
    const refusal_case_t& c = GetParam();
    const gaussian_target_t target(vec({0.0, 0.0}), Mat_t::Identity(2, 2));
    recording_kernel_t recorder{target.kernel(), {}};
    algo_settings_t settings = hmc_record(1, 1, 2, 0.5, c.precond_mat, 1);
    Mat_t draws;

    // A plain try block, because the message has to be inspected as well as the type. Any other
    // exception type leaves the test body and fails it.
    try {
        mcmc::hmc(vec({0.0, 0.0}), recorder.kernel(), draws, nullptr, settings);
        ADD_FAILURE() << c.name << ": expected std::invalid_argument";
    } catch (const std::invalid_argument& err) {
        EXPECT_NE(std::string(err.what()).find("precond (hmc_settings.precond_mat)"), std::string::npos)
            << "the message names the matrix: " << err.what();
    }
    // The matrix has to be checked before the first density evaluation, so a costly target is not
    // called for a run that cannot start.
    EXPECT_TRUE(recorder.calls.empty()) << c.name;
}

// The 1 x 4 matrix has the right number of entries in the wrong shape and is refused, unlike a
// wrong number of entries, which gives the identity. The matrix [[1, 2], [2, 1]] is symmetric but
// has the eigenvalues 3 and -1.
INSTANTIATE_TEST_SUITE_P(
    Hmc, HmcRefusal,
    ::testing::Values(refusal_case_t{"one_by_four", Mat_t::Ones(1, 4)},
                      refusal_case_t{"not_symmetric", mat2(1.0, 0.5, 0.0, 1.0)},
                      refusal_case_t{"singular", mat2(1.0, 1.0, 1.0, 1.0)},
                      refusal_case_t{"not_positive_definite", mat2(1.0, 2.0, 2.0, 1.0)},
                      refusal_case_t{"non_finite", mat2(nan_val, 0.0, 0.0, 1.0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hmc, GradientOfTheWrongLengthIsRefused) {
    const gradient_log_kernel_t kernel = [](const ColVec_t& x, ColVec_t* grad_out, void*) {
        // Returns one entry where two are needed, while the density stays finite, so the length
        // alone must cause the refusal.
        if (grad_out) {
            *grad_out = ColVec_t::Zero(x.size() - 1);
        }
        return 0.0;
    };
    algo_settings_t settings = hmc_record(0, 3, 2, 0.5, Mat_t(), 1);
    Mat_t draws;
    EXPECT_THROW(mcmc::hmc(vec({0.0, 0.0}), kernel, draws, nullptr, settings), std::invalid_argument);
    EXPECT_EQ(settings.hmc_settings.n_accept_draws, 0u) << "nothing written back";
}

struct recovery_case_t {
    const char* name;
    Mat_t precond_mat;
    fp_t step_size;
    size_t n_leap_steps;
    friend void PrintTo(const recovery_case_t& c, std::ostream* os) { *os << c.name; }
};

class HmcRecovery : public ::testing::TestWithParam<recovery_case_t> {};

TEST_P(HmcRecovery, RecoversMeanAndCovarianceOfCorrelatedGaussian) {
    // Four chains of 20000 kept draws from different starts; seeds fixed in advance.
    const recovery_case_t& c = GetParam();
    const ColVec_t mean = vec({1.0, -2.0});
    // The standard deviations are 1 and 2, so the correlation is 1.6 / (1 * 2) = 0.8.
    const Mat_t cov = mat2(1.0, 1.6, 1.6, 4.0);  // correlation 0.8
    const gaussian_target_t target(mean, cov);
    const std::vector<ColVec_t> starts = {vec({0.0, 0.0}), vec({2.0, -4.0}), vec({1.5, 0.0}), vec({-1.0, -3.0})};

    std::vector<Mat_t> chains;
    for (size_t k = 0; k < starts.size(); ++k) {
        // Each chain gets its own seed, 201 to 204; equal seeds would make the chains share their
        // random numbers.
        algo_settings_t settings = hmc_record(500, 20000, c.n_leap_steps, c.step_size, c.precond_mat, 201 + k);
        Mat_t draws;
        mcmc::hmc(starts[k], target.kernel(), draws, nullptr, settings);
        chains.push_back(draws);
        const fp_t accept_rate = static_cast<fp_t>(settings.hmc_settings.n_accept_draws) / 20000.0;
        // The acceptance count covers kept draws only, hence the division by 20000 without the 500
        // burn-in iterations.
        EXPECT_GT(accept_rate, 0.2) << c.name << ": chain " << k << " barely moves";
    }
    sampler_support::expect_mean_and_covariance(chains, mean, cov);
}

// The preconditioner acts as the momentum covariance, so the inverse of the target covariance is
// the matching choice: in those units the target is round. Trajectory lengths are 0.3 * 10 = 3 and
// 0.4 * 6 = 2.4.
INSTANTIATE_TEST_SUITE_P(
    Hmc, HmcRecovery,
    ::testing::Values(recovery_case_t{"identity", Mat_t(), 0.3, 10},
                      recovery_case_t{"matching_preconditioner", mat2(1.0, 1.6, 1.6, 4.0).inverse(), 0.4, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HmcBounded, InfiniteBoundsGiveTheUnboundedChain) {
    const gaussian_target_t target(vec({1.0, -1.0}), mat2(1.0, 0.5, 0.5, 2.0));
    algo_settings_t unbounded = hmc_record(0, 30, 3, 0.5, mat2(1.0, 0.3, 0.3, 1.0), 8);
    algo_settings_t bounded = unbounded;
    bounded.vals_bound = true;
    // A NaN bound has to count as no bound, just like the infinite ones.
    bounded.lower_bounds = vec({mcmc::neginf, nan_val});
    bounded.upper_bounds = vec({mcmc::posinf, mcmc::posinf});
    Mat_t expected;
    Mat_t draws;

    mcmc::hmc(vec({0.2, 0.1}), target.kernel(), expected, nullptr, unbounded);
    mcmc::hmc(vec({0.2, 0.1}), target.kernel(), draws, nullptr, bounded);

    // Compared with a tolerance, since the bounded run reaches the same numbers through different
    // arithmetic.
    EXPECT_TRUE(draws.isApprox(expected, 1e-12)) << draws << "\nvs\n" << expected;
    EXPECT_EQ(bounded.hmc_settings.n_accept_draws, unbounded.hmc_settings.n_accept_draws);
}

TEST(HmcBounded, RunOnABoxRecoversTheTarget) {
    // x_i ~ Gamma(3, 1) independently, both coordinates bounded below by 0 (mean 3,
    // variance 3); the momentum update rescales the gradient by J.
    const gradient_log_kernel_t kernel = [](const ColVec_t& x, ColVec_t* grad_out, void*) {
        // Derivative of 2 ln x - x, the Gamma(3, 1) log density without its constant: 2 / x - 1,
        // which is zero at the mode x = 2.
        if (grad_out) {
            *grad_out = (2.0 / x.array() - 1.0).matrix();
        }
        return (2.0 * x.array().log() - x.array()).sum();
    };
    // Starting points have to lie strictly inside the box, because the log density needs positive
    // coordinates.
    const std::vector<ColVec_t> starts = {vec({1.0, 1.0}), vec({5.0, 2.0}), vec({2.0, 6.0}), vec({3.0, 3.0})};
    std::vector<Mat_t> chains;
    for (size_t k = 0; k < starts.size(); ++k) {
        algo_settings_t settings = hmc_record(500, 20000, 4, 0.4, mat2(1.0, 0.5, 0.5, 1.0), 401 + k);
        settings.vals_bound = true;
        settings.lower_bounds = vec({0.0, 0.0});
        settings.upper_bounds = vec({mcmc::posinf, mcmc::posinf});
        Mat_t draws;
        mcmc::hmc(starts[k], kernel, draws, nullptr, settings);
        // Strictly greater: a draw on the bound itself would have the log density -infinity.
        EXPECT_GT(draws.minCoeff(), 0.0) << "draws stay in the box";
        chains.push_back(draws);
    }
    sampler_support::expect_mean_and_covariance(chains, vec({3.0, 3.0}), mat2(3.0, 0.0, 0.0, 3.0));
}
