// The identity shortcut against the dense Eigen expressions it stands for: the same numbers
// (a zero's sign aside) wherever it applies, the dense numbers wherever an input is not
// finite, and whole chains that agree draw for draw with chains that never take it. The
// matrix-free identity (the fallback, never stored) must apply to every input and still give
// the dense numbers.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcmc/mcmc.hpp"
#include "stats/dmvnorm.hpp"

using mcmc::algo_settings_t;
using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;
using mcmc::internal::identity_shortcut_t;

namespace {

constexpr fp_t nan_val = std::numeric_limits<fp_t>::quiet_NaN();
constexpr fp_t inf_val = std::numeric_limits<fp_t>::infinity();

// Around the kernels' seams: GEMV row blocks of 1 to 8 packets and its scalar tail, the
// triangular solver's panels of 8, and 128 columns, from where GEMV sums in column blocks.
const std::vector<Eigen::Index> sizes = {2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 48, 63, 100, 127, 128, 129, 200};

// c of c * I: the identity, plain multiples, and ones whose products and quotients overflow,
// underflow or are subnormal.
const std::vector<fp_t> diag_values = {1.0, 2.25, -0.75, 0.1, 3e-5, 7e150, 1e-300, 5e-320};

// Both zeros, the smallest subnormal, the smallest normal double, and magnitudes whose products or
// quotients leave the double range.
const std::vector<fp_t> special_values = {0.0,    -0.0,    5e-324, -5e-324, 2.2250738585072014e-308, -1e-310,
                                          1e300,  -1e300,  1e-300, -1e-300, 1.0,                     -1.0};

// Scales that walk through the edges. Squared, 1e300 overflows to infinity and 5e-324 underflows
// to 0, which matters for the operation that is handed the square.
const std::vector<fp_t> special_scales = {1.0, -1.0, 0.0, -0.0, 0.37, 1e-8, 1e8, 1e300, -1e-300, 5e-324};

// Magnitudes from 1e-10 to 1e10, and now and then a special value.
fp_t random_value(std::mt19937_64& engine) {
    std::uniform_real_distribution<fp_t> unit(0.0, 1.0);
    if (unit(engine) < 0.15) {
        // The uniform value lies in [0, 1), so after truncation the index runs from 0 to 11 for
        // the 12 special values.
        return special_values[static_cast<size_t>(unit(engine) * static_cast<fp_t>(special_values.size()))];
    }
    std::normal_distribution<fp_t> normal(0.0, 1.0);
    // floor(21 u) gives 0 to 20, so the decimal exponent runs from -10 to 10 and one vector mixes
    // very different magnitudes.
    return normal(engine) * std::pow(10.0, std::floor(unit(engine) * 21.0) - 10.0);
}

// Draws the entries in index order and advances the caller's engine, so adding or reordering calls
// changes all later inputs of a test.
ColVec_t random_vector(Eigen::Index n, std::mt19937_64& engine) {
    ColVec_t v(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        v(i) = random_value(engine);
    }
    return v;
}

std::string show(fp_t x) {
    std::ostringstream out;
    // 17 significant digits identify a double uniquely, so two values one ulp apart print
    // differently.
    out.precision(17);
    out << x;
    return out.str();
}

// Equal entry by entry (== lets +0 equal -0), NaN where the expected value is NaN.
::testing::AssertionResult same_numbers(const ColVec_t& actual, const ColVec_t& expected) {
    // Checked first, because the loop indexes expected by the length of actual.
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure() << "length " << actual.size() << " vs " << expected.size();
    }
    for (Eigen::Index i = 0; i < actual.size(); ++i) {
        // An unexpected NaN fails as well: where the expected entry is a number, == with NaN is
        // false.
        const bool same = std::isnan(expected(i)) ? std::isnan(actual(i)) : actual(i) == expected(i);
        if (!same) {
            return ::testing::AssertionFailure()
                   << "entry " << i << " of " << actual.size() << ": " << show(actual(i)) << " vs dense "
                   << show(expected(i));
        }
    }
    return ::testing::AssertionSuccess();
}

// c * I with what the runs derive from it.
struct fixed_matrix_t {
    // The declaration order is the initialisation order and matters here: M_shortcut, llt and qr
    // read M, and L_shortcut reads llt. Moving a member up would make it read one that is not
    // built yet.
    Mat_t M;
    identity_shortcut_t M_shortcut;
    Eigen::LLT<Mat_t> llt;  // of M, used only for c > 0
    identity_shortcut_t L_shortcut;
    Eigen::ColPivHouseholderQR<Mat_t> qr;

    // matrix_free: the shortcuts stand for M and L without reading them.
    fixed_matrix_t(Eigen::Index n, fp_t c, bool matrix_free = false)
        : M(c * Mat_t::Identity(n, n)),
          M_shortcut(matrix_free ? identity_shortcut_t::matrix_free(n, c) : identity_shortcut_t::of(M)),
          llt(M),
          L_shortcut(matrix_free ? identity_shortcut_t::matrix_free(n, std::sqrt(c))
                                 : identity_shortcut_t::of(Mat_t(llt.matrixL()))),
          qr(M) {}
};

