// The matrices a run keeps fixed: the preconditioner (or the identity) with its Cholesky
// factor, and exact O(n) forms of the dense expressions with a matrix that is c * I. The
// identity a run falls back to is never stored: it is n and c = 1, and every expression
// with it takes its O(n) form, whatever the inputs.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>

#include "misc/mcmc_options.hpp"

namespace mcmc {
namespace internal {

// Whether the compiler may fuse a multiply and an add into one rounding. The dense kernels
// then round dst + alpha * sum once, and written-out arithmetic may or may not be fused the
// same way, so the shortcut forms that add a product are left to Eigen.
#if defined(__FP_FAST_FMA) || defined(EIGEN_HAS_SINGLE_INSTRUCTION_MADD)
inline constexpr bool fused_multiply_add = true;
#else
inline constexpr bool fused_multiply_add = false;
#endif

// From this many columns on, Eigen's matrix-vector kernel sums in blocks of columns and adds
// alpha times every block's sum to each row: a block of zeros then adds alpha * 0.
inline constexpr Eigen::Index gemv_column_block_min = 128;

// A matrix fixed for a run that is exactly c * I, with O(n) forms of the dense expressions a
// run evaluates with it. Each form gives the numbers of its dense expression (a zero's sign
// aside).
//
// Two kinds. One made by of() from a stored matrix applies to finite inputs only: it returns
// false and writes nothing otherwise, and the caller then evaluates the dense expression.
// One made by matrix_free() stands for a matrix that is never stored: every form applies,
// and inputs that are not finite get the numbers the dense kernels would give, worked out
// below.
//
// Why the numbers agree (Eigen 3.4, n >= 2). A product runs the GEMV kernel: each row is
// summed from +0 over A(i, j) * v(j), and alpha times the sum is added to the destination
// (alpha: the scalar factor Eigen pulls out of an expression such as (s * M) * v). Off the
// diagonal the products are zeros, and adding a zero to a number leaves it unchanged, so row
// i ends as dst(i) + alpha * (c * v(i)). A triangular solve divides each nonzero entry by the
// diagonal and subtracts quotient * 0 from the others. The column-pivoting QR of c * I finds
// all column norms equal (the first column wins each tie: no pivoting), every Householder
// tail zero (tau = 0: no reflection) and R = c * I, so its solve is the same division.
//
// Inputs that are not finite (the matrix-free kind): 0 * inf is NaN, so an entry v(k) that is
// not finite makes every row but k NaN; a non-finite alpha times the zero sum of another
// column block is NaN in every row once there are several blocks; a non-finite quotient
// spreads NaN to every entry solved after it. A stored s * I with a non-finite s has NaN off
// the diagonal, and every product and solve with it is NaN. A 1 x 1 product takes an
// inner-product path that applies alpha in another order, so n = 1 stays dense.
class identity_shortcut_t {
public:
    identity_shortcut_t() = default;  // applies to nothing

    // Reads every entry once: O(n^2), at setup.
    static identity_shortcut_t of(const Mat_t& matrix) {
        identity_shortcut_t shortcut;
        const Eigen::Index n = matrix.rows();
        if (n < 2 || matrix.cols() != n || !std::isfinite(matrix(0, 0))) {
            return shortcut;
        }
        const fp_t diag_value = matrix(0, 0);
        for (Eigen::Index j = 0; j < n; ++j) {
            for (Eigen::Index i = 0; i < n; ++i) {
                if (matrix(i, j) != (i == j ? diag_value : 0.0)) {
                    return shortcut;
                }
            }
        }
        shortcut.size_ = n;
        shortcut.value_ = diag_value;
        return shortcut;
    }

    // A bounded run keeps its dense arithmetic throughout.
    static identity_shortcut_t in_run(const Mat_t& matrix, bool vals_bound) {
        return vals_bound ? identity_shortcut_t() : of(matrix);
    }

    // Whether an n x n matrix may be left unstored: the forms that add a product must not
    // be fused, and n = 1 takes another kernel.
    static bool matrix_free_available(Eigen::Index n) { return !fused_multiply_add && n >= 2; }

