// Density of the multivariate normal distribution.
#pragma once

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <Eigen/Dense>

#include "misc/mcmc_options.hpp"
#include "misc/precond.hpp"

namespace mcmc {
namespace stats_mcmc {

// The two factorisations of a covariance Sigma that the density needs: column-pivoting
// Householder QR for the quadratic form, Cholesky for the log-determinant. A covariance
// that stays fixed over many evaluations is factorised once; each evaluation then gives
// exactly the number that factorising at every call would give.
class dmvnorm_factors_t {
public:
    explicit dmvnorm_factors_t(const Mat_t& Sigma_par) : dmvnorm_factors_t(Sigma_par, {}) {}

    // Sigma_shortcut: that of Sigma_par itself; when it applies, the quadratic form divides
    // instead of solving with the QR factors (the same numbers).
    dmvnorm_factors_t(const Mat_t& Sigma_par, const internal::identity_shortcut_t& Sigma_shortcut)
        : dim_(Sigma_par.rows()), Sigma_shortcut_(Sigma_shortcut) {
        if (Sigma_par.rows() != Sigma_par.cols()) {
            std::ostringstream msg;
            msg << "Sigma_par must be a square matrix; got shape (" << Sigma_par.rows() << ", " << Sigma_par.cols()
                << ")";
            throw std::invalid_argument(msg.str());
        }
        // Eigen's pivoting QR fails on a 0 x 0 matrix; a point of no coordinates needs no
        // factors (its quadratic form and log-determinant are 0).
        if (dim_ == 0) {
            return;
        }
        Sigma_qr_.compute(Sigma_par);
        // Whether the factorisation succeeded is not tested: a covariance that is not
        // positive definite gives what its diagonal gives, as it would at every call.
        const Eigen::LLT<Mat_t> Sigma_chol(Sigma_par);
        log_det_term_ = (2.0 * Sigma_chol.matrixLLT().diagonal().array().log()).sum();
    }

    // Sigma = c I that is never stored (Sigma_identity matrix-free, n >= 2): no factorisation,
    // the same numbers.
    explicit dmvnorm_factors_t(const internal::identity_shortcut_t& Sigma_identity)
        : dim_(Sigma_identity.size()),
          log_det_term_(Sigma_identity.llt_log_det_term()),
          Sigma_shortcut_(Sigma_identity) {}

    Eigen::Index dim() const { return dim_; }

    // X_cent . v with Sigma * v = X_cent.
    fp_t quad_form(const ColVec_t& X_cent) const {
        if (dim_ == 0) {
            return 0.0;
        }
        if (Sigma_shortcut_.qr_solve(solved_, X_cent)) {
            return X_cent.dot(solved_);
        }
        return X_cent.dot(Sigma_qr_.solve(X_cent));
    }

    // Room for X - mu_par, reused by every evaluation (one caller at a time).
    ColVec_t& centred_scratch() const { return centred_; }

    // Sum over i of 2 ln(d_i), d the diagonal of the lower Cholesky factor.
    fp_t log_det_term() const { return log_det_term_; }

private:
    Eigen::Index dim_;
    Eigen::ColPivHouseholderQR<Mat_t> Sigma_qr_;
    fp_t log_det_term_ = 0.0;
    internal::identity_shortcut_t Sigma_shortcut_;
    mutable ColVec_t centred_;
    mutable ColVec_t solved_;  // the shortcut's v, reused by every evaluation (one caller at a time)
};

// Density at X of N(mu_par, Sigma), Sigma given by its factorisations; its natural
// logarithm when log_form.
inline fp_t dmvnorm(const ColVec_t& X, const ColVec_t& mu_par, const dmvnorm_factors_t& Sigma_factors, bool log_form) {
    if (mu_par.size() != X.size() || Sigma_factors.dim() != X.size()) {
        std::ostringstream msg;
        msg << "dmvnorm needs X, mu_par and Sigma_par of one dimension; got X of length " << X.size()
            << ", mu_par of length " << mu_par.size() << " and Sigma_par of " << Sigma_factors.dim() << " x "
            << Sigma_factors.dim();
        throw std::invalid_argument(msg.str());
    }

    const fp_t K = static_cast<fp_t>(X.size());

    // ln(2 pi) rounded to the nearest double, one ulp above log(2 * M_PI).
    const fp_t cons_term = 1.8378770664093456 * (-0.5 * K);

    ColVec_t& X_cent = Sigma_factors.centred_scratch();
    X_cent = X - mu_par;
    const fp_t quad_term = Sigma_factors.quad_form(X_cent);

    fp_t ret = cons_term - (Sigma_factors.log_det_term() + quad_term) * 0.5;

    if (!log_form) {
        ret = std::exp(ret);
        if (std::isinf(ret)) {
            ret = std::numeric_limits<fp_t>::max();
        }
    }

    return ret;
}

// Density at X of N(mu_par, Sigma_par); its natural logarithm when log_form.
inline fp_t dmvnorm(const ColVec_t& X, const ColVec_t& mu_par, const Mat_t& Sigma_par, bool log_form) {
    return dmvnorm(X, mu_par, dmvnorm_factors_t(Sigma_par), log_form);
}

}  // namespace stats_mcmc
}  // namespace mcmc