// Operands shared by all operations. An operation ignores those it does not read, as its flags in
// operation_t state.
struct inputs_t {
    ColVec_t a;
    ColVec_t v;
    fp_t scale;
};

// One dense expression of the samplers and its shortcut form.
struct operation_t {
    std::string name;
    bool solve;   // divides: applies only while every quotient is finite
    bool uses_a;  // reads inputs.a
    bool uses_scale;
    bool squares_scale;  // hands scale * scale to the shortcut
    std::function<void(const fixed_matrix_t&, const inputs_t&, ColVec_t&)> dense;
    // Returns whether the shortcut applied. On false the caller must compute the result with the
    // dense form.
    std::function<bool(const fixed_matrix_t&, const inputs_t&, ColVec_t&)> shortcut;
};

// The table is built on the first call, so it is complete whenever the suite's instantiation asks
// for its size, whatever the order of static initialisation.
const std::vector<operation_t>& operations() {
    static const std::vector<operation_t> table = {
        {"product", false, false, false, false,
         [](const fixed_matrix_t& f, const inputs_t& in, ColVec_t& out) { out.noalias() = f.M * in.v; },
         [](const fixed_matrix_t& f, const inputs_t& in, ColVec_t& out) { return f.M_shortcut.product(out, in.v); }},
        {"add_product", false, true, false, false,
         [](const fixed_matrix_t& f, const inputs_t& in, ColVec_t& out) { out.noalias() = in.a + f.M * in.v; },
         [](const fixed_matrix_t& f, const inputs_t& in, ColVec_t& out) {
             return f.M_shortcut.add_product(out, in.a, in.v);
         }},
        {"add_scaled_product", false, true, true, false,
         [](const fixed_matrix_t& f, const inputs_t& in, ColVec_t& out) {
             // The dense form scales the matrix first and multiplies by v afterwards. With c =
             // 1e-300 and a scale of 1e300 the scaled diagonal is about 1, and the shortcut has to
             // reproduce that order of rounding.
             out.noalias() = in.a + (in.scale * f.M) * in.v;
         },
         [](const fixed_matrix_t& f, const inputs_t& in, ColVec_t& out) {
             return f.M_shortcut.add_scaled_product(out, in.a, in.scale, in.v);
         }},
        {"accumulate_scaled_product", false, true, true, false,
         [](const fixed_matrix_t& f, const inputs_t& in, ColVec_t& out) {
             out = in.a;
             out.noalias() += (in.scale * f.M) * in.v;
         },
         [](const fixed_matrix_t& f, const inputs_t& in, ColVec_t& out) {
             out = in.a;
             // The destination is also the addend, so this entry covers the aliased call that the
             // entry above leaves out.
             return f.M_shortcut.add_scaled_product(out, out, in.scale, in.v);
         }},
        {"add_half_scaled_product", false, true, true, true,
         [](const fixed_matrix_t& f, const inputs_t& in, ColVec_t& out) {
             out = in.a + ((in.scale * in.scale) * f.M * in.v) / 2.0;
         },
         [](const fixed_matrix_t& f, const inputs_t& in, ColVec_t& out) {
             // The square is formed before the call, so the shortcut sees infinity when the scale
             // is 1e300, although the scale itself is finite.
             return f.M_shortcut.add_half_scaled_product(out, in.a, in.scale * in.scale, in.v);
         }},
        {"lower_solve_in_place", true, false, false, false,
         [](const fixed_matrix_t& f, const inputs_t& in, ColVec_t& out) {
             out = in.v;
             f.M.triangularView<Eigen::Lower>().solveInPlace(out);
         },
         [](const fixed_matrix_t& f, const inputs_t& in, ColVec_t& out) {
             // An in-place solve needs the right-hand side in out beforehand. The dense form
             // copies in.v again, so whatever a refused attempt leaves in out does not matter.
             out = in.v;
             return f.M_shortcut.lower_solve_in_place(out);
         }},
        {"llt_solve_in_place", true, false, false, false,
         [](const fixed_matrix_t& f, const inputs_t& in, ColVec_t& out) {
             out = in.v;
             f.llt.solveInPlace(out);
         },
         [](const fixed_matrix_t& f, const inputs_t& in, ColVec_t& out) {
             out = in.v;
             // Uses the shortcut of the factor L and not that of M, because the solve goes through
             // L and then L'. For c = 2.25 that means dividing by 1.5 twice, which can round
             // differently from one division by 2.25.
             return f.L_shortcut.llt_solve_in_place(out);
         }},
        {"qr_solve", true, false, false, false,
         [](const fixed_matrix_t& f, const inputs_t& in, ColVec_t& out) { out = f.qr.solve(in.v); },
         [](const fixed_matrix_t& f, const inputs_t& in, ColVec_t& out) { return f.M_shortcut.qr_solve(out, in.v); }},
    };
    return table;
}