    // c * I of size n (matrix_free_available(n)) that no matrix stands behind.
    static identity_shortcut_t matrix_free(Eigen::Index n, fp_t c) {
        identity_shortcut_t shortcut;
        shortcut.size_ = n;
        shortcut.value_ = c;
        shortcut.matrix_free_ = true;
        return shortcut;
    }

    // The matrix-free s * M, as a stored s * M would be: with a non-finite s, NaN off the
    // diagonal.
    identity_shortcut_t scaled(fp_t s) const {
        identity_shortcut_t shortcut = *this;
        shortcut.value_ = s * value_;
        shortcut.nan_off_diagonal_ = nan_off_diagonal_ || !std::isfinite(s);
        return shortcut;
    }

    bool applies() const { return size_ > 0; }
    bool is_matrix_free() const { return matrix_free_; }
    // The matrix-free identity itself (c = 1): every form leaves finite inputs as they are
    // (1 * x and x / 1 are x), which lets a caller skip it for inputs it knows to be finite.
    bool is_matrix_free_identity() const { return matrix_free_ && value_ == 1.0 && !nan_off_diagonal_; }
    Eigen::Index size() const { return size_; }
    fp_t value() const { return value_; }  // c

    // dst = M * v: +0 + 1 * (c * v(i)).
    bool product(ColVec_t& dst, const ColVec_t& v) const {
        if (matrix_free_) {
            dst.resize(size_);
            if (fast_product_applies(v, 1.0)) {
                dst = value_ * v;
            } else {
                combine(dst, nullptr, 1.0, v, false);
            }
            return true;
        }
        if (!fits(v)) {
            return false;
        }
        dst = value_ * v;
        return true;
    }

    // dst = a + M * v: a(i) + 1 * (c * v(i)).
    bool add_product(ColVec_t& dst, const ColVec_t& a, const ColVec_t& v) const {
        if (matrix_free_) {
            if (fast_product_applies(v, 1.0)) {
                dst = a + value_ * v;
            } else {
                combine(dst, &a, 1.0, v, false);
            }
            return true;
        }
        if (fused_multiply_add || !fits(a) || !fits(v)) {
            return false;
        }
        dst = a + value_ * v;
        return true;
    }

    // dst = a + (scale * M) * v, and dst += (scale * M) * v with a = dst: Eigen pulls scale
    // out as alpha.
    bool add_scaled_product(ColVec_t& dst, const ColVec_t& a, fp_t scale, const ColVec_t& v) const {
        if (matrix_free_) {
            if (fast_product_applies(v, scale)) {
                dst = a + scale * (value_ * v);
            } else {
                combine(dst, &a, scale, v, false);
            }
            return true;
        }
        if (fused_multiply_add || !std::isfinite(scale) || !fits(a) || !fits(v)) {
            return false;
        }
        dst = a + scale * (value_ * v);
        return true;
    }

    // dst = a + ((scale * M) * v) / 2.0: the product is evaluated first into +0 + scale * (c * v(i)).
    bool add_half_scaled_product(ColVec_t& dst, const ColVec_t& a, fp_t scale, const ColVec_t& v) const {
        if (matrix_free_) {
            if (fast_product_applies(v, scale)) {
                dst = a + (scale * (value_ * v)) / 2.0;
            } else {
                combine(dst, &a, scale, v, true);
            }
            return true;
        }
        if (fused_multiply_add || !std::isfinite(scale) || !fits(a) || !fits(v)) {
            return false;
        }
        dst = a + (scale * (value_ * v)) / 2.0;
        return true;
    }

    // M.triangularView<Eigen::Lower>().solveInPlace(v).
    bool lower_solve_in_place(ColVec_t& v) const {
        if (matrix_free_) {
            if (quotients_finite(v, 1)) {
                v /= value_;
            } else {
                solve_in_order(v, false);
            }
            return true;
        }
        if (!quotients_finite(v, 1)) {
            return false;
        }
        v /= value_;
        return true;
    }

    // llt.solveInPlace(v) for an Eigen::LLT<Mat_t> whose factor L is M: solves with L, then
    // with L^T, each a division by c.
    bool llt_solve_in_place(ColVec_t& v) const {
        if (matrix_free_) {
            if (quotients_finite(v, 2)) {
                v /= value_;
                v /= value_;
            } else {
                solve_in_order(v, false);
                solve_in_order(v, true);
            }
            return true;
        }
        if (!quotients_finite(v, 2)) {
            return false;
        }
        v /= value_;
        v /= value_;
        return true;
    }

