// The bounded-parameter helpers: bound kinds, both transforms, the log-Jacobian, the
// gradient rescaling matrix, and the refusals of check_bounds.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "misc/bounds.hpp"
#include "test_support.hpp"

using mcmc::ColVec_t;
using mcmc::ColVecInt_t;
using mcmc::eps_dbl;
using mcmc::fp_t;
using mcmc::Mat_t;
using mcmc::neginf;
using mcmc::posinf;
using mcmc::RowVec_t;
using test_support::vec;

namespace {

// NaN has two roles here: a bound that counts as absent, and an expected result. It compares
// unequal even to itself, so a NaN result has to be tested with std::isnan rather than EXPECT_EQ.
const fp_t nan_val = std::numeric_limits<fp_t>::quiet_NaN();

// The single-argument constructor sets the length and leaves the entries uninitialised, so the
// loop has to write each one. The cast is there because size() is unsigned while Eigen::Index is
// signed.
ColVecInt_t codes(std::initializer_list<int> vals) {
    ColVecInt_t out(static_cast<Eigen::Index>(vals.size()));
    Eigen::Index i = 0;
    for (int v : vals) {
        out(i++) = v;
    }
    return out;
}

// One coordinate of each kind: none, lower 0, upper 0, (2, 7).
struct four_kinds {
    // The three vectors are read by index: entry i of each describes coordinate i, so they must
    // stay the same length and order. The default initialisers are what let tests declare a plain
    // const four_kinds box.
    ColVecInt_t bounds_type = codes({1, 2, 3, 4});
    ColVec_t lower = vec({neginf, 0.0, nan_val, 2.0});
    // Coordinate 2 pairs this upper bound of 0 with a NaN lower bound, so the tests using this box
    // also run code 3 with an absent bound given as NaN rather than -inf.
    ColVec_t upper = vec({posinf, posinf, 0.0, 7.0});
};

// Helpers of a single coordinate, so the edge-case table below reads as one line per case.
fp_t inv1(fp_t y, int code, fp_t lower, fp_t upper) {
    return mcmc::inv_transform(vec({y}), codes({code}), vec({lower}), vec({upper}))(0);
}
fp_t fwd1(fp_t x, int code, fp_t lower, fp_t upper) {
    return mcmc::transform(vec({x}), codes({code}), vec({lower}), vec({upper}))(0);
}
fp_t logjac1(fp_t y, int code, fp_t lower, fp_t upper) {
    // No index here, unlike the neighbouring helpers: log_jacobian gives one scalar for the whole
    // vector, which for a single coordinate is that coordinate's own term.
    return mcmc::log_jacobian(vec({y}), codes({code}), vec({lower}), vec({upper}));
}
fp_t rescale1(fp_t y, int code, fp_t lower, fp_t upper) {
    // The rescaling result is a square matrix with one row per coordinate, so a single coordinate
    // leaves just entry (0, 0).
    return mcmc::inv_jacobian_adjust(vec({y}), codes({code}), vec({lower}), vec({upper}))(0, 0);
}

}  // namespace

// ---------------------------------------------------------------- bound kinds

TEST(DetermineBoundsType, PresentMeansFiniteAndNanCountsAsAbsent) {
    const ColVec_t lower = vec({neginf, 0.0, neginf, -1.0, nan_val, nan_val, 3.0, nan_val});
    const ColVec_t upper = vec({posinf, posinf, 5.0, 1.0, nan_val, 2.0, nan_val, posinf});
    // Read the two vectors as pairs: entry 5 is (NaN, 2), which has an upper bound only and so
    // gives 3, while entry 7 is (NaN, +inf), which has neither and gives 1. The 8 is the number of
    // coordinates and must follow the vectors if a pair is added.
    const ColVecInt_t got = mcmc::determine_bounds_type(true, 8, lower, upper);
    const ColVecInt_t expected = codes({1, 2, 3, 4, 1, 3, 2, 1});
    EXPECT_EQ(got, expected) << "got " << got.transpose();
}

