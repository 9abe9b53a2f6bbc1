// The Euclidean metric of the adaptive sampler: the inverse mass matrix (unit, diagonal,
// dense or low rank), the momentum draw p ~ N(0, M), the velocity M^{-1} p and the kinetic
// energy. Per step O(n) for unit and diagonal metrics, O(n^2) for a dense one and O(n k) for
// a low-rank one of rank k; the Cholesky factor of a dense metric is computed only when the
// metric is set.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "mcmc/adaptive/chain_state.hpp"
#include "mcmc/adaptive/leaf_kernels.hpp"
#include "misc/mcmc_options.hpp"

namespace mcmc {

// low_rank: M^{-1} = S (I + U (Lambda - I) U^T) S with S = diag(scale)^{1/2}, U an (n, k)
// matrix of orthonormal columns and Lambda the k eigenvalues of the correction.
enum class metric_kind_t { unit, diag, dense, low_rank };

inline metric_kind_t metric_kind_from_name(const std::string& name) {
    if (name == "diag") {
        return metric_kind_t::diag;
    }
    if (name == "dense") {
        return metric_kind_t::dense;
    }
    if (name == "unit") {
        return metric_kind_t::unit;
    }
    if (name == "low_rank") {
        return metric_kind_t::low_rank;
    }
    throw std::invalid_argument("metric must be \"diag\", \"dense\", \"low_rank\" or \"unit\"; got \"" + name +
                                "\"");
}

// A uniform number in [0, 1). From an engine of 64-bit words, one word scaled by 2^-64 (and
// kept below 1): the number std::generate_canonical<double, 53> computes, without its
// general-purpose arithmetic.
template <typename Engine>
fp_t unit_uniform(Engine& engine) {
    if constexpr (std::is_same_v<fp_t, double> && Engine::min() == 0 &&
                  Engine::max() == std::numeric_limits<uint64_t>::max()) {
        const fp_t u = static_cast<fp_t>(engine()) * 0x1p-64;
        return u < 1.0 ? u : std::nextafter(1.0, 0.0);
    } else {
        return std::generate_canonical<fp_t, std::numeric_limits<fp_t>::digits>(engine);
    }
}

// Standard normal numbers by the polar method, in pairs (the second kept for the next call):
// the sequence libstdc++'s std::normal_distribution<double>(0, 1) gives, uniforms by
// unit_uniform.
class standard_normal_t {
public:
    template <typename Engine>
    fp_t operator()(Engine& engine) {
        if (saved_available_) {
            saved_available_ = false;
            return saved_;
        }
        fp_t x, y, r2;
        do {
            x = 2.0 * unit_uniform(engine) - 1.0;
            y = 2.0 * unit_uniform(engine) - 1.0;
            r2 = x * x + y * y;
        } while (r2 > 1.0 || r2 == 0.0);
        const fp_t mult = std::sqrt(-2 * std::log(r2) / r2);
        saved_ = x * mult;
        saved_available_ = true;
        return y * mult;
    }

    // The number kept for the next call, if any.
    void save(state_writer_t& out) const {
        out.word(saved_available_ ? 1 : 0);
        out.real(saved_);
    }

    void restore(state_reader_t& in) {
        saved_available_ = in.word() != 0;
        saved_ = in.real();
    }

private:
    fp_t saved_ = 0.0;
    bool saved_available_ = false;
};

class euclidean_metric_t {
public:
    euclidean_metric_t(metric_kind_t kind, Eigen::Index n_vals)
        : kind_(kind), inv_diag_(ColVec_t::Ones(n_vals)), inv_diag_sqrt_(ColVec_t::Ones(n_vals)) {
        if (kind_ == metric_kind_t::dense) {
            inv_dense_ = Mat_t::Identity(n_vals, n_vals);
            inv_dense_chol_ = Mat_t::Identity(n_vals, n_vals);
        }
        if (kind_ == metric_kind_t::low_rank) {
            scale_ = ColVec_t::Ones(n_vals);
            scale_sqrt_ = ColVec_t::Ones(n_vals);
            low_rank_vectors_.resize(n_vals, 0);
            rebuild_low_rank_factors();
        }
    }

