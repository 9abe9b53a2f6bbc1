#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gradient_sampler_support.hpp"
#include "mcmc/mala.hpp"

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

constexpr fp_t nan_val = std::numeric_limits<fp_t>::quiet_NaN();

algo_settings_t mala_record(size_t n_burnin, size_t n_keep, fp_t step_size, const Mat_t& precond,
                            std::uint64_t seed) {
    algo_settings_t settings;
    settings.rand_engine.seed(seed);
    settings.mala_settings.n_burnin_draws = n_burnin;
    settings.mala_settings.n_keep_draws = n_keep;
    settings.mala_settings.step_size = step_size;
    settings.mala_settings.precond_mat = precond;
    return settings;
}

}  // namespace

TEST(Mala, KernelCallsFollowTheIterationPattern) {
    // Per iteration: gradient at the state, density at the proposal, gradient at the
    // proposal, gradient at the state again. The state after an iteration is the next
    // iteration's first point, and kept rows and n_accept_draws must agree with it.
    const gaussian_target_t target(vec({1.0, -1.0}), mat2(1.0, 0.5, 0.5, 2.0));
    recording_kernel_t recorder{target.kernel(), {}};
    const size_t n_burnin = 3;
    const size_t n_keep = 5;
    const size_t n_total = n_burnin + n_keep;
    algo_settings_t settings = mala_record(n_burnin, n_keep, 1.1, mat2(1.0, 0.3, 0.3, 1.0), 11);
    const ColVec_t x0 = vec({0.4, 0.2});
    Mat_t draws;

    ASSERT_TRUE(mcmc::mala(x0, recorder.kernel(), draws, nullptr, settings));

    const auto& calls = recorder.calls;
    ASSERT_EQ(calls.size(), 1 + 4 * n_total) << "1 + 4N kernel calls";
    EXPECT_EQ(recorder.n_gradient_calls(), 3 * n_total) << "3N of them with a gradient";
    EXPECT_FALSE(calls[0].with_gradient);
    EXPECT_EQ(calls[0].point, x0) << "the first call is the density at the start";

    size_t n_accepted_kept = 0;
    size_t n_moves = 0;
    for (size_t t = 0; t < n_total; ++t) {
        const auto* it = &calls[1 + 4 * t];
        EXPECT_TRUE(it[0].with_gradient && !it[1].with_gradient && it[2].with_gradient && it[3].with_gradient)
            << "gradient pattern of iteration " << t;
        const ColVec_t& prev = it[0].point;
        const ColVec_t& prop = it[1].point;
        EXPECT_EQ(it[2].point, prop) << "iteration " << t << ": the correction's first mean is at the proposal";
        EXPECT_EQ(it[3].point, prev) << "iteration " << t << ": its second mean is at the state";

        const ColVec_t after = t + 1 < n_total ? calls[1 + 4 * (t + 1)].point
                                               : ColVec_t(draws.row(draws.rows() - 1).transpose());
        const bool accepted = after == prop;
        EXPECT_TRUE(accepted || after == prev) << "iteration " << t << " ends at its proposal or its state";
        n_moves += accepted ? 1 : 0;
        if (t >= n_burnin) {
            EXPECT_EQ(ColVec_t(draws.row(static_cast<Eigen::Index>(t - n_burnin)).transpose()), after)
                << "row " << t - n_burnin << " is the state after iteration " << t;
            n_accepted_kept += accepted ? 1 : 0;
        }
    }
    EXPECT_EQ(settings.mala_settings.n_accept_draws, n_accepted_kept) << "acceptances of the kept iterations";
    EXPECT_GT(n_moves, 0u) << "the chain must move for this test to mean anything";
    EXPECT_LT(n_moves, n_total) << "and must reject at least once";
}

struct proposal_case_t {
    const char* name;
    ColVec_t x0;
    ColVec_t grad;      // of the linear target
    Mat_t precond_mat;  // as given in the record
    Mat_t precond_eff;  // by hand: the matrix the run must use
    Mat_t sqrt_eff;     // by hand: its lower Cholesky factor
    friend void PrintTo(const proposal_case_t& c, std::ostream* os) { *os << c.name; }
};

class MalaProposal : public ::testing::TestWithParam<proposal_case_t> {};