TEST(DetermineBoundsType, UnboundedRunIsAllOnesWhateverTheVectorsHold) {
    // With the flag true these finite pairs (0, 1) would each be code 4, so a result of all ones
    // shows that the flag overrides the vectors.
    EXPECT_EQ(mcmc::determine_bounds_type(false, 3, vec({0.0, 0.0, 0.0}), vec({1.0, 1.0, 1.0})),
              ColVecInt_t::Ones(3));
    EXPECT_EQ(mcmc::determine_bounds_type(false, 3, ColVec_t(), ColVec_t()), ColVecInt_t::Ones(3))
        << "an unbounded run must not read (empty) bound vectors";
}

TEST(DetermineBoundsType, RefusesShortBoundVectors) {
    // Each side is shortened in turn: here the lower vector has 2 entries for 3 coordinates, and
    // in the next call the lower vector fits while the upper one is empty.
    EXPECT_THROW(mcmc::determine_bounds_type(true, 3, vec({0.0, 0.0}), vec({1.0, 1.0, 1.0})), std::invalid_argument);
    EXPECT_THROW(mcmc::determine_bounds_type(true, 2, vec({0.0, 0.0}), ColVec_t()), std::invalid_argument);
}

// ---------------------------------------------------------------- edge-case table

struct edge_case {
    const char* name;
    fp_t value;  // x for "fwd", y for the others
    int code;
    fp_t lower;
    fp_t upper;
    // The switch in MatchesTheClosedForm has no case for 'r'; its default branch handles it, so
    // any letter other than f, i or j selects the rescaling entry.
    char which;  // 'f' transform, 'i' inv_transform, 'j' log_jacobian, 'r' rescaling entry
    fp_t expected;
    // Zero selects EXPECT_EQ instead of EXPECT_NEAR. The field is ignored when expected is NaN.
    fp_t abs_tol;  // 0 = bit-exact
};

class BoundsEdgeCase : public ::testing::TestWithParam<edge_case> {};

TEST_P(BoundsEdgeCase, MatchesTheClosedForm) {
    const edge_case& c = GetParam();
    fp_t got = 0.0;
    switch (c.which) {
        case 'f':
            got = fwd1(c.value, c.code, c.lower, c.upper);
            break;
        case 'i':
            got = inv1(c.value, c.code, c.lower, c.upper);
            break;
        case 'j':
            got = logjac1(c.value, c.code, c.lower, c.upper);
            break;
        default:
            got = rescale1(c.value, c.code, c.lower, c.upper);
    }
    // This branch must come first, because NaN fails both an equality and a tolerance comparison
    // even when NaN is the right answer.
    if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(got)) << c.name << ": expected NaN, got " << got;
    } else if (c.abs_tol == 0.0) {
        EXPECT_EQ(got, c.expected) << c.name;
    } else {
        EXPECT_NEAR(got, c.expected, c.abs_tol) << c.name;
    }
}

const fp_t ln2 = std::log(2.0);