    metric_kind_t kind() const { return kind_; }
    Eigen::Index size() const { return inv_diag_.size(); }
    const ColVec_t& inv_diag() const { return inv_diag_; }    // (n): diagonal of M^{-1}
    const Mat_t& inv_dense() const { return inv_dense_; }     // (n, n): M^{-1}, dense metric only
    // Low-rank metric only: the diagonal scale S^2 (n), U (n, k) and Lambda (k).
    const ColVec_t& low_rank_scale() const { return scale_; }
    const Mat_t& low_rank_vectors() const { return low_rank_vectors_; }
    const ColVec_t& low_rank_values() const { return low_rank_values_; }
    Eigen::Index rank() const { return low_rank_values_.size(); }
    // Low-rank metric only, as its products use them: S = scale^{1/2} (n) and Lambda - 1 (k).
    const ColVec_t& low_rank_scale_sqrt() const { return scale_sqrt_; }
    const ColVec_t& low_rank_velocity_factors() const { return velocity_factors_; }
    // U in the leaf kernels' panels (low_rank_panels), for ranks 1..low_rank_kernel_max_rank.
    const fp_t* low_rank_panels() const { return low_rank_panels_.data(); }

    // M^{-1} as it is set (its factors are recomputed on restore, as when it was set).
    void save(state_writer_t& out) const {
        out.word(static_cast<uint64_t>(kind_));
        out.word(static_cast<uint64_t>(size()));
        if (kind_ == metric_kind_t::diag) {
            out.reals(inv_diag_);
        } else if (kind_ == metric_kind_t::dense) {
            out.reals(inv_dense_);
        } else if (kind_ == metric_kind_t::low_rank) {
            out.word(static_cast<uint64_t>(rank()));
            out.reals(scale_);
            out.reals(low_rank_vectors_);
            out.reals(low_rank_values_);
        }
    }

    void restore(state_reader_t& in) {
        const uint64_t kind = in.word();
        const uint64_t n_vals = in.word();
        if (kind != static_cast<uint64_t>(kind_) || n_vals != static_cast<uint64_t>(size())) {
            throw std::invalid_argument("the chain state's metric is of another kind or size than this run's");
        }
        bool set = true;
        if (kind_ == metric_kind_t::diag) {
            ColVec_t inv_diag(size());
            in.reals(inv_diag);
            set = set_inv_diag(inv_diag);
        } else if (kind_ == metric_kind_t::dense) {
            Mat_t inv_dense(size(), size());
            in.reals(inv_dense);
            set = set_inv_dense(inv_dense);
        } else if (kind_ == metric_kind_t::low_rank) {
            const uint64_t rank = in.word();
            if (rank > static_cast<uint64_t>(size())) {
                throw std::invalid_argument("the chain state's low-rank metric has a rank above its size");
            }
            const Eigen::Index k = static_cast<Eigen::Index>(rank);
            ColVec_t scale(size()), values(k);
            Mat_t vectors(size(), k);
            in.reals(scale);
            in.reals(vectors);
            in.reals(values);
            set = set_low_rank(scale, vectors, values);
        }
        if (!set) {
            throw std::invalid_argument("the chain state's metric is not positive definite");
        }
    }

    // Entries must be finite and positive; returns false and keeps the metric otherwise.
    bool set_inv_diag(const ColVec_t& inv_diag) {
        if (kind_ != metric_kind_t::diag || inv_diag.size() != size() || !inv_diag.allFinite() ||
            !(inv_diag.array() > 0.0).all()) {
            return false;
        }
        inv_diag_ = inv_diag;
        inv_diag_sqrt_ = inv_diag_.array().sqrt();
        return true;
    }

    // M^{-1} must be symmetric positive definite; returns false and keeps the metric otherwise.
    // O(n^3): called only at the end of an adaptation window.
    bool set_inv_dense(const Mat_t& inv_dense) {
        if (kind_ != metric_kind_t::dense || inv_dense.rows() != size() || inv_dense.cols() != size() ||
            !inv_dense.allFinite()) {
            return false;
        }
        Eigen::LLT<Mat_t> llt(inv_dense);
        if (llt.info() != Eigen::Success) {
            return false;
        }
        inv_dense_ = inv_dense;
        inv_dense_chol_ = llt.matrixL();
        inv_diag_ = inv_dense_.diagonal();
        return true;
    }