    // dst = Eigen::ColPivHouseholderQR<Mat_t>(M).solve(x). For c = 0 too the QR keeps all n
    // pivots and divides by them.
    bool qr_solve(ColVec_t& dst, const ColVec_t& x) const {
        if (matrix_free_) {
            if (quotients_finite(x, 1)) {
                dst = x / value_;
            } else {
                dst = x;
                solve_in_order(dst, true);
            }
            return true;
        }
        if (!quotients_finite(x, 1)) {
            return false;
        }
        dst = x / value_;
        return true;
    }

    // The matrix-free kind: sum over i of 2 ln(d_i), d the diagonal of Eigen::LLT's factor
    // of M, as (2.0 * L.diagonal().array().log()).sum() adds it (one entry after the other:
    // a diagonal is not vectorised). A factorisation that fails at once (c <= 0) leaves c
    // on the diagonal.
    fp_t llt_log_det_term() const {
        if (nan_off_diagonal_) {
            return std::numeric_limits<fp_t>::quiet_NaN();
        }
        const fp_t diag = value_ > 0.0 ? std::sqrt(value_) : value_;
        const fp_t term = 2.0 * std::log(diag);
        fp_t sum = term;
        for (Eigen::Index i = 1; i < size_; ++i) {
            sum = sum + term;
        }
        return sum;
    }

    // The matrix-free kind: 2.0 * M.diagonal().array().log().sum().
    fp_t diagonal_log_det() const {
        if (nan_off_diagonal_) {
            return std::numeric_limits<fp_t>::quiet_NaN();
        }
        const fp_t term = std::log(value_);
        fp_t sum = term;
        for (Eigen::Index i = 1; i < size_; ++i) {
            sum = sum + term;
        }
        return 2.0 * sum;
    }

private:
    // x * 0 is 0 for a finite x and NaN otherwise: one vectorised pass, where allFinite()
    // tests entry by entry at several times the cost of the shortcut itself.
    static bool all_finite(const ColVec_t& v) { return (v.array() * 0.0).sum() == 0.0; }

    bool fits(const ColVec_t& v) const { return size_ > 0 && v.size() == size_ && all_finite(v); }

    // The matrix-free product forms' plain case: every row is dst(i) + alpha * (c * v(i)).
    bool fast_product_applies(const ColVec_t& v, fp_t alpha) const {
        return !nan_off_diagonal_ && (std::isfinite(alpha) || size_ < gemv_column_block_min) && all_finite(v);
    }

    // The matrix-free product forms entry by entry: dst(i) = a(i) + alpha * sum(i) (or
    // a(i) + (alpha * sum(i)) / 2 for half), sum(i) the dense kernel's row sum. dst may be a.
    void combine(ColVec_t& dst, const ColVec_t* a, fp_t alpha, const ColVec_t& v, bool half) const {
        constexpr fp_t nan = std::numeric_limits<fp_t>::quiet_NaN();
        Eigen::Index n_not_finite = 0;
        Eigen::Index not_finite_at = 0;
        for (Eigen::Index i = 0; i < size_; ++i) {
            if (!std::isfinite(v(i))) {
                ++n_not_finite;
                not_finite_at = i;
            }
        }
        const bool all_rows_nan =
            nan_off_diagonal_ || n_not_finite > 1 || (!std::isfinite(alpha) && size_ >= gemv_column_block_min);
        if (dst.size() != size_) {
            dst.resize(size_);  // never for dst = a
        }
        for (Eigen::Index i = 0; i < size_; ++i) {
            const bool row_nan = all_rows_nan || (n_not_finite == 1 && i != not_finite_at);
            const fp_t term = alpha * (row_nan ? nan : value_ * v(i));
            const fp_t base = a == nullptr ? 0.0 : (*a)(i);
            dst(i) = half ? base + term / 2.0 : base + term;
        }
    }

