/*
 * Checks the multivariate normal density in its log form and its plain form; the last argument of
 * dmvnorm picks the form, true for the logarithm. Expected values come from hand-worked numbers or
 * from a separate determinant and inverse, so the function is not measured against its own method.
 * The remaining cases pin the edges: overflow, NaN, zero dimensions, factors reused over several
 * points, and sizes that do not fit together.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "stats/dmvnorm.hpp"
#include "test_support.hpp"

using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;
using mcmc::stats_mcmc::dmvnorm;
using mcmc::stats_mcmc::dmvnorm_factors_t;
using test_support::vec;

TEST(Dmvnorm, TwoDimensionalDensityMatchesClosedForm) {
    // Sigma = [[2, 0.6], [0.6, 1]]: det 1.64, Sigma^-1 = [[1, -0.6], [-0.6, 2]] / 1.64.
    // With d = X - mu = (1, 1.2): d' Sigma^-1 d = (1 - 1.44 + 2.88) / 1.64 = 2.44 / 1.64.
    Mat_t Sigma(2, 2);
    Sigma << 2.0, 0.6, 0.6, 1.0;
    const ColVec_t mu = vec({0.5, -1.0});
    const ColVec_t X = vec({1.5, 0.2});

    // In two dimensions the constant (2/2) ln(2 pi) is a whole ln(2 pi). The quadratic form 2.44 /
    // 1.64 is about 1.488.
    const fp_t expected = -std::log(2.0 * M_PI) - 0.5 * std::log(1.64) - 0.5 * (2.44 / 1.64);
    EXPECT_NEAR(dmvnorm(X, mu, Sigma, true), expected, 1e-13);
    EXPECT_NEAR(dmvnorm(X, mu, Sigma, false), std::exp(expected), 1e-13);
}

TEST(Dmvnorm, DensityMatchesDeterminantAndInverseInFiveDimensions) {
    // Independent route: explicit determinant and inverse from an LU factorisation.
    Mat_t A(5, 5);
    A << 1.0, 0.2, -0.3, 0.0, 0.5,  //
        0.1, 2.0, 0.4, -0.2, 0.0,   //
        0.0, -0.7, 1.5, 0.3, 0.2,   //
        0.6, 0.0, 0.1, 0.9, -0.4,   //
        -0.2, 0.3, 0.0, 0.5, 1.2;
    const Mat_t Sigma = A * A.transpose() + 0.5 * Mat_t::Identity(5, 5);
    const ColVec_t mu = vec({0.3, -1.0, 2.0, 0.0, 0.7});
    const ColVec_t X = vec({1.0, 0.5, 1.2, -0.8, 0.1});

    const Eigen::FullPivLU<Mat_t> lu(Sigma);
    const ColVec_t d = X - mu;
    const fp_t expected =
        -2.5 * std::log(2.0 * M_PI) - 0.5 * std::log(lu.determinant()) - 0.5 * d.dot(lu.inverse() * d);

    EXPECT_NEAR(dmvnorm(X, mu, Sigma, true), expected, 1e-12);
}

TEST(Dmvnorm, UsesLnTwoPiRoundedToNearest) {
    // At the mean of a standard normal only the constant is left: -ln(2 pi) / 2 with
    // ln(2 pi) = 1.8378770664093456, one ulp above std::log(2 * M_PI).
    const fp_t at_mean = dmvnorm(vec({0.0}), vec({0.0}), Mat_t::Identity(1, 1), true);
    // Multiplying by -0.5 is exact in binary, so the one-ulp gap between the two constants
    // survives and exact comparison can tell them apart.
    EXPECT_EQ(at_mean, 1.8378770664093456 * -0.5) << "the constant of the log density";
    EXPECT_NE(at_mean, std::log(2.0 * M_PI) * -0.5) << "the constant must not be std::log(2 pi)";
}

TEST(Dmvnorm, DensityTooLargeToRepresentGivesLargestDouble) {
    // Sigma = 1e-300 * I_3 at the mean: log density about 1033, beyond exp's range.
    const ColVec_t mu = vec({1.0, 2.0, 3.0});
    const Mat_t Sigma = 1e-300 * Mat_t::Identity(3, 3);
    // By hand: -1.5 ln(2 pi) - 1.5 ln(1e-300) = -2.76 + 1036.16 = 1033.4, while exp overflows a
    // double just above 709.78.
    EXPECT_GT(dmvnorm(mu, mu, Sigma, true), 709.8) << "the log form stays finite";
    EXPECT_EQ(dmvnorm(mu, mu, Sigma, false), std::numeric_limits<fp_t>::max());
}

TEST(Dmvnorm, NanPointGivesNanInBothForms) {
    const ColVec_t X = vec({std::nan(""), 0.0});
    // NaN compares unequal to itself, so the check has to be isnan and not an equality.
    EXPECT_TRUE(std::isnan(dmvnorm(X, vec({0.0, 0.0}), Mat_t::Identity(2, 2), true)));
    EXPECT_TRUE(std::isnan(dmvnorm(X, vec({0.0, 0.0}), Mat_t::Identity(2, 2), false)))
        << "a NaN density is not replaced by the largest double";
}

TEST(Dmvnorm, PointWithoutCoordinatesHasDensityOne) {
    // With no coordinates the constant, the log determinant and the quadratic form are all empty
    // sums, so the log density is 0 and exp(0) = 1.
    EXPECT_EQ(dmvnorm(ColVec_t(0), ColVec_t(0), Mat_t(0, 0), true), 0.0);
    EXPECT_EQ(dmvnorm(ColVec_t(0), ColVec_t(0), Mat_t(0, 0), false), 1.0);
}

TEST(Dmvnorm, ReusedFactorsGiveTheNumbersOfAFreshFactorisation) {
    Mat_t Sigma(3, 3);
    Sigma << 0.49, 0.1, -0.05, 0.1, 0.36, 0.02, -0.05, 0.02, 0.81;
    const dmvnorm_factors_t factors(Sigma);
    const ColVec_t mu = vec({0.1, 0.2, 0.3});
    // One set of factors serves three points; exact equality also shows that evaluating a point
    // does not disturb the factors for the next.
    for (const ColVec_t& X : {vec({1.0, -1.0, 0.5}), vec({0.0, 0.0, 0.0}), vec({-3.0, 2.0, 7.0})}) {
        EXPECT_EQ(dmvnorm(X, mu, factors, true), dmvnorm(X, mu, Sigma, true))
            << "bitwise equal at X = " << X.transpose();
    }
}

// One combination of lengths. The name becomes the test's suffix, so it may hold only letters,
// digits and underscores and must be unique.
struct size_case_t {
    const char* name;
    Eigen::Index x_len;
    Eigen::Index mu_len;
    Eigen::Index sigma_rows;
    Eigen::Index sigma_cols;
};

class DmvnormSizes : public ::testing::TestWithParam<size_case_t> {};

TEST_P(DmvnormSizes, MismatchedSizesAreRefused) {
    const size_case_t& c = GetParam();
    const ColVec_t X = ColVec_t::Zero(c.x_len);
    const ColVec_t mu = ColVec_t::Zero(c.mu_len);
    // Identity also fills a rectangle, with ones on its main diagonal, so the shape is the only
    // thing wrong with a 2 x 3 Sigma.
    const Mat_t Sigma = Mat_t::Identity(c.sigma_rows, c.sigma_cols);
    EXPECT_THROW(dmvnorm(X, mu, Sigma, true), std::invalid_argument) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Dmvnorm, DmvnormSizes,
                         ::testing::Values(size_case_t{"mean_too_long", 2, 3, 2, 2},
                                           size_case_t{"sigma_too_large", 2, 2, 3, 3},
                                           size_case_t{"sigma_not_square", 2, 2, 2, 3}),
                         [](const auto& info) { return std::string(info.param.name); });