    // A low-rank M^{-1} from its scale (n, finite and positive), orthonormal vectors (n, k <= n,
    // |U^T U - I| < 1e-6) and eigenvalues (k, finite and positive); returns false and keeps the
    // metric otherwise. O(n k^2).
    bool set_low_rank(const ColVec_t& scale, const Mat_t& vectors, const ColVec_t& values) {
        const Eigen::Index k = values.size();
        if (kind_ != metric_kind_t::low_rank || scale.size() != size() || vectors.rows() != size() ||
            vectors.cols() != k || k > size() || !scale.allFinite() || !(scale.array() > 0.0).all() ||
            !vectors.allFinite() || !values.allFinite() || !(values.array() > 0.0).all()) {
            return false;
        }
        if (k > 0 && ((vectors.transpose() * vectors) - Mat_t::Identity(k, k)).cwiseAbs().maxCoeff() > 1e-6) {
            return false;
        }
        scale_ = scale;
        scale_sqrt_ = scale.array().sqrt();
        low_rank_vectors_ = vectors;
        low_rank_values_ = values;
        rebuild_low_rank_factors();
        return true;
    }

    // p ~ N(0, M), drawn into momentum (n entries) from standard normals normal(engine). With
    // M^{-1} = L L^T, p = L^{-T} z has covariance L^{-T} L^{-1} = M.
    template <typename Engine, typename Normal>
    void draw_momentum(Engine& engine, Normal& normal, ColVec_t& momentum) const {
        for (Eigen::Index i = 0; i < size(); ++i) {
            momentum(i) = normal(engine);
        }
        switch (kind_) {
            case metric_kind_t::unit:
                break;
            case metric_kind_t::diag:
                momentum.array() /= inv_diag_sqrt_.array();
                break;
            case metric_kind_t::dense:
                inv_dense_chol_.transpose().triangularView<Eigen::Upper>().solveInPlace(momentum);
                break;
            case metric_kind_t::low_rank:
                // M = S^{-1} (I + U (Lambda^{-1} - I) U^T) S^{-1}, whose square root in the
                // middle is I + U (Lambda^{-1/2} - I) U^T.
                if (kernel_rank()) {
                    const leaf_kernels_t& kernels = selected_leaf_kernels();
                    const size_t n = static_cast<size_t>(size()), k = static_cast<size_t>(rank());
                    kernels.low_rank_project(n, k, ones_.data(), low_rank_panels(), momentum.data(),
                                             projection_.data());
                    projection_.array() *= momentum_factors_.array();
                    kernels.low_rank_apply(n, k, inv_scale_sqrt_.data(), ones_.data(), low_rank_panels(),
                                           projection_.data(), momentum.data(), momentum.data());
                    break;
                }
                if (rank() > 0) {
                    projection_.noalias() = low_rank_vectors_.transpose() * momentum;
                    projection_.array() *= momentum_factors_.array();
                    momentum.noalias() += low_rank_vectors_ * projection_;
                }
                momentum.array() /= scale_sqrt_.array();
                break;
        }
    }

    // velocity = M^{-1} momentum, the time derivative of the position.
    void velocity(const ColVec_t& momentum, ColVec_t& velocity_out) const {
        switch (kind_) {
            case metric_kind_t::unit:
                velocity_out = momentum;
                break;
            case metric_kind_t::diag:
                velocity_out.array() = inv_diag_.array() * momentum.array();
                break;
            case metric_kind_t::dense:
                velocity_out.noalias() = inv_dense_.selfadjointView<Eigen::Lower>() * momentum;
                break;
            case metric_kind_t::low_rank:
                if (rank() == 0) {
                    velocity_out.array() = scale_.array() * momentum.array();
                    break;
                }
                if (kernel_rank()) {
                    const leaf_kernels_t& kernels = selected_leaf_kernels();
                    const size_t n = static_cast<size_t>(size()), k = static_cast<size_t>(rank());
                    kernels.low_rank_project(n, k, scale_sqrt_.data(), low_rank_panels(), momentum.data(),
                                             projection_.data());
                    projection_.array() *= velocity_factors_.array();
                    kernels.low_rank_apply(n, k, scale_sqrt_.data(), scale_sqrt_.data(), low_rank_panels(),
                                           projection_.data(), momentum.data(), velocity_out.data());
                    break;
                }
                velocity_out.array() = scale_sqrt_.array() * momentum.array();
                projection_.noalias() = low_rank_vectors_.transpose() * velocity_out;
                projection_.array() *= velocity_factors_.array();
                velocity_out.noalias() += low_rank_vectors_ * projection_;
                velocity_out.array() *= scale_sqrt_.array();
                break;
        }
    }