    // The triangular solve with c * I in its order (backward: last entry first), as Eigen's
    // kernels run it: a zero entry is skipped, any other divided by c; after the first
    // quotient that is not finite, quotient * 0 makes every later entry NaN.
    void solve_in_order(ColVec_t& v, bool backward) const {
        constexpr fp_t nan = std::numeric_limits<fp_t>::quiet_NaN();
        bool spread = nan_off_diagonal_;
        for (Eigen::Index k = 0; k < size_; ++k) {
            const Eigen::Index i = backward ? size_ - 1 - k : k;
            if (spread) {
                v(i) = nan;
                continue;
            }
            if (v(i) != 0.0) {
                v(i) /= value_;
            }
            spread = !std::isfinite(v(i));
        }
    }

    // Whether v(i) / c, divided n_divisions times, is finite for every i. Rounding is
    // monotone, so the entry of largest magnitude decides; with |c| >= 1 no quotient
    // outgrows its numerator.
    bool quotients_finite(const ColVec_t& v, int n_divisions) const {
        if (!fits(v) || value_ == 0.0 || nan_off_diagonal_ || !std::isfinite(value_)) {
            return false;
        }
        if (std::abs(value_) >= 1.0) {
            return true;
        }
        fp_t largest = v.cwiseAbs().maxCoeff();
        for (int k = 0; k < n_divisions; ++k) {
            largest = largest / std::abs(value_);
        }
        return std::isfinite(largest);
    }

    Eigen::Index size_ = 0;  // n when the shortcut applies, else 0
    fp_t value_ = 0.0;
    bool matrix_free_ = false;
    bool nan_off_diagonal_ = false;  // matrix-free s * M with a non-finite s
};

// The preconditioning (or covariance) matrix a run uses, and its lower Cholesky factor.
// When identity is set neither is stored: the run uses the n x n identity through
// identity_shortcut_t::matrix_free(n_vals, 1.0).
struct precond_t {
    Mat_t matrix;       // (n, n), symmetric positive definite
    Mat_t sqrt_matrix;  // (n, n), lower triangular, matrix = sqrt_matrix * sqrt_matrix^T
    bool identity = false;
    Eigen::Index n_vals = 0;

    // The shortcut of matrix (and of sqrt_matrix, which is the identity too) when identity
    // is set, else none: the run then takes the dense route with its own shortcuts.
    identity_shortcut_t identity_shortcut() const {
        return identity ? identity_shortcut_t::matrix_free(n_vals, 1.0) : identity_shortcut_t();
    }
};

// The record's matrix when it holds exactly n^2 entries, otherwise the n x n identity,
// which is stored only when a run needs it dense (dense_identity: a bounded run) or cannot
// do without it (n = 1, or a build with fused multiply-add). A matrix of n^2 entries must be
// usable: n x n, finite, symmetric up to rounding and positive definite; anything else
// would silently give a chain of the wrong law.
inline precond_t make_precond(const Mat_t& given, size_t n_vals, const char* label, bool dense_identity = false) {
    const Eigen::Index n = static_cast<Eigen::Index>(n_vals);
    precond_t precond;
    precond.n_vals = n;
    if (n == 0 || given.size() != n * n) {
        if (!dense_identity && identity_shortcut_t::matrix_free_available(n)) {
            precond.identity = true;
            return precond;
        }
        precond.matrix = Mat_t::Identity(n, n);
        precond.sqrt_matrix = Mat_t::Identity(n, n);
        return precond;
    }

    auto refuse = [&](const char* what) {
        std::ostringstream msg;
        msg << label << " must be a " << n << " x " << n << " symmetric positive definite matrix; got " << what
            << " of shape (" << given.rows() << ", " << given.cols() << ")";
        throw std::invalid_argument(msg.str());
    };
    if (given.rows() != n || given.cols() != n) {
        refuse("a matrix");
    }
    if (!given.allFinite()) {
        refuse("a matrix with non-finite entries");
    }
    const fp_t scale = given.cwiseAbs().maxCoeff();
    if ((given - given.transpose()).cwiseAbs().maxCoeff() > 1e-10 * scale) {
        refuse("a non-symmetric matrix");
    }
    Eigen::LLT<Mat_t> llt(given);
    if (llt.info() != Eigen::Success) {
        refuse("a matrix that is not positive definite");
    }
    precond.matrix = given;
    precond.sqrt_matrix = llt.matrixL();
    return precond;
}

}  // namespace internal
}  // namespace mcmc
