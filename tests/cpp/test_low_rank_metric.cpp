// The low-rank metric M^{-1} = S (I + U (Lambda - I) U^T) S: its products against the dense
// matrix it stands for, its fit to a window of a Gaussian's draws and gradients, and whole
// runs with it on a correlated Gaussian.
#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcmc/adaptive/adaptive_nuts.hpp"
#include "test_support.hpp"

using mcmc::ColVec_t;
using mcmc::euclidean_metric_t;
using mcmc::fp_t;
using mcmc::Mat_t;
using mcmc::metric_kind_t;

namespace {

// A random (n, k) matrix of orthonormal columns.
Mat_t random_orthonormal(Eigen::Index n, Eigen::Index k, std::mt19937_64& engine) {
    std::normal_distribution<fp_t> normal;
    Mat_t raw(n, std::max<Eigen::Index>(k, 1));
    for (Eigen::Index j = 0; j < raw.cols(); ++j) {
        for (Eigen::Index i = 0; i < n; ++i) {
            raw(i, j) = normal(engine);
        }
    }
    Eigen::HouseholderQR<Mat_t> qr(raw);
    return (qr.householderQ() * Mat_t::Identity(n, raw.cols())).leftCols(k);
}

// The dense M^{-1} of a low-rank metric.
Mat_t dense_of(const ColVec_t& scale, const Mat_t& vectors, const ColVec_t& values) {
    const Eigen::Index n = scale.size();
    Mat_t middle = Mat_t::Identity(n, n);
    middle += vectors * (values.array() - 1.0).matrix().asDiagonal() * vectors.transpose();
    const ColVec_t s = scale.array().sqrt();
    return s.asDiagonal() * middle * s.asDiagonal();
}

// Hands out the entries of one vector in turn, in place of a normal generator.
struct scripted_normal_t {
    const ColVec_t* values;
    Eigen::Index next = 0;
    template <typename Engine>
    fp_t operator()(Engine&) {
        return (*values)(next++);
    }
};

struct product_case_t {
    Eigen::Index n, k;
};

class LowRankProducts : public ::testing::TestWithParam<product_case_t> {};

// Velocity, kinetic energy, the diagonal and the momentum draw match the dense matrix. The
// draw is linear in the standard normals: drawn from unit vectors e_i it gives the columns
// of a B with B B^T = M = (M^{-1})^{-1}.
TEST_P(LowRankProducts, MatchTheDenseMatrix) {
    const auto [n, k] = GetParam();
    std::mt19937_64 engine(static_cast<uint64_t>(17 * n + k));
    std::uniform_real_distribution<fp_t> uniform(-3.0, 3.0);
    ColVec_t scale(n), values(k);
    for (Eigen::Index i = 0; i < n; ++i) {
        scale(i) = std::exp(uniform(engine));
    }
    for (Eigen::Index j = 0; j < k; ++j) {
        values(j) = std::exp(2.0 * uniform(engine));
    }
    const Mat_t vectors = random_orthonormal(n, k, engine);
    euclidean_metric_t metric(metric_kind_t::low_rank, n);
    ASSERT_TRUE(metric.set_low_rank(scale, vectors, values));
    ASSERT_EQ(metric.rank(), k);
    const Mat_t dense = dense_of(scale, vectors, values);
    const fp_t tolerance = 1e-10 * dense.cwiseAbs().maxCoeff();

    EXPECT_LT((metric.inv_diag() - dense.diagonal()).cwiseAbs().maxCoeff(), tolerance);
    ColVec_t p(n), v(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        p(i) = uniform(engine);
    }
    metric.velocity(p, v);
    EXPECT_LT((v - dense * p).cwiseAbs().maxCoeff(), tolerance);
    EXPECT_NEAR(euclidean_metric_t::kinetic_energy(p, v), 0.5 * p.dot(dense * p), 1e-10 * std::abs(p.dot(dense * p)));

    Mat_t columns(n, n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const ColVec_t unit = ColVec_t::Unit(n, i);
        scripted_normal_t normal{&unit};
        ColVec_t momentum(n);
        metric.draw_momentum(engine, normal, momentum);
        columns.col(i) = momentum;
    }
    const Mat_t identity = Mat_t::Identity(n, n);
    EXPECT_LT((columns * columns.transpose() * dense - identity).cwiseAbs().maxCoeff(), 1e-8);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LowRankProducts,
                         ::testing::Values(product_case_t{1, 0}, product_case_t{1, 1}, product_case_t{6, 2},
                                           product_case_t{40, 5}, product_case_t{12, 12}, product_case_t{200, 20}),
                         [](const ::testing::TestParamInfo<product_case_t>& info) {
                             return "n" + std::to_string(info.param.n) + "_k" + std::to_string(info.param.k);
                         });

TEST(LowRankMetric, RefusesBadFactorsAndKeepsItsValue) {
    euclidean_metric_t metric(metric_kind_t::low_rank, 3);
    const ColVec_t scale = ColVec_t::Ones(3);
    Mat_t vectors = Mat_t::Zero(3, 1);
    vectors(0, 0) = 1.0;
    EXPECT_TRUE(metric.set_low_rank(scale, vectors, test_support::vec({4.0})));
    EXPECT_FALSE(metric.set_low_rank(scale, 2.0 * vectors, test_support::vec({4.0})));  // not orthonormal
    EXPECT_FALSE(metric.set_low_rank(scale, vectors, test_support::vec({0.0})));
    EXPECT_FALSE(metric.set_low_rank(scale, vectors, test_support::vec({NAN})));
    EXPECT_FALSE(metric.set_low_rank(test_support::vec({1.0, -1.0, 1.0}), vectors, test_support::vec({4.0})));
    EXPECT_FALSE(metric.set_low_rank(ColVec_t::Ones(2), Mat_t::Zero(2, 0), ColVec_t(0)));
    EXPECT_DOUBLE_EQ(metric.inv_diag()(0), 4.0);
    EXPECT_EQ(metric.rank(), 1);
}

// A Gaussian N(mu, cov): `count` exact draws and their gradients.
struct gaussian_window_t {
    Mat_t draws, grads;
};

gaussian_window_t gaussian_window(const ColVec_t& mean, const Mat_t& cov, Eigen::Index count, uint64_t seed) {
    const Eigen::Index n = mean.size();
    const Mat_t chol = cov.llt().matrixL();
    const Mat_t precision = cov.inverse();
    std::mt19937_64 engine(seed);
    std::normal_distribution<fp_t> normal;
    gaussian_window_t out{Mat_t(n, count), Mat_t(n, count)};
    ColVec_t z(n);
    for (Eigen::Index c = 0; c < count; ++c) {
        for (Eigen::Index i = 0; i < n; ++i) {
            z(i) = normal(engine);
        }
        out.draws.col(c) = mean + chol * z;
        out.grads.col(c) = -(precision * (out.draws.col(c) - mean));
    }
    return out;
}

// A covariance D^{1/2} (I + V (Lambda - I) V^T) D^{1/2}.
Mat_t low_rank_plus_diagonal(const ColVec_t& diagonal, const ColVec_t& values, uint64_t seed) {
    std::mt19937_64 engine(seed);
    const Mat_t vectors = random_orthonormal(diagonal.size(), values.size(), engine);
    return dense_of(diagonal, vectors, values);
}

struct fit_case_t {
    const char* name;
    Eigen::Index n;
    size_t max_rank;
    Eigen::Index draws;
};

class LowRankFit : public ::testing::TestWithParam<fit_case_t> {};

// With as many directions as the target has (and no shrinkage), the fit is the covariance,
// from few more draws than dimensions: for a Gaussian, draws and gradients determine it.
TEST_P(LowRankFit, RecoversAGaussiansCovariance) {
    const fit_case_t& c = GetParam();
    ColVec_t diagonal(c.n);
    for (Eigen::Index i = 0; i < c.n; ++i) {
        diagonal(i) = std::pow(10.0, -2.0 + 3.0 * static_cast<fp_t>(i) / static_cast<fp_t>(c.n));
    }
    const Mat_t cov = low_rank_plus_diagonal(diagonal, test_support::vec({50.0, 0.02, 8.0}), 5);
    const gaussian_window_t window_draws = gaussian_window(ColVec_t::Constant(c.n, 3.0), cov, c.draws, 9);

    mcmc::low_rank_settings_t settings;
    settings.max_rank = c.max_rank;
    settings.shrinkage = 0.0;
    settings.eigenvalue_cutoff = 1.0;
    settings.candidates_per_rank = 1;
    mcmc::metric_window_t window(metric_kind_t::low_rank, c.n, static_cast<size_t>(c.draws), settings);
    for (Eigen::Index col = 0; col < c.draws; ++col) {
        window.add(window_draws.draws.col(col), window_draws.grads.col(col));
    }
    euclidean_metric_t metric(metric_kind_t::low_rank, c.n);
    ASSERT_TRUE(window.update(mcmc::metric_estimator_t::gradient, metric));
    const Mat_t fitted = dense_of(metric.low_rank_scale(), metric.low_rank_vectors(), metric.low_rank_values());
    // Compared in the target's own units, where the covariance is the identity.
    const Mat_t root_inverse = cov.llt().matrixL().solve(Mat_t::Identity(c.n, c.n));
    const Mat_t whitened = root_inverse * fitted * root_inverse.transpose();
    EXPECT_LT((whitened - Mat_t::Identity(c.n, c.n)).cwiseAbs().maxCoeff(), 1e-7) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Gaussians, LowRankFit,
                         ::testing::Values(fit_case_t{"n3_full", 3, 3, 4}, fit_case_t{"n8_full", 8, 8, 9},
                                           fit_case_t{"n20_full_many_draws", 20, 20, 200}),
                         [](const ::testing::TestParamInfo<fit_case_t>& info) { return std::string(info.param.name); });

// A strongly correlated target with the default settings: once the draws span the candidate
// directions only the covariances' off-diagonal parts are shrunk, so the narrow direction's
// variance (1 / 200 of the wide one's here) is not pulled towards the mean variance.
TEST(LowRankFit, DefaultShrinkageKeepsANarrowDirection) {
    const Mat_t cov = test_support::mat2(1.0, 0.99, 0.99, 1.0);
    const Eigen::Index n_draws = 20;
    const gaussian_window_t window_draws = gaussian_window(ColVec_t::Zero(2), cov, n_draws, 7);
    mcmc::metric_window_t window(metric_kind_t::low_rank, 2, static_cast<size_t>(n_draws),
                                 mcmc::auto_low_rank_settings(2, mcmc::low_rank_settings_t()));
    for (Eigen::Index col = 0; col < n_draws; ++col) {
        window.add(window_draws.draws.col(col), window_draws.grads.col(col));
    }
    euclidean_metric_t metric(metric_kind_t::low_rank, 2);
    ASSERT_TRUE(window.update(mcmc::metric_estimator_t::gradient, metric));
    const Mat_t fitted = dense_of(metric.low_rank_scale(), metric.low_rank_vectors(), metric.low_rank_values());
    const Mat_t root_inverse = cov.llt().matrixL().solve(Mat_t::Identity(2, 2));
    const ColVec_t eigenvalues =
        Eigen::SelfAdjointEigenSolver<Mat_t>(root_inverse * fitted * root_inverse.transpose()).eigenvalues();
    EXPECT_LT(eigenvalues.maxCoeff() / eigenvalues.minCoeff(), 1.1);
}

// In many dimensions with fewer draws than dimensions, the default fit captures most of an
// identity-plus-low-rank covariance: in the target's own units (where the ideal metric is the
// identity) the square root of its condition number, which the step size and trajectory
// length scale with, falls from 100 for the best diagonal metric to below 6.
TEST(LowRankFit, ConditionsAManyDimensionalTargetFromFewDraws) {
    const Eigen::Index n = 300, n_draws = 150;
    const Mat_t cov = low_rank_plus_diagonal(ColVec_t::Ones(n), test_support::vec({100.0, 30.0, 0.01}), 3);
    const gaussian_window_t window_draws = gaussian_window(ColVec_t::Zero(n), cov, n_draws, 4);
    mcmc::metric_window_t window(metric_kind_t::low_rank, n, static_cast<size_t>(n_draws));
    for (Eigen::Index col = 0; col < n_draws; ++col) {
        window.add(window_draws.draws.col(col), window_draws.grads.col(col));
    }
    euclidean_metric_t metric(metric_kind_t::low_rank, n);
    ASSERT_TRUE(window.update(mcmc::metric_estimator_t::gradient, metric));
    EXPECT_GE(metric.rank(), 3);
    const Mat_t fitted = dense_of(metric.low_rank_scale(), metric.low_rank_vectors(), metric.low_rank_values());
    const Mat_t root_inverse = cov.llt().matrixL().solve(Mat_t::Identity(n, n));
    const ColVec_t eigenvalues =
        Eigen::SelfAdjointEigenSolver<Mat_t>(root_inverse * fitted * root_inverse.transpose()).eigenvalues();
    EXPECT_LT(std::sqrt(eigenvalues.maxCoeff() / eigenvalues.minCoeff()), 6.0);
}

// ---------------------------------------------------------------------------------
// Whole runs: means and second moments within 4 Monte Carlo standard errors on a rotated
// Gaussian with scales over three orders of magnitude, for three seeds.

struct function_target_t {
    std::function<fp_t(const ColVec_t&, ColVec_t&)> function;
    fp_t operator()(const ColVec_t& x, ColVec_t& grad) { return function(x, grad); }
};

struct mean_estimate_t {
    fp_t mean, mcse;
};

mean_estimate_t estimate_mean(const std::vector<fp_t>& series) {
    fp_t mean = 0.0;
    for (fp_t v : series) {
        mean += v;
    }
    mean /= static_cast<fp_t>(series.size());
    fp_t var = 0.0;
    for (fp_t v : series) {
        var += (v - mean) * (v - mean);
    }
    var /= static_cast<fp_t>(series.size() - 1);
    return {mean, std::sqrt(var / test_support::effective_sample_size(series))};
}

}  // namespace