// What a run does: the shortcut, else the dense expression.
ColVec_t run_op(const operation_t& op, const fixed_matrix_t& f, const inputs_t& in, bool& applied) {
    // Starts empty, so the path that is taken must also give the result its length.
    ColVec_t out;
    applied = op.shortcut(f, in, out);
    if (!applied) {
        op.dense(f, in, out);
    }
    return out;
}

// A Cholesky factor with a positive diagonal exists only for c > 0. Values such as -0.75 are
// therefore left out for this one operation and still tested for the others.
bool llt_usable(const operation_t& op, fp_t c) { return op.name != "llt_solve_in_place" || c > 0.0; }

// The parameter is an index into operations(), and op() turns it back into the table entry.
class ShortcutOperation : public ::testing::TestWithParam<size_t> {
protected:
    const operation_t& op() const { return operations()[GetParam()]; }
};

TEST_P(ShortcutOperation, GivesTheDenseNumbersForFiniteInputs) {
    std::mt19937_64 engine(20240611);
    const operation_t& op = this->op();
    size_t n_applied = 0;
    for (const Eigen::Index n : sizes) {
        for (const fp_t c : diag_values) {
            if (!llt_usable(op, c)) {
                continue;
            }
            const fixed_matrix_t fixed(n, c);
            // The first 10 trials go through special_scales in order and the next 25 use a random
            // scale.
            for (size_t trial = 0; trial < 25 + special_scales.size(); ++trial) {
                // A braced list is evaluated from left to right, so a, v and the scale take their
                // random numbers in a fixed order.
                const inputs_t in{random_vector(n, engine), random_vector(n, engine),
                                  trial < special_scales.size() ? special_scales[trial] : random_value(engine)};
                bool applied = false;
                const ColVec_t result = run_op(op, fixed, in, applied);
                ColVec_t dense;
                op.dense(fixed, in, dense);
                ASSERT_TRUE(same_numbers(result, dense)) << op.name << ", n = " << n << ", c = " << show(c)
                                                         << ", scale = " << show(in.scale) << ", trial " << trial;
                // Never needlessly dense: a product applies whenever the scalar it is handed
                // is finite, a solve whenever the dense solve stays finite (an overflowing
                // quotient reaches other entries as inf * 0).
                const fp_t handed_scale = op.squares_scale ? in.scale * in.scale : in.scale;
                // Example for a solve: c = 1e-300 with an entry 1e300 overflows, so the shortcut
                // has to decline. Example for a product: a scale of 1e300 is accepted as it stands
                // but refused once squared. With fused_multiply_add set, operations with an addend
                // are expected to stay dense.
                const bool expected_applied =
                    op.solve ? dense.allFinite()
                             : !(mcmc::internal::fused_multiply_add && op.uses_a) &&
                                   (!op.uses_scale || std::isfinite(handed_scale));
                ASSERT_EQ(applied, expected_applied) << op.name << ", n = " << n << ", c = " << show(c)
                                                     << ", trial " << trial;
                n_applied += applied ? 1 : 0;
            }
        }
    }
    // Guards against a shortcut that declines every time, since the fallback would then only
    // compare the dense form with itself.
    if (!(mcmc::internal::fused_multiply_add && op.uses_a)) {
        EXPECT_GT(n_applied, 0u) << op.name << " never took the shortcut";
    }
}

TEST_P(ShortcutOperation, GivesTheDenseNumbersWhenAnInputIsNotFinite) {
    // The dense kernels spread 0 * inf and NaN to entries that the O(n) forms would leave
    // finite, so such inputs must take the dense path and give NaN where it does.
    std::mt19937_64 engine(7);
    const operation_t& op = this->op();
    // 17 entries leave one over after full packets of 2, 4 or 8, so the last position falls in the
    // scalar tail.
    const Eigen::Index n = 17;
    enum class where_t { v, a, scale };
    for (const fp_t c : {1.0, 2.25}) {
        const fixed_matrix_t fixed(n, c);
        for (const fp_t bad : {nan_val, inf_val, -inf_val}) {
            for (const where_t where : {where_t::v, where_t::a, where_t::scale}) {
                // An operand that the operation does not read cannot spoil it, so the combination
                // would only repeat a finite trial.
                if ((where == where_t::a && !op.uses_a) || (where == where_t::scale && !op.uses_scale)) {
                    continue;
                }
                for (const Eigen::Index pos : {Eigen::Index(0), n / 2, n - 1}) {
                    // All operands start out finite, so the single value planted below is the only
                    // non-finite one.
                    inputs_t in{random_vector(n, engine), random_vector(n, engine), 0.5};
                    if (where == where_t::v) {
                        in.v(pos) = bad;
                    } else if (where == where_t::a) {
                        in.a(pos) = bad;
                    } else {
                        in.scale = bad;
                    }
                    bool applied = false;
                    const ColVec_t result = run_op(op, fixed, in, applied);
                    ColVec_t dense;
                    op.dense(fixed, in, dense);
                    // Only the numbers are checked: the shortcut may decline or apply, provided
                    // that NaN and infinity end up in the same entries.
                    EXPECT_TRUE(same_numbers(result, dense))
                        << op.name << ", c = " << c << ", " << show(bad) << " in "
                        << (where == where_t::v ? "v" : where == where_t::a ? "a" : "scale") << " at " << pos;
                }
            }
        }
    }
}