    // The position part of a leapfrog step: q_to = q_from + step_size M^{-1} momentum (q_to may
    // be q_from). A dense metric leaves M^{-1} momentum in velocity_scratch; the others skip it.
    void drift(fp_t step_size, const ColVec_t& momentum, const ColVec_t& q_from, ColVec_t& q_to,
               ColVec_t& velocity_scratch) const {
        switch (kind_) {
            case metric_kind_t::unit:
                q_to = q_from + step_size * momentum;
                break;
            case metric_kind_t::diag:
                q_to = q_from + step_size * (inv_diag_.array() * momentum.array()).matrix();
                break;
            case metric_kind_t::dense:
            case metric_kind_t::low_rank:
                velocity(momentum, velocity_scratch);
                q_to = q_from + step_size * velocity_scratch;
                break;
        }
    }

    // The momentum part of a leapfrog step: momentum += half_step * grad, then its velocity.
    void kick(fp_t half_step, const ColVec_t& grad, ColVec_t& momentum, ColVec_t& velocity_out) const {
        if (kind_ == metric_kind_t::diag) {  // one pass over the three vectors
            const fp_t* g = grad.data();
            const fp_t* d = inv_diag_.data();
            fp_t* p = momentum.data();
            fp_t* v = velocity_out.data();
            for (Eigen::Index i = 0, n = size(); i < n; ++i) {
                p[i] += half_step * g[i];
                v[i] = d[i] * p[i];
            }
            return;
        }
        momentum += half_step * grad;
        velocity(momentum, velocity_out);
    }

    // p^T M^{-1} p / 2 from the momentum and its velocity.
    static fp_t kinetic_energy(const ColVec_t& momentum, const ColVec_t& velocity) {
        return 0.5 * momentum.dot(velocity);
    }

private:
    // A low-rank metric whose products the leaf kernels fuse.
    bool kernel_rank() const { return rank() >= 1 && static_cast<size_t>(rank()) <= low_rank_kernel_max_rank; }

    // What a low-rank metric derives from scale_, low_rank_vectors_ and low_rank_values_.
    void rebuild_low_rank_factors() {
        inv_scale_sqrt_ = scale_sqrt_.cwiseInverse();
        ones_ = ColVec_t::Ones(size());
        low_rank_panels_.clear();
        if (kernel_rank()) {
            mcmc::low_rank_panels(low_rank_vectors_.data(), static_cast<size_t>(size()), static_cast<size_t>(rank()),
                            low_rank_panels_);
        }
        velocity_factors_ = low_rank_values_.array() - 1.0;
        momentum_factors_ = low_rank_values_.array().rsqrt() - 1.0;
        projection_.resize(low_rank_values_.size());
        // The diagonal of M^{-1}: scale_i (1 + sum_j U_ij^2 (lambda_j - 1)).
        inv_diag_ = scale_;
        if (rank() > 0) {
            inv_diag_.array() *= 1.0 + (low_rank_vectors_.array().square().matrix() * velocity_factors_).array();
        }
        inv_diag_sqrt_ = inv_diag_.array().sqrt();
    }

    metric_kind_t kind_;
    ColVec_t inv_diag_;    // (n)
    ColVec_t inv_diag_sqrt_;  // (n): its square roots, for the momentum draw
    Mat_t inv_dense_;      // (n, n), dense only
    Mat_t inv_dense_chol_; // (n, n), lower triangular, inv_dense_ = L L^T
    // Low rank only. The state is scale_, low_rank_vectors_ and low_rank_values_; the rest is
    // rebuilt from them (rebuild_low_rank_factors) or is scratch.
    ColVec_t scale_;              // (n): S^2
    ColVec_t scale_sqrt_;         // (n): S
    ColVec_t inv_scale_sqrt_;     // (n): S^{-1}
    ColVec_t ones_;               // (n): for the kernels' products without a scale
    std::vector<fp_t> low_rank_panels_;  // U for the kernels (low_rank_panels), ranks they fuse only
    Mat_t low_rank_vectors_;      // (n, k): U
    ColVec_t low_rank_values_;    // (k): Lambda
    ColVec_t velocity_factors_;   // (k): Lambda - 1
    ColVec_t momentum_factors_;   // (k): Lambda^{-1/2} - 1
    mutable ColVec_t projection_; // (k): scratch for U^T times a vector
};

}  // namespace mcmc