TEST(LowRankRun, RecoversACorrelatedGaussianWithinFourStandardErrors) {
    const Eigen::Index n = 10;
    ColVec_t diagonal(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        diagonal(i) = std::pow(10.0, -1.0 + 2.0 * static_cast<fp_t>(i) / static_cast<fp_t>(n - 1));
    }
    const Mat_t cov = low_rank_plus_diagonal(diagonal, test_support::vec({40.0, 0.05}), 21);
    const Mat_t precision = cov.inverse();
    for (unsigned seed : {11u, 22u, 33u}) {
        function_target_t target{[&](const ColVec_t& x, ColVec_t& grad) {
            grad.noalias() = -(precision * x);
            return 0.5 * x.dot(grad);
        }};
        mcmc::adaptive_nuts_settings_t settings;
        settings.metric = metric_kind_t::low_rank;
        settings.n_tune = 500;
        settings.n_draws = 2000;
        mcmc::rand_engine_t engine(seed);
        mcmc::adaptive_nuts_result_t result;
        mcmc::adaptive_nuts_run(target, ColVec_t::Constant(n, 0.5), settings, engine, result);
        ASSERT_EQ(result.n_draws_done, 2000u);
        EXPECT_GE(result.low_rank_values.size(), 2) << "seed " << seed;
        for (Eigen::Index i = 0; i < n; ++i) {
            std::vector<fp_t> series(2000), squares(2000);
            for (Eigen::Index d = 0; d < 2000; ++d) {
                series[static_cast<size_t>(d)] = result.draws(d, i);
                squares[static_cast<size_t>(d)] = result.draws(d, i) * result.draws(d, i);
            }
            const mean_estimate_t first = estimate_mean(series);
            const mean_estimate_t second = estimate_mean(squares);
            EXPECT_NEAR(first.mean, 0.0, 4.0 * first.mcse) << "seed " << seed << " coordinate " << i;
            EXPECT_NEAR(second.mean, cov(i, i), 4.0 * second.mcse) << "seed " << seed << " coordinate " << i;
        }
    }
}