// For code 4, dx/dy is (U - L) e^y / (1 + e^y)^2. At y = 0 in (2, 7) that is 5/4, so the
// log-Jacobian is ln 5 - 2 ln 2 and the rescaling entry 4/5. For large y the log tends to ln(U -
// L) - y, which gives ln 5 - 800 at y = 800 although e^800 exceeds the double range. Tests are
// named by index because gtest allows only letters, digits and underscores there; the readable
// name shows up in failure messages.
INSTANTIATE_TEST_SUITE_P(
    Table, BoundsEdgeCase,
    ::testing::Values(
        // code 2 at its bound: the epsilon keeps the log finite, and the inverse lands ~2 eps above L
        edge_case{"code 2, x = L = 0", 0.0, 2, 0.0, posinf, 'f', std::log(eps_dbl), 0.0},
        edge_case{"code 2, x = L = 0 is about -36.04", 0.0, 2, 0.0, posinf, 'f', -36.04365338911715, 1e-12},
        edge_case{"code 2, back from ln(eps)", std::log(eps_dbl), 2, 0.0, posinf, 'i', 2 * eps_dbl, 1e-30},
        // code 4 at the midpoint: y = 0 and back to exactly 0.5
        edge_case{"code 4, x = 0.5 in (0, 1)", 0.5, 4, 0.0, 1.0, 'f', 0.0, 0.0},
        edge_case{"code 4, y = 0 in (0, 1)", 0.0, 4, 0.0, 1.0, 'i', 0.5, 0.0},
        edge_case{"code 4, log-Jacobian at y = 0 in (0, 1)", 0.0, 4, 0.0, 1.0, 'j', -2 * ln2, 1e-15},
        edge_case{"code 4, log-Jacobian at y = 0 in (2, 7)", 0.0, 4, 2.0, 7.0, 'j', std::log(5.0) - 2 * ln2, 1e-15},
        edge_case{"code 4, rescaling at y = 0 in (0, 1)", 0.0, 4, 0.0, 1.0, 'r', 4.0, 0.0},
        edge_case{"code 4, rescaling at y = 0 in (2, 7)", 0.0, 4, 2.0, 7.0, 'r', 4.0 / 5.0, 1e-15},
        // code 4 where exp(y) overflows
        edge_case{"code 4, y = 800 in (0, 1)", 800.0, 4, 0.0, 1.0, 'i', 1.0 - eps_dbl, 0.0},
        edge_case{"code 4, y = 800 in (2, 7)", 800.0, 4, 2.0, 7.0, 'i', 7.0 - eps_dbl, 0.0},
        edge_case{"code 4, log-Jacobian at y = 800 in (2, 7)", 800.0, 4, 2.0, 7.0, 'j', std::log(5.0) - 800.0, 1e-12},
        edge_case{"code 4, rescaling at y = 800 is NaN", 800.0, 4, 0.0, 1.0, 'r', nan_val, 0.0},
        // infinite and NaN unconstrained values
        edge_case{"code 2, y = -inf", neginf, 2, 3.0, posinf, 'i', 3.0 + eps_dbl, 0.0},
        edge_case{"code 2, y = +inf", posinf, 2, 3.0, posinf, 'i', 3.0 + eps_dbl, 0.0},
        edge_case{"code 2, y = NaN", nan_val, 2, 3.0, posinf, 'i', 3.0 + eps_dbl, 0.0},
        edge_case{"code 3, y = -inf", neginf, 3, neginf, -1.0, 'i', -1.0 - eps_dbl, 0.0},
        edge_case{"code 3, y = +inf", posinf, 3, neginf, -1.0, 'i', -1.0 - eps_dbl, 0.0},
        edge_case{"code 3, y = NaN", nan_val, 3, neginf, -1.0, 'i', -1.0 - eps_dbl, 0.0},
        edge_case{"code 4, y = -inf", neginf, 4, 0.0, 1.0, 'i', eps_dbl, 0.0},
        edge_case{"code 4, y = +inf", posinf, 4, 0.0, 1.0, 'i', 1.0 - eps_dbl, 0.0},
        edge_case{"code 4, y = NaN stays NaN", nan_val, 4, 0.0, 1.0, 'i', nan_val, 0.0},
        // one-sided rescaling entries: 1 / (dx/dy)
        edge_case{"code 2, rescaling at y = 1", 1.0, 2, 0.0, posinf, 'r', std::exp(-1.0), 0.0},
        edge_case{"code 3, rescaling at y = 1", 1.0, 3, neginf, 0.0, 'r', std::exp(1.0), 0.0},
        edge_case{"code 2, log-Jacobian is y", 1.5, 2, 0.0, posinf, 'j', 1.5, 0.0},
        edge_case{"code 3, log-Jacobian is -y", 1.5, 3, neginf, 0.0, 'j', -1.5, 0.0}),
    [](const ::testing::TestParamInfo<edge_case>& info) { return "case" + std::to_string(info.index); });

// ---------------------------------------------------------------- properties