TEST_P(ShortcutOperation, MatrixFreeGivesTheDenseNumbersForEveryInput) {
    if (!identity_shortcut_t::matrix_free_available(2)) {
        GTEST_SKIP() << "a build with fused multiply-add stores the identity";
    }
    std::mt19937_64 engine(424242);
    const operation_t& op = this->op();
    std::vector<fp_t> values = diag_values;
    // Zero joins the list because a matrix-free solve must then reproduce division by zero: 0 / 0
    // gives NaN and 1 / 0 gives infinity.
    values.push_back(0.0);
    for (const Eigen::Index n : sizes) {
        for (const fp_t c : values) {
            if (!llt_usable(op, c)) {
                continue;
            }
            // M is still built for the dense reference, while the shortcuts know only n and c.
            const fixed_matrix_t fixed(n, c, true);
            // Finite inputs, then one or two entries of v, an entry of a, or the scale not finite.
            for (size_t trial = 0; trial < 40; ++trial) {
                inputs_t in{random_vector(n, engine), random_vector(n, engine), random_value(engine)};
                // The value cycles with period 3 and the placement below with period 8. These
                // share no factor, so 24 trials meet each pairing once and 40 trials cover them
                // all.
                const fp_t bad = std::vector<fp_t>{nan_val, inf_val, -inf_val}[trial % 3];
                const Eigen::Index pos = static_cast<Eigen::Index>(engine() % static_cast<uint64_t>(n));
                switch (trial % 8) {
                    case 3: in.v(pos) = bad; break;
                    // Two neighbouring entries of opposite sign, so that infinities can cancel to
                    // NaN in a sum. The index wraps at n, and n is at least 2, so the entries are
                    // distinct.
                    case 4: in.v(pos) = bad; in.v((pos + 1) % n) = -bad; break;
                    case 5: in.a(pos) = bad; break;
                    case 6: in.scale = bad; break;
                    case 7: in.v(n - 1) = bad; break;
                    default: break;
                }
                ColVec_t result;
                // Calls the shortcut directly and not through run_op, because falling back to the
                // dense form would hide a refusal.
                ASSERT_TRUE(op.shortcut(fixed, in, result)) << op.name << ": the matrix-free form must apply";
                ColVec_t dense;
                op.dense(fixed, in, dense);
                ASSERT_TRUE(same_numbers(result, dense)) << op.name << ", n = " << n << ", c = " << show(c)
                                                         << ", scale = " << show(in.scale) << ", trial " << trial;
            }
        }
    }
}

// The range excludes its end, so a new table entry gets its own test without a change here. Entry
// names serve as test suffixes and must stay unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Operations, ShortcutOperation, ::testing::Range<size_t>(0, operations().size()),
                         [](const auto& info) { return operations()[info.param].name; });

TEST(ShortcutDmvnorm, RunFactorsGiveTheDensityOfTheQrSolve) {
    // MALA's proposal correction: factors of s^2 * I that know their shortcut against the
    // factors that solve with QR.
    std::mt19937_64 engine(99);
    for (const Eigen::Index n : {2, 9, 100}) {
        for (const fp_t Sigma_value : {1.0, 0.36, 4e-6, 2.5e7}) {
            const Mat_t Sigma = Sigma_value * Mat_t::Identity(n, n);
            // Both objects describe the same Sigma; only this one is told that Sigma is a multiple
            // of the identity.
            const mcmc::stats_mcmc::dmvnorm_factors_t with_shortcut(Sigma, identity_shortcut_t::of(Sigma));
            const mcmc::stats_mcmc::dmvnorm_factors_t dense(Sigma);
            for (int trial = 0; trial < 40; ++trial) {
                const ColVec_t X = random_vector(n, engine);
                const ColVec_t mu = random_vector(n, engine);
                const fp_t fast = mcmc::stats_mcmc::dmvnorm(X, mu, with_shortcut, true);
                const fp_t expected = mcmc::stats_mcmc::dmvnorm(X, mu, dense, true);
                // Exact equality is intended: the shortcut has to round like the QR solve, and a
                // NaN is accepted only where the dense result is NaN too.
                EXPECT_TRUE(std::isnan(expected) ? std::isnan(fast) : fast == expected)
                    << "n = " << n << ", Sigma = " << Sigma_value << " I, trial " << trial << ": " << show(fast)
                    << " vs " << show(expected);
            }
        }
    }
}

