// Pieces every sampler run shares: the preconditioner (or identity) with its Cholesky
// factor, the exact O(n) shortcut for matrices that are the identity, and the box of a
// bounded run with the wrapped target.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "misc/bounds.hpp"
#include "misc/mcmc_options.hpp"
#include "misc/mcmc_structs.hpp"

namespace mcmc {

// The target log-kernel of the gradient-based samplers: returns the log density at
// vals_inp and, when grad_out is not null, writes the gradient there (grad_out already
// holds vals_inp.size() entries).
using gradient_log_kernel_t = std::function<fp_t(const ColVec_t& vals_inp, ColVec_t* grad_out, void* target_data)>;

namespace internal {

// Evaluates the kernel with a gradient output into grad_obj (which holds vals_inp.size()
// entries) and returns the log density. A kernel may resize grad_obj, and a gradient of
// another length must not reach the matrix products unchecked.
template <typename Kernel>
inline fp_t eval_with_gradient(const Kernel& target_log_kernel, const ColVec_t& vals_inp, ColVec_t& grad_obj,
                               void* target_data) {
    const fp_t log_density = target_log_kernel(vals_inp, &grad_obj, target_data);
    if (grad_obj.size() != vals_inp.size()) {
        std::ostringstream msg;
        msg << "the gradient must hold " << vals_inp.size() << " entries, one per coordinate; got "
            << grad_obj.size();
        throw std::invalid_argument(msg.str());
    }
    return log_density;
}

// The end of a Metropolis-Hastings iteration: an accepted proposal becomes the chain's
// state (with its log density, or potential), and a kept iteration writes the state it
// ends in as its row, counting the acceptance.
template <typename DrawsOut>
inline void finish_iteration(bool accepted, size_t draw_ind, size_t n_burnin_draws, const ColVec_t& new_draw,
                             fp_t new_value, ColVec_t& prev_draw, fp_t& prev_value, DrawsOut& draws_out,
                             size_t& n_accept) {
    if (accepted) {
        prev_draw = new_draw;
        prev_value = new_value;
    }
    if (draw_ind >= n_burnin_draws) {
        draws_out.row(static_cast<Eigen::Index>(draw_ind - n_burnin_draws)) = prev_draw.transpose();
        n_accept += accepted ? 1 : 0;
    }
}

// Gives draws_out its shape (n_keep_draws, n_vals). A matrix is resized; a map over memory
// the caller owns (a row-major Eigen::Map, say) must already have that shape.
template <typename DrawsOut>
inline void prepare_draws(DrawsOut& draws_out, Eigen::Index n_keep_draws, Eigen::Index n_vals) {
    if constexpr (std::is_base_of_v<Eigen::PlainObjectBase<DrawsOut>, DrawsOut>) {
        draws_out.resize(n_keep_draws, n_vals);
    } else if (draws_out.rows() != n_keep_draws || draws_out.cols() != n_vals) {
        std::ostringstream msg;
        msg << "draws_out must have shape (" << n_keep_draws << ", " << n_vals << "); got (" << draws_out.rows()
            << ", " << draws_out.cols() << ")";
        throw std::invalid_argument(msg.str());
    }
}

// The preconditioning (or covariance) matrix a run uses, and its lower Cholesky factor.
struct precond_t {
    Mat_t matrix;       // (n, n), symmetric positive definite
    Mat_t sqrt_matrix;  // (n, n), lower triangular, matrix = sqrt_matrix * sqrt_matrix^T
};

// The record's matrix when it holds exactly n^2 entries, otherwise the n x n identity.
// A matrix of n^2 entries must be usable: n x n, finite, symmetric up to rounding and
// positive definite; anything else would silently give a chain of the wrong law.
inline precond_t make_precond(const Mat_t& given, size_t n_vals, const char* label) {
    const Eigen::Index n = static_cast<Eigen::Index>(n_vals);
    precond_t precond;
    if (n == 0 || given.size() != n * n) {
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

// Whether the compiler may fuse a multiply and an add into one rounding. The dense kernels
// then round dst + alpha * sum once, and written-out arithmetic may or may not be fused the
// same way, so the shortcut forms that add a product are left to Eigen.
#if defined(__FP_FAST_FMA) || defined(EIGEN_HAS_SINGLE_INSTRUCTION_MADD)
inline constexpr bool fused_multiply_add = true;
#else
inline constexpr bool fused_multiply_add = false;
#endif

// A matrix fixed for a run that is exactly c * I with c finite (the identity fallback, a
// given identity, or a multiple of one), with O(n) forms of the dense expressions a run
// evaluates with it. Each form gives the numbers of its dense expression; it returns false
// and writes nothing when it does not apply, and the caller then evaluates that expression.
//
// Why the numbers agree (Eigen 3.4, n >= 2). A product runs the GEMV kernel: each row is
// summed from +0 over A(i, j) * v(j), and alpha times the sum is added to the destination
// (alpha: the scalar factor Eigen pulls out of an expression such as (s * M) * v). Off the
// diagonal the products are zeros, and adding a zero to a number leaves it unchanged, so row
// i ends as dst(i) + alpha * (c * v(i)). A triangular solve divides each entry by the
// diagonal and subtracts quotient * 0 from the others. The column-pivoting QR of c * I finds
// all column norms equal (the first column wins each tie: no pivoting), every Householder
// tail zero (tau = 0: no reflection) and R = c * I, so its solve is the same division. Only
// the sign of a zero result can differ. This needs finite inputs (0 * inf = NaN would reach
// every row) and finite quotients; a 1 x 1 product takes an inner-product path that applies
// alpha in another order, so n = 1 stays dense (there is nothing to save there anyway).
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

    bool applies() const { return size_ > 0; }
    fp_t value() const { return value_; }  // c

    // dst = M * v: +0 + 1 * (c * v(i)).
    bool product(ColVec_t& dst, const ColVec_t& v) const {
        if (!fits(v)) {
            return false;
        }
        dst = value_ * v;
        return true;
    }

    // dst = a + M * v: a(i) + 1 * (c * v(i)).
    bool add_product(ColVec_t& dst, const ColVec_t& a, const ColVec_t& v) const {
        if (fused_multiply_add || !fits(a) || !fits(v)) {
            return false;
        }
        dst = a + value_ * v;
        return true;
    }

    // dst = a + (scale * M) * v, and dst += (scale * M) * v with a = dst: Eigen pulls scale
    // out as alpha.
    bool add_scaled_product(ColVec_t& dst, const ColVec_t& a, fp_t scale, const ColVec_t& v) const {
        if (fused_multiply_add || !std::isfinite(scale) || !fits(a) || !fits(v)) {
            return false;
        }
        dst = a + scale * (value_ * v);
        return true;
    }

    // dst = a + ((scale * M) * v) / 2.0: the product is evaluated first into +0 + scale * (c * v(i)).
    bool add_half_scaled_product(ColVec_t& dst, const ColVec_t& a, fp_t scale, const ColVec_t& v) const {
        if (fused_multiply_add || !std::isfinite(scale) || !fits(a) || !fits(v)) {
            return false;
        }
        dst = a + (scale * (value_ * v)) / 2.0;
        return true;
    }

    // M.triangularView<Eigen::Lower>().solveInPlace(v).
    bool lower_solve_in_place(ColVec_t& v) const {
        if (!quotients_finite(v, 1)) {
            return false;
        }
        v /= value_;
        return true;
    }

    // llt.solveInPlace(v) for an Eigen::LLT<Mat_t> whose factor L is M: solves with L, then
    // with L^T, each a division by c.
    bool llt_solve_in_place(ColVec_t& v) const {
        if (!quotients_finite(v, 2)) {
            return false;
        }
        v /= value_;
        v /= value_;
        return true;
    }

    // dst = Eigen::ColPivHouseholderQR<Mat_t>(M).solve(x).
    bool qr_solve(ColVec_t& dst, const ColVec_t& x) const {
        if (!quotients_finite(x, 1)) {
            return false;
        }
        dst = x / value_;
        return true;
    }

private:
    // x * 0 is 0 for a finite x and NaN otherwise: one vectorised pass, where allFinite()
    // tests entry by entry at several times the cost of the shortcut itself.
    static bool all_finite(const ColVec_t& v) { return (v.array() * 0.0).sum() == 0.0; }

    bool fits(const ColVec_t& v) const { return size_ > 0 && v.size() == size_ && all_finite(v); }

    // Whether v(i) / c, divided n_divisions times, is finite for every i. Rounding is
    // monotone, so the entry of largest magnitude decides; with |c| >= 1 no quotient
    // outgrows its numerator.
    bool quotients_finite(const ColVec_t& v, int n_divisions) const {
        if (!fits(v) || value_ == 0.0) {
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
};

// The box of a run: bound kinds and copies of the bound vectors, fixed at setup.
// With vals_bound false every coordinate is unbounded and every member is a pass-through.
struct box_t {
    bool vals_bound = false;
    ColVecInt_t bounds_type;
    ColVec_t lower_bounds;
    ColVec_t upper_bounds;

    box_t(const algo_settings_t& settings, const ColVec_t& initial_vals) : vals_bound(settings.vals_bound) {
        if (vals_bound) {
            check_bounds(initial_vals, settings.lower_bounds, settings.upper_bounds);
            lower_bounds = settings.lower_bounds;
            upper_bounds = settings.upper_bounds;
        }
        bounds_type = determine_bounds_type(vals_bound, static_cast<size_t>(initial_vals.size()), lower_bounds,
                                            upper_bounds);
    }

    // The run's starting point in unconstrained coordinates.
    ColVec_t start(const ColVec_t& initial_vals) const {
        return vals_bound ? transform(initial_vals, bounds_type, lower_bounds, upper_bounds) : initial_vals;
    }

    ColVec_t constrained(const ColVec_t& vals_trans) const {
        return inv_transform(vals_trans, bounds_type, lower_bounds, upper_bounds);
    }

    fp_t log_jacobian_at(const ColVec_t& vals_trans) const {
        return log_jacobian(vals_trans, bounds_type, lower_bounds, upper_bounds);
    }

    Mat_t jacobian_adjust_at(const ColVec_t& vals_trans) const {
        return inv_jacobian_adjust(vals_trans, bounds_type, lower_bounds, upper_bounds);
    }

    // The wrapped target: the user's log density at the constrained point plus the log
    // Jacobian. Never asks the kernel for a gradient.
    template <typename Kernel>
    fp_t log_kernel(const Kernel& target_log_kernel, const ColVec_t& vals_inp, void* target_data) const {
        if (!vals_bound) {
            return call_without_gradient(target_log_kernel, vals_inp, target_data);
        }
        return call_without_gradient(target_log_kernel, constrained(vals_inp), target_data) +
               log_jacobian_at(vals_inp);
    }

    // Maps every kept row back to constrained coordinates at the end of a bounded run.
    template <typename DrawsOut>
    void back_transform(DrawsOut& draws_out) const {
        if (!vals_bound) {
            return;
        }
        for (Eigen::Index i = 0; i < draws_out.rows(); ++i) {
            RowVec_t row = draws_out.row(i);
            draws_out.row(i) = inv_transform(row, bounds_type, lower_bounds, upper_bounds);
        }
    }

private:
    template <typename Kernel>
    static fp_t call_without_gradient(const Kernel& target_log_kernel, const ColVec_t& vals_inp, void* target_data) {
        if constexpr (std::is_invocable_v<const Kernel&, const ColVec_t&, void*>) {
            return target_log_kernel(vals_inp, target_data);
        } else {
            return target_log_kernel(vals_inp, nullptr, target_data);
        }
    }
};

}  // namespace internal
}  // namespace mcmc