TEST(Bounds, AllInfiniteBoundsGiveTheIdentityMap) {
    // The pairs mix both spellings of an absent bound, infinity and NaN, on either side, and each
    // must still come out as code 1.
    const ColVec_t lower = vec({neginf, nan_val, neginf});
    const ColVec_t upper = vec({posinf, posinf, nan_val});
    const ColVecInt_t bounds_type = mcmc::determine_bounds_type(true, 3, lower, upper);
    // An ASSERT rather than an EXPECT, since the identity checks below mean nothing if a
    // coordinate has been given another code.
    ASSERT_EQ(bounds_type, ColVecInt_t::Ones(3));
    // 1e300 would overflow if it ever passed through exp, so exact equality also shows that code 1
    // does no such arithmetic.
    const ColVec_t x = vec({-2.5, 0.0, 1e300});
    EXPECT_EQ(mcmc::transform(x, bounds_type, lower, upper), x);
    EXPECT_EQ(mcmc::inv_transform(x, bounds_type, lower, upper), x);
    EXPECT_EQ(mcmc::log_jacobian(x, bounds_type, lower, upper), 0.0);
    EXPECT_EQ(mcmc::inv_jacobian_adjust(x, bounds_type, lower, upper), Mat_t::Identity(3, 3));
}

TEST(Bounds, UnboundedCoordinatesNeverReadEmptyBoundVectors) {
    // The unbounded box of a run holds empty bound vectors.
    const ColVecInt_t bounds_type = ColVecInt_t::Ones(2);
    const ColVec_t y = vec({0.3, -4.0});
    // Empty bounds are accepted because both codes are 1. HelpersRefuseMismatchedSizes expects a
    // throw for a short bound vector when bounded codes are present, so an unconditional length
    // check on the bounds would break this test.
    EXPECT_EQ(mcmc::inv_transform(y, bounds_type, ColVec_t(), ColVec_t()), y);
    EXPECT_EQ(mcmc::transform(y, bounds_type, ColVec_t(), ColVec_t()), y);
    EXPECT_EQ(mcmc::log_jacobian(y, bounds_type, ColVec_t(), ColVec_t()), 0.0);
    EXPECT_EQ(mcmc::inv_jacobian_adjust(y, bounds_type, ColVec_t(), ColVec_t()), Mat_t::Identity(2, 2));
}

TEST(Bounds, HelpersRefuseMismatchedSizes) {
    const four_kinds box;
    // The value vector is tried both too short (2 and 1 entries for 4 codes) and too long (5
    // entries).
    EXPECT_THROW(mcmc::transform(vec({1.0, 2.0}), box.bounds_type, box.lower, box.upper), std::invalid_argument);
    EXPECT_THROW(mcmc::inv_transform(vec({1.0}), box.bounds_type, box.lower, box.upper), std::invalid_argument);
    EXPECT_THROW(mcmc::log_jacobian(ColVec_t::Zero(5), box.bounds_type, box.lower, box.upper),
                 std::invalid_argument);
    // Here the values fit the codes and only the lower bounds are short, so the bound vectors need
    // a check of their own.
    EXPECT_THROW(mcmc::inv_jacobian_adjust(ColVec_t::Zero(4), box.bounds_type, vec({0.0}), box.upper),
                 std::invalid_argument);
}

TEST(Bounds, CodeFourRoundTripsAndOneSidedCodesMoveByTwoEps) {
    const four_kinds box;
    const ColVec_t x = vec({-3.0, 0.25, -0.25, 6.5});
    // For code 2 the forward map takes log(x - L + eps) and the inverse adds another eps, so 0.25
    // returns as 0.25 + 2 eps. Code 3 mirrors this below its upper bound.
    const ColVec_t back =
        mcmc::inv_transform(mcmc::transform(x, box.bounds_type, box.lower, box.upper), box.bounds_type, box.lower,
                            box.upper);
    EXPECT_EQ(back(0), x(0)) << "code 1 is the identity";
    // log, exp and the sums each round by at most about one ulp of 0.25 (eps / 4).
    EXPECT_NEAR(back(1) - x(1), 2 * eps_dbl, eps_dbl) << "code 2 moves x up by about 2 eps";
    EXPECT_NEAR(back(2) - x(2), -2 * eps_dbl, eps_dbl) << "code 3 moves x down by about 2 eps";
    EXPECT_NEAR(back(3), x(3), 8 * eps_dbl * 7.0) << "code 4 round-trips up to rounding";
}