TEST(MatrixFreeIdentity, ScaledAsAStoredMatrixIsScaled) {
    // RWMH's par_scale * L and MALA's s^2 * P are stored products: with a non-finite s they
    // hold NaN off the diagonal.
    if (!identity_shortcut_t::matrix_free_available(2)) {
        GTEST_SKIP() << "a build with fused multiply-add stores the identity";
    }
    std::mt19937_64 engine(5);
    for (const Eigen::Index n : {2, 17, 130}) {
        for (const fp_t s : {0.3, -1.5, 0.0, 1e-300, 1e300, inf_val, -inf_val, nan_val}) {
            // With s = infinity the off-diagonal zeros become 0 * infinity = NaN, so each entry of
            // scaled * v is NaN. The matrix-free form has to give the same without holding those
            // entries.
            const Mat_t scaled = s * Mat_t::Identity(n, n);
            // Scales an existing unit shortcut, as opposed to building one from s directly, which
            // the operation tests cover.
            const identity_shortcut_t free_scaled = identity_shortcut_t::matrix_free(n, 1.0).scaled(s);
            for (int trial = 0; trial < 6; ++trial) {
                const ColVec_t a = random_vector(n, engine);
                ColVec_t v = random_vector(n, engine);
                // The last of the 6 trials also puts an infinity into v, so a non-finite operand
                // meets each of the scales.
                if (trial == 5) {
                    v(n / 2) = inf_val;
                }
                ColVec_t dense = a + scaled * v;
                ColVec_t fast;
                ASSERT_TRUE(free_scaled.add_product(fast, a, v));
                EXPECT_TRUE(same_numbers(fast, dense)) << "n = " << n << ", s = " << show(s) << ", trial " << trial;
            }
            // The proposal correction's factors of s^2 * I.
            const mcmc::stats_mcmc::dmvnorm_factors_t dense_factors(scaled);
            // Built from the shortcut alone, with no matrix passed in. Zero, negative and
            // non-finite s are no proper covariances; all that is asked is the same number or the
            // same NaN as from the stored matrix.
            const mcmc::stats_mcmc::dmvnorm_factors_t free_factors(free_scaled);
            for (int trial = 0; trial < 10; ++trial) {
                const ColVec_t X = random_vector(n, engine);
                const ColVec_t mu = random_vector(n, engine);
                const fp_t fast = mcmc::stats_mcmc::dmvnorm(X, mu, free_factors, true);
                const fp_t expected = mcmc::stats_mcmc::dmvnorm(X, mu, dense_factors, true);
                EXPECT_TRUE(std::isnan(expected) ? std::isnan(fast) : fast == expected)
                    << "n = " << n << ", Sigma = " << show(s) << " I, trial " << trial << ": " << show(fast)
                    << " vs " << show(expected);
            }
        }
    }
}

TEST(MatrixFreeIdentity, LogDeterminantsAreThoseOfTheStoredFactors) {
    if (!identity_shortcut_t::matrix_free_available(2)) {
        GTEST_SKIP() << "a build with fused multiply-add stores the identity";
    }
    // Sums over n equal terms round differently with their length and grouping, so exact agreement
    // is asked at short, long and neighbouring lengths.
    for (const Eigen::Index n : {2, 7, 31, 32, 33, 200, 1000}) {
        for (const fp_t c : {1.0, 0.09, 2.25, 3e-7, 7e150, 0.0, -1.0}) {
            const Mat_t M = c * Mat_t::Identity(n, n);
            const identity_shortcut_t free = identity_shortcut_t::matrix_free(n, c);
            const Eigen::LLT<Mat_t> llt(M);
            // For c = 0 each term is log 0 = -infinity, and so is the sum. For c = -1 no Cholesky
            // factor exists, and the shortcut has to match what the dense expression makes of it.
            const fp_t llt_expected = (2.0 * llt.matrixLLT().diagonal().array().log()).sum();
            const fp_t llt_fast = free.llt_log_det_term();
            EXPECT_TRUE(std::isnan(llt_expected) ? std::isnan(llt_fast) : llt_fast == llt_expected)
                << "n = " << n << ", c = " << show(c) << ": " << show(llt_fast) << " vs " << show(llt_expected);
            // The second formula is compared only where M is positive definite.
            if (c > 0.0) {
                EXPECT_EQ(free.diagonal_log_det(), mcmc::internal::gaussian_log_det(M))
                    << "n = " << n << ", c = " << show(c);
            }
        }
    }
}

TEST(MatrixFreeIdentity, TheFallbackStoresNoMatrix) {
    // A stored matrix of this size would hold 10^10 doubles, about 80 GB, so an accidental
    // allocation would be hard to miss.
    const mcmc::internal::precond_t fallback = mcmc::internal::make_precond(Mat_t(), 100000, "test");
    EXPECT_EQ(fallback.matrix.size() + fallback.sqrt_matrix.size(), 0) << "no n x n matrix for the identity";
    EXPECT_EQ(fallback.identity, identity_shortcut_t::matrix_free_available(100000));
    // The last argument marks a bounded run, for which the identity has to exist as a real matrix.
    const mcmc::internal::precond_t bounded = mcmc::internal::make_precond(Mat_t(), 4, "test", true);
    EXPECT_FALSE(bounded.identity);
    EXPECT_EQ(bounded.matrix, Mat_t::Identity(4, 4)) << "a bounded run gets the identity stored";
}

