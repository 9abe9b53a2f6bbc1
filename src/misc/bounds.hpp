// Box-bounded parameters: each coordinate is mapped to the real line by a log (one
// bound) or log-ratio (two bounds) transform. Codes: 1 none, 2 lower only, 3 upper
// only, 4 both. A bound is present when it is finite; -inf, +inf and NaN mean absent.
#pragma once

#include <cmath>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <string>

#include "misc/mcmc_options.hpp"

namespace mcmc {

namespace internal {

// Bound vectors come from the caller; a short one would be read out of range. An
// unbounded box may hold empty bound vectors, since code 1 never reads them.
inline void require_bound_sizes(const char* fn_name, Eigen::Index n_vals, const ColVec_t& lower_bounds,
                                const ColVec_t& upper_bounds) {
    if (lower_bounds.size() < n_vals || upper_bounds.size() < n_vals) {
        std::ostringstream msg;
        msg << fn_name << ": lower_bounds and upper_bounds must each hold " << n_vals
            << " entries (one per coordinate); got " << lower_bounds.size() << " and " << upper_bounds.size();
        throw std::invalid_argument(msg.str());
    }
}

inline void require_helper_sizes(const char* fn_name, Eigen::Index n_given, const ColVecInt_t& bounds_type,
                                 const ColVec_t& lower_bounds, const ColVec_t& upper_bounds) {
    const Eigen::Index n_vals = bounds_type.size();
    if (n_given != n_vals) {
        std::ostringstream msg;
        msg << fn_name << ": the point must hold " << n_vals << " entries (one per entry of bounds_type); got "
            << n_given;
        throw std::invalid_argument(msg.str());
    }
    if ((lower_bounds.size() < n_vals || upper_bounds.size() < n_vals) && (bounds_type.array() != 1).any()) {
        require_bound_sizes(fn_name, n_vals, lower_bounds, upper_bounds);
    }
}

}  // namespace internal

inline ColVecInt_t determine_bounds_type(bool vals_bound, size_t n_vals, const ColVec_t& lower_bounds,
                                         const ColVec_t& upper_bounds) {
    ColVecInt_t bounds_type = ColVecInt_t::Ones(static_cast<Eigen::Index>(n_vals));
    if (!vals_bound) {
        return bounds_type;
    }
    internal::require_bound_sizes("determine_bounds_type", bounds_type.size(), lower_bounds, upper_bounds);
    for (Eigen::Index i = 0; i < bounds_type.size(); ++i) {
        const bool has_lower = std::isfinite(lower_bounds(i));
        const bool has_upper = std::isfinite(upper_bounds(i));
        if (has_lower && has_upper) {
            bounds_type(i) = 4;
        } else if (has_lower) {
            bounds_type(i) = 2;
        } else if (has_upper) {
            bounds_type(i) = 3;
        }
    }
    return bounds_type;
}

// Constrained -> unconstrained.
inline ColVec_t transform(const ColVec_t& vals_inp, const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                          const ColVec_t& upper_bounds) {
    internal::require_helper_sizes("transform", vals_inp.size(), bounds_type, lower_bounds, upper_bounds);
    ColVec_t vals_trans_out(bounds_type.size());
    for (Eigen::Index i = 0; i < bounds_type.size(); ++i) {
        const fp_t x = vals_inp(i);
        switch (bounds_type(i)) {
            case 2:
                vals_trans_out(i) = std::log((x - lower_bounds(i)) + eps_dbl);
                break;
            case 3:
                vals_trans_out(i) = -std::log((upper_bounds(i) - x) + eps_dbl);
                break;
            case 4:
                vals_trans_out(i) =
                    std::log((x - lower_bounds(i)) + eps_dbl) - std::log((upper_bounds(i) - x) + eps_dbl);
                break;
            default:
                vals_trans_out(i) = x;
        }
    }
    return vals_trans_out;
}

// Unconstrained -> constrained, for a point (column vector) or one row of a draws matrix
// (row vector), with the same arithmetic; the result has the shape of the input. The
// bounds are read only by the codes that have them. A NaN input of a two-sided
// coordinate stays NaN: the target then sees a NaN point, its log density is not finite
// and the proposal is rejected.
template <typename Derived>
inline typename Derived::PlainObject inv_transform(const Eigen::MatrixBase<Derived>& vals_trans_inp,
                                                   const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                                                   const ColVec_t& upper_bounds) {
    static_assert(Derived::IsVectorAtCompileTime, "inv_transform takes a column or a row vector");
    internal::require_helper_sizes("inv_transform", vals_trans_inp.size(), bounds_type, lower_bounds, upper_bounds);
    typename Derived::PlainObject vals_out(vals_trans_inp.rows(), vals_trans_inp.cols());
    for (Eigen::Index i = 0; i < bounds_type.size(); ++i) {
        const fp_t y = vals_trans_inp(i);
        switch (bounds_type(i)) {
            case 2:
                vals_out(i) = std::isfinite(y) ? (lower_bounds(i) + eps_dbl) + std::exp(y) : lower_bounds(i) + eps_dbl;
                break;
            case 3:
                vals_out(i) =
                    std::isfinite(y) ? (upper_bounds(i) - eps_dbl) - std::exp(-y) : upper_bounds(i) - eps_dbl;
                break;
            case 4:
                if (std::isnan(y)) {
                    vals_out(i) = y;
                } else if (y == neginf) {
                    vals_out(i) = lower_bounds(i) + eps_dbl;
                } else if (y == posinf) {
                    vals_out(i) = upper_bounds(i) - eps_dbl;
                } else {
                    const fp_t e = std::exp(y);
                    const fp_t x = ((lower_bounds(i) - eps_dbl) + e * (upper_bounds(i) + eps_dbl)) / (e + 1.0);
                    vals_out(i) = std::isfinite(x) ? x : upper_bounds(i) - eps_dbl;  // e overflowed
                }
                break;
            default:
                vals_out(i) = y;
        }
    }
    return vals_out;
}

// Log of the Jacobian of the unconstrained -> constrained map at vals_trans_inp.
inline fp_t log_jacobian(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                         const ColVec_t& upper_bounds) {
    internal::require_helper_sizes("log_jacobian", vals_trans_inp.size(), bounds_type, lower_bounds, upper_bounds);
    fp_t ret_val = 0.0;
    for (Eigen::Index i = 0; i < bounds_type.size(); ++i) {
        const fp_t y = vals_trans_inp(i);
        switch (bounds_type(i)) {
            case 2:
                ret_val += y;
                break;
            case 3:
                ret_val -= y;
                break;
            case 4: {
                const fp_t e = std::exp(y);
                if (std::isfinite(e)) {
                    ret_val += (y + std::log(upper_bounds(i) - lower_bounds(i))) - 2.0 * std::log(e + 1.0);
                } else {
                    // ln(e + 1) would overflow; for huge y it equals y.
                    ret_val += std::log(upper_bounds(i) - lower_bounds(i)) - y;
                }
                break;
            }
            default:
                break;
        }
    }
    return ret_val;
}

// n x n identity with the gradient rescaling factor of every bounded coordinate on the
// diagonal. No overflow guard: a two-sided coordinate with exp(y) = inf gives NaN.
inline Mat_t inv_jacobian_adjust(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                                 const ColVec_t& lower_bounds, const ColVec_t& upper_bounds) {
    internal::require_helper_sizes("inv_jacobian_adjust", vals_trans_inp.size(), bounds_type, lower_bounds,
                                   upper_bounds);
    const Eigen::Index n_vals = bounds_type.size();
    Mat_t ret_mat = Mat_t::Identity(n_vals, n_vals);
    for (Eigen::Index i = 0; i < n_vals; ++i) {
        const fp_t y = vals_trans_inp(i);
        switch (bounds_type(i)) {
            case 2:
                ret_mat(i, i) = std::exp(-y);
                break;
            case 3:
                ret_mat(i, i) = std::exp(y);
                break;
            case 4: {
                const fp_t e = std::exp(y);
                ret_mat(i, i) = ((e + 1.0) * (e + 1.0)) / ((upper_bounds(i) - lower_bounds(i)) * e);
                break;
            }
            default:
                break;
        }
    }
    return ret_mat;
}

// Refuses a bounded run whose bounds cannot be used: bound vectors of the wrong length,
// a two-sided coordinate with L >= U, or a start outside its box (a finite bound counts
// as inside, an infinite start of a bounded coordinate does not). Unchecked, a short
// vector would be read out of range and a start outside the box would silently run a
// chain of NaN (or, for an infinite start, one that starts at a bound).
inline void check_bounds(const ColVec_t& initial_vals, const ColVec_t& lower_bounds, const ColVec_t& upper_bounds) {
    const Eigen::Index n_vals = initial_vals.size();
    if (lower_bounds.size() != n_vals || upper_bounds.size() != n_vals) {
        std::ostringstream msg;
        msg << "lower_bounds and upper_bounds must each hold " << n_vals << " entries (one per coordinate); got "
            << lower_bounds.size() << " and " << upper_bounds.size();
        throw std::invalid_argument(msg.str());
    }
    for (Eigen::Index i = 0; i < n_vals; ++i) {
        const fp_t lower = lower_bounds(i);
        const fp_t upper = upper_bounds(i);
        const fp_t x = initial_vals(i);
        const bool has_lower = std::isfinite(lower);
        const bool has_upper = std::isfinite(upper);
        if (!has_lower && !has_upper) {
            continue;  // unbounded: taken as given, as in an unbounded run
        }
        std::ostringstream msg;
        msg.precision(17);
        if (has_lower && has_upper && !(lower < upper)) {
            msg << "coordinate " << i << " needs lower bound < upper bound; got lower " << lower << " and upper "
                << upper;
            throw std::invalid_argument(msg.str());
        }
        const bool inside = std::isfinite(x) && (!has_lower || x >= lower) && (!has_upper || x <= upper);
        if (!inside) {
            msg << "starting value of coordinate " << i << " must lie in ";
            if (has_lower) {
                msg << "[" << lower;
            } else {
                msg << "(-inf";
            }
            msg << ", ";
            if (has_upper) {
                msg << upper << "]";
            } else {
                msg << "inf)";
            }
            msg << "; got " << x;
            throw std::invalid_argument(msg.str());
        }
    }
}

}  // namespace mcmc