TEST(Bounds, RowAndColumnFormsAgreeBitForBit) {
    const four_kinds box;
    const ColVec_t y = vec({0.7, -1.3, 2.2, -0.4});
    const RowVec_t y_row = y.transpose();
    const ColVec_t from_col = mcmc::inv_transform(y, box.bounds_type, box.lower, box.upper);
    const RowVec_t from_row = mcmc::inv_transform(y_row, box.bounds_type, box.lower, box.upper);
    // Equality is exact on purpose: the row and column forms must do the same arithmetic in the
    // same order, not merely agree closely.
    EXPECT_EQ(from_row.transpose(), from_col);
}

// Independent check: at a point away from the overflow branches, the log-Jacobian is the
// sum of log |dx_i/dy_i| and each rescaling entry is 1 / (dx_i/dy_i). The derivatives are
// taken by central differences of inv_transform (relative error ~1e-9 with h = 1e-5).
TEST(Bounds, LogJacobianAndRescalingMatchNumericalDerivatives) {
    const four_kinds box;
    const ColVec_t y = vec({0.7, -1.3, 2.2, -0.4});
    const fp_t h = 1e-5;
    fp_t log_jac_numeric = 0.0;
    const Mat_t rescale = mcmc::inv_jacobian_adjust(y, box.bounds_type, box.lower, box.upper);
    // Only coordinate i is moved, and only output i is read, which gives the diagonal derivative
    // dx_i/dy_i.
    for (Eigen::Index i = 0; i < 4; ++i) {
        ColVec_t y_up = y;
        ColVec_t y_down = y;
        y_up(i) += h;
        y_down(i) -= h;
        const fp_t dx_dy = (mcmc::inv_transform(y_up, box.bounds_type, box.lower, box.upper)(i) -
                            mcmc::inv_transform(y_down, box.bounds_type, box.lower, box.upper)(i)) /
                           (2 * h);
        // No absolute value is needed because each of the four maps increases with y; for code 3,
        // dx/dy is e^(-y), which is positive.
        log_jac_numeric += std::log(dx_dy);
        // Comparing the product with 1 makes the tolerance relative. At coordinate 1, y = -1.3
        // gives dx/dy = e^-1.3, about 0.2725, and a rescaling entry of e^1.3, about 3.669.
        EXPECT_NEAR(rescale(i, i) * dx_dy, 1.0, 1e-8) << "rescaling entry " << i << " is not 1 / (dx/dy)";
    }
    // By hand the four terms are 0 for code 1, -1.3 for code 2, -2.2 for code 3 and about 0.183
    // for code 4, about -3.317 in total.
    EXPECT_NEAR(mcmc::log_jacobian(y, box.bounds_type, box.lower, box.upper), log_jac_numeric, 1e-8);
    Mat_t off_diagonal = rescale;
    off_diagonal.diagonal().setZero();
    EXPECT_EQ(off_diagonal, Mat_t::Zero(4, 4)) << "the rescaling matrix is diagonal";
}

TEST(Bounds, InverseTransformStaysInsideTheBoxOverTheRealLine) {
    const ColVecInt_t bounds_type = codes({2, 3, 4});
    const ColVec_t lower = vec({1.0, neginf, -2.0});
    const ColVec_t upper = vec({posinf, 1.0, 3.0});
    // The list runs past the point near 709.8 where exp overflows a double, so 700 still has a
    // finite exponential and 800 does not.
    for (fp_t y : {-30.0, -5.0, -0.1, 0.0, 0.1, 5.0, 30.0, 700.0, 800.0}) {
        const ColVec_t x = mcmc::inv_transform(ColVec_t::Constant(3, y), bounds_type, lower, upper);
        // The strict comparison relies on the bound being 1.0, where 1 + eps and 1 - eps are both
        // representable. Next to a bound of 3.0, adding eps rounds back to 3.0 and a strict check
        // would fail.
        EXPECT_GT(x(0), 1.0) << "y = " << y;
        EXPECT_LT(x(1), 1.0) << "y = " << y;
        EXPECT_GE(x(2), -2.0) << "y = " << y;
        // Equality has to be allowed: at y = 800 the result is 3 - eps, which rounds to exactly
        // 3.0 in double precision.
        EXPECT_LE(x(2), 3.0) << "y = " << y;
    }
}