// A matrix and whether the shortcut must recognise it. The field value is compared only when
// applies is true, so the 0.0 in the other cases has no meaning.
struct shape_case_t {
    std::string name;
    Mat_t matrix;
    bool applies;
    fp_t value;
};

// Takes its matrix by value, so the shared constants stay unchanged and calls can be nested to set
// several entries.
Mat_t with_entry(Mat_t m, Eigen::Index i, Eigen::Index j, fp_t value) {
    m(i, j) = value;
    return m;
}

class ShortcutShape : public ::testing::TestWithParam<shape_case_t> {};

TEST_P(ShortcutShape, AppliesExactlyToFiniteMultiplesOfTheIdentity) {
    const shape_case_t& c = GetParam();
    const identity_shortcut_t shortcut = identity_shortcut_t::of(c.matrix);
    EXPECT_EQ(shortcut.applies(), c.applies) << c.name;
    if (c.applies) {
        EXPECT_EQ(shortcut.value(), c.value) << c.name;
    }
    // The second argument stands for a bounded run, which must refuse the shortcut even for a
    // matrix that qualifies.
    EXPECT_FALSE(identity_shortcut_t::in_run(c.matrix, true).applies()) << c.name << ": bounded runs stay dense";
}

const Mat_t I4 = Mat_t::Identity(4, 4);
const Mat_t I100 = Mat_t::Identity(100, 100);

