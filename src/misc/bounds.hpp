// Box-bounded parameters: each coordinate is mapped to the real line by a log (one
// bound) or log-ratio (two bounds) transform. Codes: 1 none, 2 lower only, 3 upper
// only, 4 both. A bound is present when it is finite; -inf, +inf and NaN mean absent.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "misc/mcmc_options.hpp"

namespace mcmc {

inline ColVecInt_t determine_bounds_type(bool vals_bound, size_t n_vals, const ColVec_t& lower_bounds,
                                         const ColVec_t& upper_bounds) {
    ColVecInt_t bounds_type = ColVecInt_t::Ones(static_cast<Eigen::Index>(n_vals));
    if (!vals_bound) {
        return bounds_type;
    }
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

namespace internal {

// Unconstrained -> constrained for one coordinate. A NaN input of a two-sided
// coordinate stays NaN, so the point's log density is not finite and it is rejected.
inline fp_t inv_transform_value(fp_t y, int bounds_code, fp_t lower, fp_t upper) {
    switch (bounds_code) {
        case 2:
            return std::isfinite(y) ? (lower + eps_dbl) + std::exp(y) : lower + eps_dbl;
        case 3:
            return std::isfinite(y) ? (upper - eps_dbl) - std::exp(-y) : upper - eps_dbl;
        case 4: {
            if (std::isnan(y)) {
                return y;
            }
            if (y == neginf) {
                return lower + eps_dbl;
            }
            if (y == posinf) {
                return upper - eps_dbl;
            }
            const fp_t e = std::exp(y);
            const fp_t x = ((lower - eps_dbl) + e * (upper + eps_dbl)) / (e + 1.0);
            return std::isfinite(x) ? x : upper - eps_dbl;
        }
        default:
            return y;
    }
}

}  // namespace internal

// Unconstrained -> constrained; the same arithmetic for a column vector and for one
// row of a draws matrix.
template <typename VecT>
inline VecT inv_transform(const VecT& vals_trans_inp, const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                          const ColVec_t& upper_bounds) {
    VecT vals_out(vals_trans_inp.rows(), vals_trans_inp.cols());
    for (Eigen::Index i = 0; i < bounds_type.size(); ++i) {
        vals_out(i) =
            internal::inv_transform_value(vals_trans_inp(i), bounds_type(i), lower_bounds(i), upper_bounds(i));
    }
    return vals_out;
}

// Log of the Jacobian of the unconstrained -> constrained map at vals_trans_inp.
inline fp_t log_jacobian(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                         const ColVec_t& upper_bounds) {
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
                const fp_t log_range = std::log(upper_bounds(i) - lower_bounds(i));
                if (std::isfinite(e)) {
                    ret_val += (y + log_range) - 2.0 * std::log(e + 1.0);
                } else {
                    ret_val += log_range - y;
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
// a two-sided coordinate with L >= U, or a start outside its box (a bound counts as
// inside). An unchecked short vector would be read out of bounds, and a start outside
// the box would silently run a chain of NaN.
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
        std::ostringstream msg;
        msg.precision(17);
        if (has_lower && has_upper && !(lower < upper)) {
            msg << "coordinate " << i << " needs lower bound < upper bound; got lower " << lower << " and upper "
                << upper;
            throw std::invalid_argument(msg.str());
        }
        const bool inside = !std::isnan(x) && (!has_lower || x >= lower) && (!has_upper || x <= upper);
        if (!inside) {
            msg << "starting value of coordinate " << i << " must lie in [" << (has_lower ? lower : neginf) << ", "
                << (has_upper ? upper : posinf) << "]; got " << x;
            throw std::invalid_argument(msg.str());
        }
    }
}

}  // namespace mcmc