// ---------------------------------------------------------------- check_bounds

struct refusal_case {
    const char* name;
    ColVec_t start;
    ColVec_t lower;
    ColVec_t upper;
    // These are matched as plain substrings, so they depend on the exact wording and number
    // formatting of the message.
    std::vector<std::string> message_parts;  // each must appear in the message
};

class CheckBoundsRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(CheckBoundsRefusal, ThrowsInvalidArgumentNamingTheProblem) {
    const refusal_case& c = GetParam();
    // EXPECT_THROW checks only the exception type; catching it by hand gives access to the text.
    // An exception of another type is not caught here, and gtest reports it as a failure.
    try {
        mcmc::check_bounds(c.start, c.lower, c.upper);
        FAIL() << c.name << ": no exception";
    } catch (const std::invalid_argument& err) {
        const std::string msg = err.what();
        for (const std::string& part : c.message_parts) {
            EXPECT_NE(msg.find(part), std::string::npos) << c.name << ": '" << part << "' missing from: " << msg;
        }
    }
}

// Coordinates count from 0, and a length message gives the start's size, then the lower and upper
// sizes. Ranges print closed at a finite bound and open at an infinite one, with a NaN lower bound
// shown as -inf. In "L = U" the start 2 equals both bounds and is still refused, so the box itself
// is checked. The last two rows need more than x < L or x > U: NaN makes both comparisons false,
// and +inf is not above an infinite upper bound.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckBoundsRefusal,
    ::testing::Values(
        refusal_case{"short lower", vec({0.5, 0.5}), vec({0.0}), vec({1.0, 1.0}), {"2 entries", "got 1 and 2"}},
        refusal_case{"long upper", vec({0.5}), vec({0.0}), vec({1.0, 1.0}), {"1 entries", "got 1 and 2"}},
        refusal_case{"L = U", vec({0.0, 2.0}), vec({neginf, 2.0}), vec({1.0, 2.0}),
                     {"coordinate 1", "lower 2", "upper 2"}},
        refusal_case{"L > U", vec({0.5}), vec({1.0}), vec({0.0}), {"coordinate 0", "lower 1", "upper 0"}},
        refusal_case{"below L", vec({0.5, -0.25}), vec({0.0, 0.0}), vec({1.0, posinf}),
                     {"coordinate 1", "[0, inf)", "got -0.25"}},
        refusal_case{"above U", vec({1.5}), vec({0.0}), vec({1.0}), {"coordinate 0", "[0, 1]", "got 1.5"}},
        refusal_case{"above an upper-only bound", vec({3.0}), vec({nan_val}), vec({2.0}),
                     {"coordinate 0", "(-inf, 2]", "got 3"}},
        refusal_case{"NaN start in a box", vec({nan_val}), vec({0.0}), vec({1.0}), {"coordinate 0", "nan"}},
        refusal_case{"infinite start of a lower-bounded coordinate", vec({posinf}), vec({0.0}), vec({posinf}),
                     {"coordinate 0", "got inf"}}),
    [](const ::testing::TestParamInfo<refusal_case>& info) { return "case" + std::to_string(info.index); });

TEST(CheckBounds, AcceptsStartsOnTheBoundsAndUnboundedCoordinatesAsGiven) {
    // The starts sit in turn on a lower bound, an upper bound, the bound of a lower-only
    // coordinate and that of an upper-only one, so the comparisons with the bounds must be
    // inclusive.
    EXPECT_NO_THROW(mcmc::check_bounds(vec({0.0, 1.0, 5.0, -3.0}), vec({0.0, 0.0, 5.0, neginf}),
                                       vec({1.0, 1.0, posinf, -3.0})))
        << "a bound itself is inside the box";
    // NaN and +inf are refused as starts of bounded coordinates in the table above, but pass here
    // because neither coordinate has a finite bound.
    EXPECT_NO_THROW(mcmc::check_bounds(vec({nan_val, posinf}), vec({neginf, nan_val}), vec({posinf, nan_val})))
        << "coordinates without bounds are not checked, as in an unbounded run";
}