TEST_P(MalaProposal, FirstProposalIsTheLangevinStep) {
    // new_draw = x + (s^2 / 2) P b + s L z, worked out coordinate by coordinate.
    const proposal_case_t& c = GetParam();
    const fp_t s = 0.8;
    recording_kernel_t recorder{linear_kernel(c.grad), {}};
    algo_settings_t settings = mala_record(0, 1, s, c.precond_mat, 2024);
    const first_draws_t draws = first_draws(settings, c.x0.size());
    Mat_t out;

    mcmc::mala(c.x0, recorder.kernel(), out, nullptr, settings);

    const Eigen::Index n = c.x0.size();
    ASSERT_EQ(recorder.calls.size(), 5u);
    const ColVec_t& proposal = recorder.calls[2].point;
    for (Eigen::Index i = 0; i < n; ++i) {
        fp_t expected = c.x0(i);
        for (Eigen::Index j = 0; j < n; ++j) {
            expected += (s * s / 2.0) * c.precond_eff(i, j) * c.grad(j) + s * c.sqrt_eff(i, j) * draws.rand_vec(j);
        }
        EXPECT_NEAR(proposal(i), expected, 1e-13) << c.name << ": coordinate " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mala, MalaProposal,
    ::testing::Values(
        proposal_case_t{"empty_gives_identity", vec({0.5, -0.5}), vec({1.0, -2.0}), Mat_t(), Mat_t::Identity(2, 2),
                        Mat_t::Identity(2, 2)},
        proposal_case_t{"wrong_count_gives_identity", vec({0.5, -0.5}), vec({1.0, -2.0}), Mat_t::Constant(1, 3, 7.0),
                        Mat_t::Identity(2, 2), Mat_t::Identity(2, 2)},
        proposal_case_t{"three_by_three_in_two_dims_gives_identity", vec({0.5, -0.5}), vec({1.0, -2.0}),
                        4.0 * Mat_t::Identity(3, 3), Mat_t::Identity(2, 2), Mat_t::Identity(2, 2)},
        proposal_case_t{"diagonal_scales_each_coordinate", vec({0.5, -0.5}), vec({1.0, -2.0}),
                        mat2(4.0, 0.0, 0.0, 9.0), mat2(4.0, 0.0, 0.0, 9.0), mat2(2.0, 0.0, 0.0, 3.0)},
        proposal_case_t{"full_matrix", vec({0.5, -0.5}), vec({1.0, -2.0}), mat2(4.0, 2.0, 2.0, 5.0),
                        mat2(4.0, 2.0, 2.0, 5.0), mat2(2.0, 0.0, 1.0, 2.0)},
        proposal_case_t{"one_by_one_in_one_dim", vec({3.0}), vec({-1.5}), Mat_t::Constant(1, 1, 9.0),
                        Mat_t::Constant(1, 1, 9.0), Mat_t::Constant(1, 1, 3.0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mala, AcceptanceFollowsTheHandComputedRatio) {
    // Independent Gaussian coordinates (precisions q) and a diagonal P: every density of
    // the Metropolis-Hastings ratio factorises over coordinates and is written out here.
    // One iteration per seed; the decision must be ln z < comp_val.
    const fp_t q[2] = {1.0, 0.25};
    const fp_t P[2] = {2.0, 0.5};
    const fp_t s = 1.3;
    const gaussian_target_t target(vec({0.0, 0.0}), mat2(1.0 / q[0], 0.0, 0.0, 1.0 / q[1]));
    const ColVec_t x0 = vec({0.7, -1.9});
    auto log_pi = [&](const ColVec_t& x) { return -0.5 * (q[0] * x(0) * x(0) + q[1] * x(1) * x(1)); };
    auto log_q = [&](const ColVec_t& to, const ColVec_t& from) {  // up to the shared constant
        fp_t sum = 0.0;
        for (int i = 0; i < 2; ++i) {
            const fp_t mean = from(i) + (s * s / 2.0) * P[i] * (-q[i] * from(i));
            sum += -0.5 * (to(i) - mean) * (to(i) - mean) / (s * s * P[i]);
        }
        return sum;
    };

    size_t n_accepted = 0;
    const size_t n_seeds = 40;
    for (std::uint64_t seed = 1; seed <= n_seeds; ++seed) {
        algo_settings_t settings = mala_record(0, 1, s, mat2(P[0], 0.0, 0.0, P[1]), seed);
        const first_draws_t draws = first_draws(settings, 2);
        recording_kernel_t recorder{target.kernel(), {}};
        Mat_t out;
        mcmc::mala(x0, recorder.kernel(), out, nullptr, settings);

        const ColVec_t prop = recorder.calls[2].point;
        const fp_t comp_val = (log_pi(prop) - log_pi(x0)) + (log_q(x0, prop) - log_q(prop, x0));
        const bool expect_accept = std::log(draws.z) < comp_val;
        const ColVec_t row = out.row(0).transpose();
        EXPECT_EQ(row, expect_accept ? prop : x0) << "seed " << seed << ": comp_val " << comp_val;
        EXPECT_EQ(settings.mala_settings.n_accept_draws, expect_accept ? 1u : 0u) << "seed " << seed;
        n_accepted += expect_accept ? 1 : 0;
    }
    EXPECT_GT(n_accepted, 0u) << "some proposals must be accepted for this test to mean anything";
    EXPECT_LT(n_accepted, n_seeds) << "and some rejected";
}

TEST(Mala, ComparisonWithTheUniformIsStrict) {
    // Zero gradient and identity P: the correction is exactly 0 (the two quadratic forms
    // see d and -d), so a proposal density of ln z against 0 at the start gives
    // comp_val == ln z, which must be rejected.
    const ColVec_t x0 = vec({0.25, -0.5});
    algo_settings_t settings = mala_record(0, 1, 0.7, Mat_t(), 9);
    const fp_t log_z = std::log(first_draws(settings, 2).z);
    const gradient_log_kernel_t kernel = [&](const ColVec_t& x, ColVec_t* grad_out, void*) {
        if (grad_out) {
            *grad_out = ColVec_t::Zero(2);
        }
        return x == x0 ? 0.0 : log_z;
    };
    Mat_t draws;

    mcmc::mala(x0, kernel, draws, nullptr, settings);

    EXPECT_EQ(ColVec_t(draws.row(0).transpose()), x0) << "ln z < comp_val fails on equality";
    EXPECT_EQ(settings.mala_settings.n_accept_draws, 0u);
}

TEST(Mala, ProposalCorrectionWithRunFactorsEqualsFactorisingAtEveryCall) {
    const Mat_t precond = mat2(1.5, 0.4, 0.4, 0.8);
    const fp_t step_size = 0.9;
    const gaussian_target_t target(vec({1.0, 2.0}), mat2(2.0, -0.3, -0.3, 1.0));
    const mcmc::internal::mala_mean_fn_t mean_fn = [&](const ColVec_t& x, void*, fp_t s, Mat_t*) -> ColVec_t {
        return x + ((s * s) * precond * target.gradient(x)) / 2.0;
    };
    const mcmc::stats_mcmc::dmvnorm_factors_t factors((step_size * step_size) * precond);
    const ColVec_t prop = vec({0.3, 2.5});
    const ColVec_t prev = vec({1.2, 1.1});

    const fp_t fresh = mcmc::internal::mala_prop_adjustment(prop, prev, step_size, false, precond, mean_fn, nullptr);
    const fp_t reused =
        mcmc::internal::mala_prop_adjustment(prop, prev, step_size, false, precond, mean_fn, nullptr, &factors);
    EXPECT_EQ(reused, fresh) << "the run's one-off factorisation must give the same bits";
    EXPECT_NE(fresh, 0.0) << "the proposal is asymmetric here";
}

TEST(Mala, ProposalCorrectionRefusesMismatchedSizes) {
    const mcmc::internal::mala_mean_fn_t mean_fn = [](const ColVec_t& x, void*, fp_t, Mat_t* jacob) -> ColVec_t {
        if (jacob) {
            *jacob = Mat_t::Identity(x.size(), x.size());
        }
        return x;
    };
    const ColVec_t two = vec({0.1, 0.2});
    for (bool vals_bound : {false, true}) {
        EXPECT_THROW(mcmc::internal::mala_prop_adjustment(two, two, 0.5, vals_bound, Mat_t::Identity(3, 3), mean_fn,
                                                          nullptr),
                     std::invalid_argument)
            << "precond_mat of another size, vals_bound " << vals_bound;
        EXPECT_THROW(mcmc::internal::mala_prop_adjustment(two, vec({0.1}), 0.5, vals_bound, Mat_t::Identity(2, 2),
                                                          mean_fn, nullptr),
                     std::invalid_argument)
            << "points of two lengths, vals_bound " << vals_bound;
    }
}

struct non_finite_case_t {
    const char* name;
    fp_t at_start;  // log density at the starting point
    fp_t elsewhere;  // log density everywhere else
    friend void PrintTo(const non_finite_case_t& c, std::ostream* os) { *os << c.name; }
};

class MalaNonFinite : public ::testing::TestWithParam<non_finite_case_t> {};

TEST_P(MalaNonFinite, EveryProposalIsRejected) {
    const non_finite_case_t& c = GetParam();
    const ColVec_t x0 = vec({0.3, -0.2});
    const gradient_log_kernel_t kernel = [&](const ColVec_t& x, ColVec_t* grad_out, void*) {
        if (grad_out) {
            *grad_out = -x;
        }
        return x == x0 ? c.at_start : c.elsewhere;
    };
    algo_settings_t settings = mala_record(2, 6, 0.5, Mat_t(), 5);
    Mat_t draws;

    mcmc::mala(x0, kernel, draws, nullptr, settings);

    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        EXPECT_EQ(ColVec_t(draws.row(r).transpose()), x0) << c.name << ": row " << r;
    }
    EXPECT_EQ(settings.mala_settings.n_accept_draws, 0u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Mala, MalaNonFinite,
                         ::testing::Values(non_finite_case_t{"proposal_nan", -1.0, nan_val},
                                           non_finite_case_t{"proposal_plus_inf", -1.0, mcmc::posinf},
                                           non_finite_case_t{"proposal_minus_inf", -1.0, mcmc::neginf},
                                           non_finite_case_t{"start_nan", nan_val, -1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Mala, StartWithMinusInfinityAcceptsTheFirstFiniteProposal) {
    const ColVec_t x0 = vec({0.3, -0.2});
    const gaussian_target_t target(vec({0.0, 0.0}), Mat_t::Identity(2, 2));
    const gradient_log_kernel_t kernel = [&](const ColVec_t& x, ColVec_t* grad_out, void*) {
        if (grad_out) {
            *grad_out = target.gradient(x);
        }
        return x == x0 ? mcmc::neginf : target.log_density(x);
    };
    algo_settings_t settings = mala_record(0, 1, 0.5, Mat_t(), 5);
    Mat_t draws;

    mcmc::mala(x0, kernel, draws, nullptr, settings);

    EXPECT_NE(ColVec_t(draws.row(0).transpose()), x0) << "the first proposal is accepted";
    EXPECT_EQ(settings.mala_settings.n_accept_draws, 1u);
}

TEST(Mala, NoKeptDrawsStillRunsTheBurnIn) {
    const gaussian_target_t target(vec({0.0, 0.0, 0.0}), Mat_t::Identity(3, 3));
    recording_kernel_t recorder{target.kernel(), {}};
    algo_settings_t settings = mala_record(4, 0, 0.5, Mat_t(), 3);
    settings.mala_settings.n_accept_draws = 99;
    Mat_t draws = Mat_t::Ones(5, 7);

    mcmc::mala(vec({1.0, 2.0, 3.0}), recorder.kernel(), draws, nullptr, settings);

    EXPECT_EQ(draws.rows(), 0);
    EXPECT_EQ(draws.cols(), 3);
    EXPECT_EQ(recorder.calls.size(), 1u + 4u * 4u) << "the burn-in iterations call the kernel";
    EXPECT_EQ(settings.mala_settings.n_accept_draws, 0u) << "overwritten, not accumulated";
}

TEST(Mala, NullRecordRunsTheDefaults) {
    const gaussian_target_t target(vec({0.0, 0.0}), Mat_t::Identity(2, 2));
    const ColVec_t x0 = vec({0.5, 0.5});
    recording_kernel_t recorder{target.kernel(), {}};
    Mat_t from_null;
    Mat_t from_default;
    algo_settings_t defaults;

    mcmc::internal::mala_impl(x0, recorder.kernel(), from_null, nullptr, nullptr);
    mcmc::mala(x0, target.kernel(), from_default, nullptr, defaults);

    EXPECT_EQ(from_null.rows(), 1000);
    EXPECT_EQ(recorder.calls.size(), 1u + 4u * 2000u) << "1000 burn-in and 1000 kept iterations";
    EXPECT_EQ(from_null, from_default) << "step size 1, identity and the engine's default state";
}

TEST(Mala, RunsAreReproducibleAndWriteBackOnlyTheAcceptanceCount) {
    const gaussian_target_t target(vec({1.0, -1.0}), mat2(1.0, 0.5, 0.5, 2.0));
    const algo_settings_t before = mala_record(5, 20, 0.9, mat2(1.0, 0.2, 0.2, 1.0), 77);
    algo_settings_t settings = before;
    Mat_t first;
    Mat_t second;

    mcmc::mala(vec({0.0, 0.0}), target.kernel(), first, nullptr, settings);
    const size_t n_accept = settings.mala_settings.n_accept_draws;
    mcmc::mala(vec({0.0, 0.0}), target.kernel(), second, nullptr, settings);

    EXPECT_EQ(first, second) << "the caller's engine is not advanced, so the draws repeat";
    EXPECT_EQ(settings.mala_settings.n_accept_draws, n_accept);
    EXPECT_LE(n_accept, 20u);
    EXPECT_TRUE(settings.rand_engine == before.rand_engine) << "the engine is left alone";
    EXPECT_EQ(settings.mala_settings.step_size, before.mala_settings.step_size);
    EXPECT_EQ(settings.mala_settings.precond_mat, before.mala_settings.precond_mat);
    EXPECT_EQ(settings.mala_settings.n_keep_draws, before.mala_settings.n_keep_draws);
    EXPECT_EQ(settings.mala_settings.n_burnin_draws, before.mala_settings.n_burnin_draws);
}

TEST(Mala, KernelExceptionLeavesTheAcceptanceCountAlone) {
    const gaussian_target_t target(vec({0.0}), Mat_t::Identity(1, 1));
    int n_calls = 0;
    const gradient_log_kernel_t kernel = [&](const ColVec_t& x, ColVec_t* grad_out, void* data) {
        if (++n_calls == 20) {
            throw std::runtime_error("target failed");
        }
        return target.kernel()(x, grad_out, data);
    };
    algo_settings_t settings = mala_record(0, 10, 0.5, Mat_t(), 1);
    settings.mala_settings.n_accept_draws = 1234;
    Mat_t draws;

    EXPECT_THROW(mcmc::mala(vec({0.1}), kernel, draws, nullptr, settings), std::runtime_error);
    EXPECT_EQ(settings.mala_settings.n_accept_draws, 1234u);
}

struct refusal_case_t {
    const char* name;
    Mat_t precond_mat;
    friend void PrintTo(const refusal_case_t& c, std::ostream* os) { *os << c.name; }
};

class MalaRefusal : public ::testing::TestWithParam<refusal_case_t> {};

TEST_P(MalaRefusal, UnusablePreconditionerIsRefusedBeforeAnyKernelCall) {
    const refusal_case_t& c = GetParam();
    const gaussian_target_t target(vec({0.0, 0.0}), Mat_t::Identity(2, 2));
    recording_kernel_t recorder{target.kernel(), {}};
    algo_settings_t settings = mala_record(1, 1, 0.5, c.precond_mat, 1);
    Mat_t draws;

    try {
        mcmc::mala(vec({0.0, 0.0}), recorder.kernel(), draws, nullptr, settings);
        ADD_FAILURE() << c.name << ": expected std::invalid_argument";
    } catch (const std::invalid_argument& err) {
        EXPECT_NE(std::string(err.what()).find("precond (mala_settings.precond_mat)"), std::string::npos)
            << "the message names the matrix: " << err.what();
    }
    EXPECT_TRUE(recorder.calls.empty()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Mala, MalaRefusal,
    ::testing::Values(refusal_case_t{"one_by_four", Mat_t::Ones(1, 4)},
                      refusal_case_t{"not_symmetric", mat2(1.0, 0.5, 0.0, 1.0)},
                      refusal_case_t{"not_positive_definite", mat2(1.0, 2.0, 2.0, 1.0)},
                      refusal_case_t{"non_finite", mat2(1.0, 0.0, 0.0, mcmc::posinf)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mala, GradientOfTheWrongLengthIsRefused) {
    const gradient_log_kernel_t kernel = [](const ColVec_t& x, ColVec_t* grad_out, void*) {
        if (grad_out) {
            *grad_out = ColVec_t::Zero(x.size() + 1);
        }
        return 0.0;
    };
    algo_settings_t settings = mala_record(0, 3, 0.5, Mat_t(), 1);
    Mat_t draws;
    EXPECT_THROW(mcmc::mala(vec({0.0, 0.0}), kernel, draws, nullptr, settings), std::invalid_argument);
    EXPECT_EQ(settings.mala_settings.n_accept_draws, 0u) << "nothing written back";
}

struct recovery_case_t {
    const char* name;
    Mat_t precond_mat;
    fp_t step_size;
    friend void PrintTo(const recovery_case_t& c, std::ostream* os) { *os << c.name; }
};

class MalaRecovery : public ::testing::TestWithParam<recovery_case_t> {};

TEST_P(MalaRecovery, RecoversMeanAndCovarianceOfCorrelatedGaussian) {
    // Four chains of 100000 kept draws from different starts; seeds fixed in advance.
    const recovery_case_t& c = GetParam();
    const ColVec_t mean = vec({1.0, -2.0});
    const Mat_t cov = mat2(1.0, 1.6, 1.6, 4.0);  // correlation 0.8
    const gaussian_target_t target(mean, cov);
    const std::vector<ColVec_t> starts = {vec({0.0, 0.0}), vec({2.0, -4.0}), vec({1.5, 0.0}), vec({-1.0, -3.0})};

    std::vector<Mat_t> chains;
    for (size_t k = 0; k < starts.size(); ++k) {
        algo_settings_t settings = mala_record(1000, 100000, c.step_size, c.precond_mat, 101 + k);
        Mat_t draws;
        mcmc::mala(starts[k], target.kernel(), draws, nullptr, settings);
        chains.push_back(draws);
        const fp_t accept_rate = static_cast<fp_t>(settings.mala_settings.n_accept_draws) / 100000.0;
        EXPECT_GT(accept_rate, 0.2) << c.name << ": chain " << k << " barely moves";
    }
    sampler_support::expect_mean_and_covariance(chains, mean, cov);
}

INSTANTIATE_TEST_SUITE_P(Mala, MalaRecovery,
                         ::testing::Values(recovery_case_t{"identity", Mat_t(), 0.5},
                                           recovery_case_t{"matching_preconditioner", mat2(1.0, 1.6, 1.6, 4.0), 1.2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MalaBounded, InfiniteBoundsGiveTheUnboundedChain) {
    const gaussian_target_t target(vec({1.0, -1.0}), mat2(1.0, 0.5, 0.5, 2.0));
    algo_settings_t unbounded = mala_record(0, 30, 0.9, mat2(1.0, 0.3, 0.3, 1.0), 8);
    algo_settings_t bounded = unbounded;
    bounded.vals_bound = true;
    bounded.lower_bounds = vec({mcmc::neginf, nan_val});
    bounded.upper_bounds = vec({mcmc::posinf, mcmc::posinf});
    Mat_t expected;
    Mat_t draws;

    mcmc::mala(vec({0.2, 0.1}), target.kernel(), expected, nullptr, unbounded);
    mcmc::mala(vec({0.2, 0.1}), target.kernel(), draws, nullptr, bounded);

    // Same law and same draws; the bounded forms may round differently in the last bits.
    EXPECT_TRUE(draws.isApprox(expected, 1e-12)) << draws << "\nvs\n" << expected;
    EXPECT_EQ(bounded.mala_settings.n_accept_draws, unbounded.mala_settings.n_accept_draws);
}

TEST(MalaBounded, NonDiagonalPreconditionerOnABoxRecoversTheTarget) {
    // x_i ~ Gamma(3, 1) independently, both coordinates bounded below by 0: mean 3 and
    // variance 3 each. The proposal noise in the unconstrained space has covariance
    // s^2 C P C, and the correction must use exactly that for a non-diagonal P.
    const gradient_log_kernel_t kernel = [](const ColVec_t& x, ColVec_t* grad_out, void*) {
        if (grad_out) {
            *grad_out = (2.0 / x.array() - 1.0).matrix();
        }
        return (2.0 * x.array().log() - x.array()).sum();
    };
    const std::vector<ColVec_t> starts = {vec({1.0, 1.0}), vec({5.0, 2.0}), vec({2.0, 6.0}), vec({3.0, 3.0})};
    std::vector<Mat_t> chains;
    for (size_t k = 0; k < starts.size(); ++k) {
        algo_settings_t settings = mala_record(1000, 50000, 0.9, mat2(1.0, 0.8, 0.8, 1.0), 301 + k);
        settings.vals_bound = true;
        settings.lower_bounds = vec({0.0, 0.0});
        settings.upper_bounds = vec({mcmc::posinf, mcmc::posinf});
        Mat_t draws;
        mcmc::mala(starts[k], kernel, draws, nullptr, settings);
        EXPECT_GT(draws.minCoeff(), 0.0) << "draws stay in the box";
        chains.push_back(draws);
    }
    const ColVec_t mean = vec({3.0, 3.0});
    sampler_support::expect_mean_and_covariance(chains, mean, mat2(3.0, 0.0, 0.0, 3.0));
}