// Recognition has no tolerance: one subnormal entry off the diagonal, or one diagonal entry a
// single ulp above 1, is enough to refuse. Zero and negative multiples qualify, while 1 x 1, empty
// and non-square matrices do not. The first four cases go through the factorisations, to show that
// their results are still exact multiples.
INSTANTIATE_TEST_SUITE_P(
    Matrices, ShortcutShape,
    ::testing::Values(
        // What the runs derive from the identity fallback: the samplers must recognise it.
        shape_case_t{"stored_fallback", mcmc::internal::make_precond(Mat_t(), 100, "test", true).matrix, true, 1.0},
        shape_case_t{"stored_fallback_cholesky_factor",
                     mcmc::internal::make_precond(Mat_t(), 100, "test", true).sqrt_matrix, true, 1.0},
        shape_case_t{"lu_inverse_of_identity", I100.partialPivLu().inverse(), true, 1.0},
        shape_case_t{"llt_factor_of_identity", Mat_t(Eigen::LLT<Mat_t>(I100).matrixL()), true, 1.0},
        shape_case_t{"scaled_cholesky_factor", Mat_t(0.3 * I100), true, 0.3},
        shape_case_t{"negative_multiple", Mat_t(-2.0 * I4), true, -2.0},
        shape_case_t{"zero_matrix", Mat_t::Zero(4, 4), true, 0.0},
        shape_case_t{"one_by_one", Mat_t::Identity(1, 1), false, 0.0},
        shape_case_t{"empty", Mat_t(), false, 0.0},
        shape_case_t{"not_square", Mat_t::Identity(4, 3), false, 0.0},
        shape_case_t{"subnormal_off_diagonal", with_entry(I4, 3, 0, 5e-324), false, 0.0},
        shape_case_t{"upper_off_diagonal", with_entry(I4, 0, 3, -1e-300), false, 0.0},
        shape_case_t{"unequal_diagonal", with_entry(I4, 2, 2, 1.0 + 2.220446049250313e-16), false, 0.0},
        shape_case_t{"infinite_multiple", with_entry(with_entry(Mat_t::Zero(2, 2), 0, 0, inf_val), 1, 1, inf_val),
                     false, 0.0},
        shape_case_t{"nan_on_diagonal", with_entry(I4, 1, 1, nan_val), false, 0.0},
        shape_case_t{"nan_off_diagonal", with_entry(I4, 1, 2, nan_val), false, 0.0}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Whole chains. With infinite bounds a bounded run does the unbounded arithmetic through
// dense products (its rescaling matrix J is I), and a bounded run never takes the shortcut:
// an unbounded run on a multiple of the identity must agree with it draw for draw.

constexpr Eigen::Index chain_dim = 20;

// Independent normals with standard deviations 0.5 to 2.4 around a shifted mean.
mcmc::gradient_log_kernel_t chain_target() {
    return [](const ColVec_t& x, ColVec_t* grad_out, void*) {
        ColVec_t sd(x.size());
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            // Coordinate 0 gets 0.5 and coordinate 19 gets 0.5 + 1.9 = 2.4. Unequal scales make a
            // mix-up of coordinates show in the draws.
            sd(i) = 0.5 + 0.1 * static_cast<fp_t>(i);
        }
        const ColVec_t z = ((x.array() - 1.0) / sd.array()).matrix();
        // The gradient pointer is null when only the density is wanted, as in the calls made for
        // rwmh.
        if (grad_out) {
            *grad_out = (-z.array() / sd.array()).matrix();
        }
        return -0.5 * z.squaredNorm();
    };
}

// Fills the groups of four samplers, so one record serves whichever of them a test runs. The fixed
// seed gives two records the same random numbers, and any difference between their chains then
// comes from the arithmetic.
algo_settings_t chain_record(const Mat_t& precond, bool bounded) {
    algo_settings_t settings;
    settings.rand_engine.seed(31337);
    settings.rwmh_settings.n_burnin_draws = 10;
    settings.rwmh_settings.n_keep_draws = 40;
    settings.rwmh_settings.par_scale = 0.3;
    settings.rwmh_settings.cov_mat = precond;
    settings.mala_settings.n_burnin_draws = 10;
    settings.mala_settings.n_keep_draws = 40;
    settings.mala_settings.step_size = 0.25;
    settings.mala_settings.precond_mat = precond;
    settings.hmc_settings.n_burnin_draws = 10;
    settings.hmc_settings.n_keep_draws = 40;
    settings.hmc_settings.n_leap_steps = 5;
    settings.hmc_settings.step_size = 0.2;
    settings.hmc_settings.precond_mat = precond;
    settings.nuts_settings.n_burnin_draws = 10;
    settings.nuts_settings.n_keep_draws = 40;
    settings.nuts_settings.n_adapt_draws = 25;
    settings.nuts_settings.precond_mat = precond;
    // Turns on the bounded code path without restricting anything, because each bound is infinite.
    if (bounded) {
        settings.vals_bound = true;
        settings.lower_bounds = ColVec_t::Constant(chain_dim, mcmc::neginf);
        settings.upper_bounds = ColVec_t::Constant(chain_dim, mcmc::posinf);
    }
    return settings;
}

// Gives samplers with different kernel types one call signature. The record is passed by reference
// because a run can write results back into it.
struct chain_case_t {
    std::string name;
    std::function<void(const ColVec_t&, Mat_t&, algo_settings_t&)> run;
};

void PrintTo(const chain_case_t& sampler, std::ostream* out) { *out << sampler.name; }

class ShortcutChain : public ::testing::TestWithParam<std::tuple<chain_case_t, fp_t>> {};

TEST_P(ShortcutChain, UnboundedRunEqualsTheDenseBoundedRun) {
    const auto& [sampler, precond_value] = GetParam();
    // 0 stands for the empty record matrix, i.e. the identity fallback.
    const Mat_t precond = precond_value == 0.0 ? Mat_t() : Mat_t(precond_value * Mat_t::Identity(chain_dim, chain_dim));
    const ColVec_t x0 = ColVec_t::LinSpaced(chain_dim, -1.0, 2.0);
    // Each run gets its own record, so that values written back by one cannot influence the other
    // and can be compared afterwards.
    algo_settings_t unbounded = chain_record(precond, false);
    algo_settings_t bounded = chain_record(precond, true);
    Mat_t fast_draws;
    Mat_t dense_draws;

    sampler.run(x0, fast_draws, unbounded);
    sampler.run(x0, dense_draws, bounded);

    ASSERT_EQ(fast_draws.rows(), 40) << sampler.name;
    // No tolerance: a single rounding difference could flip an accept decision later and separate
    // the chains completely.
    EXPECT_EQ(fast_draws, dense_draws) << sampler.name << ", precond " << precond_value << " I";
    // Two chains stuck at the start would also be equal, so the first and last of the 40 rows must
    // differ.
    EXPECT_GT((fast_draws.row(39) - fast_draws.row(0)).norm(), 0.0) << sampler.name << ": the chain never moved";
    // NUTS tunes its step size during the run and writes it back, so the adapted values have to
    // agree to the last bit as well.
    if (sampler.name == "nuts") {
        EXPECT_EQ(unbounded.nuts_settings.step_size, bounded.nuts_settings.step_size) << "adapted step size";
    }
}

// Four samplers times two preconditioners give 8 tests, with names such as rwmh_identity and
// nuts_multiple.
INSTANTIATE_TEST_SUITE_P(
    Samplers, ShortcutChain,
    ::testing::Combine(
        ::testing::Values(
            chain_case_t{"rwmh",
                         [](const ColVec_t& x0, Mat_t& draws, algo_settings_t& settings) {
                             const mcmc::gradient_log_kernel_t target = chain_target();
                             // Random-walk Metropolis takes a kernel without a gradient, so the
                             // shared target is wrapped and asked for the density only.
                             mcmc::rwmh(
                                 x0, [target](const ColVec_t& x, void* data) { return target(x, nullptr, data); },
                                 draws, nullptr, settings);
                         }},
            chain_case_t{"mala",
                         [](const ColVec_t& x0, Mat_t& draws, algo_settings_t& settings) {
                             mcmc::mala(x0, chain_target(), draws, nullptr, settings);
                         }},
            chain_case_t{"hmc",
                         [](const ColVec_t& x0, Mat_t& draws, algo_settings_t& settings) {
                             mcmc::hmc(x0, chain_target(), draws, nullptr, settings);
                         }},
            chain_case_t{"nuts",
                         [](const ColVec_t& x0, Mat_t& draws, algo_settings_t& settings) {
                             mcmc::nuts(x0, chain_target(), draws, nullptr, settings);
                         }}),
        ::testing::Values(0.0, 2.25)),
    [](const auto& info) {
        return std::get<0>(info.param).name + (std::get<1>(info.param) == 0.0 ? "_identity" : "_multiple");
    });

// The identity fallback (never stored) and the identity given as a matrix (stored, read by
// its shortcut) must give the same chains, also when the gradient now and then is not finite
// and the O(n) forms have to reproduce the dense kernels' NaN.
mcmc::gradient_log_kernel_t rough_target(size_t& n_rough) {
    // Copies the smooth target but refers to the caller's counter, which therefore has to outlive
    // the kernel. Copies of the kernel all add to the same counter.
    return [smooth = chain_target(), &n_rough](const ColVec_t& x, ColVec_t* grad_out, void* data) {
        fp_t log_density = smooth(x, grad_out, data);
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            // The chains start between -1 and 2, so the starting point is smooth and the rough
            // region is met only once a coordinate passes 2.5.
            if (x(i) > 2.5) {
                if (grad_out) {
                    (*grad_out)(i) = i % 2 == 0 ? inf_val : nan_val;
                }
                // The density is spoilt even when no gradient is requested, so rwmh meets the
                // rough region too.
                log_density = nan_val;
                // Counts coordinates and not calls: a point with three coordinates above 2.5 adds
                // 3.
                ++n_rough;
            }
        }
        return log_density;
    };
}

// NaN matches NaN here, unlike with ==. The shape test comes first and short-circuits, since the
// entrywise comparison needs equal dimensions.
bool same_draws(const Mat_t& actual, const Mat_t& expected) {
    return actual.rows() == expected.rows() && actual.cols() == expected.cols() &&
           (actual.array() == expected.array() || (actual.array().isNaN() && expected.array().isNaN())).all();
}

class IdentityChain : public ::testing::TestWithParam<std::tuple<std::string, bool>> {};

TEST_P(IdentityChain, FallbackEqualsAGivenIdentity) {
    const auto& [name, rough] = GetParam();
    size_t n_rough = 0;
    const mcmc::gradient_log_kernel_t target = rough ? rough_target(n_rough) : chain_target();
    const ColVec_t x0 = ColVec_t::LinSpaced(chain_dim, -1.0, 2.0);
    auto run = [&, name = name](const Mat_t& precond) {
        algo_settings_t settings = chain_record(precond, false);
        // chain_record leaves this sampler's group at its defaults, so it is filled in here.
        settings.automala_settings.n_burnin_draws = 10;
        settings.automala_settings.n_keep_draws = 40;
        settings.automala_settings.n_adapt_draws = 5;
        settings.automala_settings.step_size = 1.0;
        settings.automala_settings.precond_mat = precond;
        // The random walk gets no help from a gradient, so it takes larger steps on the rough
        // target to reach coordinates above 2.5.
        settings.rwmh_settings.par_scale = rough ? 1.5 : 0.3;
        Mat_t draws;
        if (name == "rwmh") {
            mcmc::rwmh(x0, [target](const ColVec_t& x, void* data) { return target(x, nullptr, data); }, draws,
                       nullptr, settings);
        } else if (name == "mala") {
            mcmc::mala(x0, target, draws, nullptr, settings);
        } else if (name == "hmc") {
            mcmc::hmc(x0, target, draws, nullptr, settings);
        } else if (name == "nuts") {
            mcmc::nuts(x0, target, draws, nullptr, settings);
        } else {
            // Reached by elimination: a name that matches none of the branches above would also
            // run this sampler, so a new entry in the list needs its own branch.
            mcmc::automala(x0, target, draws, nullptr, settings);
        }
        return draws;
    };

    // Both runs build a fresh record with the same seed and differ only in how the identity is
    // supplied: left out here, passed as a matrix below.
    const Mat_t fallback = run(Mat_t());
    const Mat_t given = run(Mat_t::Identity(chain_dim, chain_dim));

    ASSERT_EQ(fallback.rows(), 40) << name;
    EXPECT_TRUE(same_draws(fallback, given)) << name << (rough ? ", rough target" : "");
    if (rough) {
        // Confirms that the rough region was entered at all; otherwise the case would only repeat
        // the smooth one. The counter covers both runs.
        EXPECT_GT(n_rough, 0u) << name << ": the gradient was always finite";
    } else {
        EXPECT_GT((fallback.row(39) - fallback.row(0)).norm(), 0.0) << name << ": the chain never moved";
    }
}

// Five samplers, each on the smooth and on the rough target, give 10 tests.
INSTANTIATE_TEST_SUITE_P(Samplers, IdentityChain,
                         ::testing::Combine(::testing::Values("rwmh", "mala", "hmc", "nuts", "automala"),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return std::get<0>(info.param) + (std::get<1>(info.param) ? "_rough" : "_smooth");
                         });

}  // namespace
