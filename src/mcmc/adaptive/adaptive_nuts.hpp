// The adaptive No-U-Turn sampler: trajectories grow by doublings in random directions; the
// next state is drawn multinomially over the trajectory (biased towards the new subtree at
// each doubling, uniformly within a subtree); a trajectory stops at a U-turn by the
// generalized criterion on summed momenta, checked across every merge and across the two
// halves of it, at a divergence, or at the depth limit. Warm-up learns the step size by dual
// averaging and the metric over windows (mcmc/adaptive/adaptation.hpp).
// Betancourt (2017), "A Conceptual Introduction to Hamiltonian Monte Carlo", appendix A.
//
// The target is any callable fp_t(const ColVec_t& x, ColVec_t& grad) that returns the log
// density at x and writes its gradient into grad (n entries): one evaluation per leapfrog
// step, the gradient of a step's end reused at the next step's start.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mcmc/adaptive/adaptation.hpp"
#include "mcmc/adaptive/chain_state.hpp"
#include "mcmc/adaptive/leaf_kernels.hpp"
#include "mcmc/adaptive/metric.hpp"
#include "mcmc/adaptive/ziggurat.hpp"
#include "misc/box_map.hpp"
#include "misc/mcmc_options.hpp"

namespace mcmc {

// A point of phase space with what the integrator needs of it.
struct phase_point_t {
    ColVec_t q;         // position (unconstrained)
    ColVec_t p;         // momentum
    ColVec_t v;         // velocity M^{-1} p
    ColVec_t grad;      // gradient of the log density at q
    ColVec_t vgrad;     // M^{-1} grad: dense and low-rank metrics only (see leapfrog)
    fp_t lp = 0.0;      // log density at q
    fp_t kinetic = 0.0; // p^T M^{-1} p / 2

    explicit phase_point_t(Eigen::Index n_vals = 0) : q(n_vals), p(n_vals), v(n_vals), grad(n_vals), vgrad(n_vals) {}
    fp_t energy() const { return kinetic - lp; }
};

// Counts the target's evaluations into a counter the caller owns, and holds the target to
// its contract: a gradient of n entries, and a log density that is a number (NaN is -inf).
template <typename Target>
class counted_target_t {
public:
    counted_target_t(Target& target, size_t& n_evals) : target_(target), n_evals_(n_evals) {}

    fp_t operator()(const ColVec_t& x, ColVec_t& grad) {
        const Eigen::Index n_vals = x.size();
        ++n_evals_;
        const fp_t lp = target_(x, grad);
        if (grad.size() != n_vals) {
            std::ostringstream msg;
            msg << "the gradient must hold " << n_vals << " entries, one per coordinate; got " << grad.size();
            throw std::invalid_argument(msg.str());
        }
        return std::isnan(lp) ? neginf : lp;
    }

private:
    Target& target_;
    size_t& n_evals_;
};

// The target seen on the unconstrained scale of a box (misc/box_map.hpp).
template <typename Target>
class unconstrained_target_t {
public:
    unconstrained_target_t(Target& target, const box_map_t& box, Eigen::Index n_vals)
        : target_(target), box_(box), x_(n_vals), grad_x_(n_vals) {}

    fp_t operator()(const ColVec_t& y, ColVec_t& grad_y) {
        box_.to_constrained(y, x_);
        const fp_t lp = target_(x_, grad_x_);  // the counted target checks the gradient's length
        return lp + box_.pull_back(y, grad_x_, grad_y);
    }

private:
    Target& target_;
    const box_map_t& box_;
    ColVec_t x_, grad_x_;  // (n): the constrained point and the gradient there
};

// A compiled target through a plain function pointer: returns the log density at x[0..n)
// and writes the gradient to grad[0..n).
struct pointer_target_t {
    using function_t = fp_t (*)(size_t n, const fp_t* x, fp_t* grad, void* user_data);
    function_t function;
    void* user_data;

    fp_t operator()(const ColVec_t& x, ColVec_t& grad) const {
        return function(static_cast<size_t>(x.size()), x.data(), grad.data(), user_data);
    }
};

// What one transition reports beside its new state.
struct transition_info_t {
    fp_t lp = 0.0;
    fp_t step_size = 0.0;
    fp_t accept_stat = 0.0;  // mean over the trajectory's new points of min(1, exp(H0 - H))
    fp_t energy = 0.0;       // Hamiltonian of the chosen point
    size_t tree_depth = 0;   // doublings that completed
    size_t n_steps = 0;      // leapfrog steps (= target evaluations)
    bool diverging = false;
    bool reached_max_treedepth = false;
};

inline constexpr fp_t max_energy_error = 1000.0;  // a larger energy error is a divergence

inline fp_t log_sum_exp(fp_t a, fp_t b) {
    if (a == neginf) {
        return b;
    }
    if (b == neginf) {
        return a;
    }
    return a > b ? a + std::log1p(std::exp(b - a)) : b + std::log1p(std::exp(a - b));
}

// The generalized no-U-turn criterion for a trajectory with end velocities v_minus, v_plus
// and summed momenta rho: it keeps going while both ends still move along rho.
inline bool no_uturn(const ColVec_t& v_minus, const ColVec_t& v_plus, const ColVec_t& rho) {
    return v_minus.dot(rho) > 0.0 && v_plus.dot(rho) > 0.0;
}

// How the fused leaf kernels see a metric: unit (inv_diag null) and diagonal metrics are
// fused; any other kind goes through the metric's own methods.
struct fused_metric_t {
    bool fused = false;
    const fp_t* inv_diag = nullptr;

    explicit fused_metric_t(const euclidean_metric_t& metric) {
        if (metric.kind() == metric_kind_t::unit) {
            fused = true;
        } else if (metric.kind() == metric_kind_t::diag) {
            fused = true;
            inv_diag = metric.inv_diag().data();
        }
    }
};

// One leapfrog step of step_size (negative: backwards in time) from `from` to `to`, reusing
// from.grad. `to` may be `from` itself (a step in place). With pair_rho and pair_checks, also
// the sums of a pair of leaves `from` and `to` (leaf_kernels_t::kick_velocity_pair).
// Dense and low-rank metrics: from.v and from.vgrad must be M^{-1} from.p and M^{-1} from.grad.
// The velocity is linear in the momentum, so the step's velocities are from.v plus multiples
// of from.vgrad and to.vgrad: one product with M^{-1} per step, of the new gradient.
template <typename Target>
void leapfrog(Target& target, const euclidean_metric_t& metric, fp_t step_size, const phase_point_t& from,
              phase_point_t& to, const leaf_kernels_t& kernels = selected_leaf_kernels(),
              ColVec_t* pair_rho = nullptr, fp_t* pair_checks = nullptr) {
    const fp_t half = 0.5 * step_size;
    const fused_metric_t fused(metric);
    if (fused.fused) {
        const size_t n = static_cast<size_t>(metric.size());
        kernels.kick_drift(n, half, step_size, fused.inv_diag, from.grad.data(), from.p.data(), from.q.data(),
                           to.p.data(), to.q.data());
        to.lp = target(to.q, to.grad);
        const fp_t pv = pair_rho == nullptr
                            ? kernels.kick_velocity(n, half, fused.inv_diag, to.grad.data(), to.p.data(), to.v.data())
                            : kernels.kick_velocity_pair(n, half, fused.inv_diag, to.grad.data(), to.p.data(),
                                                         to.v.data(), from.p.data(), from.v.data(), pair_rho->data(),
                                                         pair_checks);
        to.kinetic = 0.5 * pv;
        return;
    }
    const size_t n = static_cast<size_t>(metric.size());
    kernels.kick_drift_linear(n, half, step_size, from.grad.data(), from.vgrad.data(), from.p.data(), from.v.data(),
                              from.q.data(), to.p.data(), to.v.data(), to.q.data());
    to.lp = target(to.q, to.grad);
    const size_t rank = static_cast<size_t>(metric.rank());
    if (metric.kind() == metric_kind_t::low_rank && rank >= 1 && rank <= low_rank_kernel_max_rank) {
        const fp_t* s = metric.low_rank_scale_sqrt().data();
        const fp_t* u = metric.low_rank_panels();
        fp_t c[low_rank_kernel_max_rank];
        kernels.low_rank_project(n, rank, s, u, to.grad.data(), c);
        for (size_t j = 0; j < rank; ++j) {
            c[j] *= metric.low_rank_velocity_factors()(static_cast<Eigen::Index>(j));
        }
        const bool paired = pair_rho != nullptr;
        to.kinetic = 0.5 * kernels.low_rank_kick(n, rank, half, s, u, c, to.grad.data(), to.vgrad.data(),
                                                 to.p.data(), to.v.data(), paired ? from.p.data() : nullptr,
                                                 paired ? from.v.data() : nullptr,
                                                 paired ? pair_rho->data() : nullptr, pair_checks);
        return;
    }
    metric.velocity(to.grad, to.vgrad);
    to.p += half * to.grad;
    to.v += half * to.vgrad;
    to.kinetic = euclidean_metric_t::kinetic_energy(to.p, to.v);
    if (pair_rho != nullptr) {
        kernels.pair(static_cast<size_t>(metric.size()), from.p.data(), from.v.data(), to.p.data(), to.v.data(),
                     pair_rho->data(), pair_checks);
    }
}

template <typename Target>
void leapfrog(Target& target, const euclidean_metric_t& metric, fp_t step_size, phase_point_t& z,
              const leaf_kernels_t& kernels = selected_leaf_kernels()) {
    leapfrog(target, metric, step_size, z, z, kernels);
}

// A subtree copied out of a transition's storage (nuts_transition_t::build_subtree): its
// ends, its summed momenta, its total log weight and the point drawn from it.
struct subtree_t {
    phase_point_t proposal;      // q, p, grad, lp and kinetic are kept (not v)
    ColVec_t p_beg, v_beg;       // the end next to where the subtree started
    ColVec_t p_end, v_end;       // the far end
    ColVec_t rho;                // sum of the momenta
    fp_t log_sum_weight = neginf;

    explicit subtree_t(Eigen::Index n_vals = 0)
        : proposal(n_vals), p_beg(n_vals), v_beg(n_vals), p_end(n_vals), v_end(n_vals), rho(n_vals) {}
};

// One transition of the sampler. Every point of a trajectory lives in a pool allocated once,
// here: a leapfrog step writes a fresh point from the previous one, and a subtree refers to
// its two ends and its drawn point by index, so that growing, merging and sampling subtrees
// copies no vectors. A point returns to the pool when nothing refers to it any more.
// The loops over coordinates are the fused kernels of mcmc/adaptive/leaf_kernels.hpp: two
// passes per leapfrog step (the second leaf of a pair also sums the pair's momenta and takes
// their U-turn products), one pass per merge of larger subtrees.
template <typename Target, typename Engine = rand_engine_t>
class nuts_transition_t {
    using index_t = uint32_t;
    static constexpr index_t start_index = 0;  // the transition's starting point, the caller's

    // A subtree by reference.
    struct tree_t {
        index_t beg = start_index;       // the end next to where it started
        index_t end = start_index;       // the far end
        index_t proposal = start_index;  // the point drawn from it
        const ColVec_t* rho = nullptr;   // sum of the momenta: a leaf's own momentum, or rho_sum
        ColVec_t rho_sum;                // (n)
        fp_t log_sum_weight = neginf;
    };

public:
    nuts_transition_t(Target& target, const euclidean_metric_t& metric, Engine& engine, size_t max_tree_depth,
                      const leaf_kernels_t& kernels = selected_leaf_kernels())
        : target_(target), metric_(metric), engine_(engine), max_tree_depth_(max_tree_depth), kernels_(kernels) {
        const Eigen::Index n = metric.size();
        // Alive at once: the trajectory's two ends and drawn point, up to three points for each
        // first half on the way down to a leaf (one per depth), and the leaf being written.
        const size_t pool_size = 3 * (max_tree_depth + 1) + 2;
        pool_.reserve(pool_size);
        for (size_t i = 0; i < pool_size; ++i) {
            pool_.emplace_back(n);
        }
        points_.resize(pool_size, nullptr);
        for (size_t i = 1; i < pool_size; ++i) {
            points_[i] = &pool_[i];
        }
        n_refs_.assign(pool_size, 0);
        free_.reserve(pool_size);
        halves_.resize(max_tree_depth + 1);
        for (tree_t& tree : halves_) {
            tree.rho_sum.resize(n);
        }
        new_subtree_.rho_sum.resize(n);
        trajectory_.rho_sum.resize(n);
    }

    nuts_transition_t(const nuts_transition_t&) = delete;
    nuts_transition_t& operator=(const nuts_transition_t&) = delete;

    // Moves current (q, grad, lp) to the next state of the chain.
    transition_info_t transition(phase_point_t& current, fp_t step_size) {
        metric_.draw_momentum(engine_, normal_, current.p);
        const fused_metric_t fused(metric_);
        if (fused.fused) {
            current.kinetic = 0.5 * kernels_.velocity_kinetic(static_cast<size_t>(current.p.size()), fused.inv_diag,
                                                              current.p.data(), current.v.data());
        } else {
            metric_.velocity(current.p, current.v);
            metric_.velocity(current.grad, current.vgrad);
            current.kinetic = euclidean_metric_t::kinetic_energy(current.p, current.v);
        }
        begin_trajectory(step_size, current.energy());
        start_at(current);

        index_t backward = start_index, forward = start_index, sample = start_index;
        trajectory_.rho = &current.p;
        fp_t log_sum_weight = 0.0;  // the start's weight is exp(H0 - H0)

        size_t depth = 0;
        while (depth < max_tree_depth_) {
            const bool go_forward = unit_uniform(engine_) < 0.5;
            index_t& moving_end = go_forward ? forward : backward;
            const index_t fixed_end = go_forward ? backward : forward;
            if (!build(depth, moving_end, go_forward ? 1 : -1, new_subtree_)) {
                break;  // a U-turn or divergence inside the new subtree: none of it is used
            }
            ++depth;

            // Biased progressive sampling: the new subtree's point replaces the current
            // sample with probability min(1, w_new / w_old).
            if (unit_uniform(engine_) < std::exp(new_subtree_.log_sum_weight - log_sum_weight)) {
                std::swap(sample, new_subtree_.proposal);
            }
            release(new_subtree_.proposal);
            log_sum_weight = log_sum_exp(log_sum_weight, new_subtree_.log_sum_weight);

            // The old moving end is the old tree's end next to the new subtree.
            const bool persist = merge_continues(at(fixed_end), at(moving_end), trajectory_, new_subtree_);
            release(moving_end);
            moving_end = new_subtree_.end;
            release(new_subtree_.beg);
            if (!persist) {
                break;
            }
        }

        transition_info_t info;
        info.step_size = step_size;
        info.tree_depth = depth;
        info.n_steps = n_steps_;
        info.accept_stat = n_steps_ > 0 ? sum_accept_ / static_cast<fp_t>(n_steps_) : 0.0;
        info.diverging = diverging_;
        info.reached_max_treedepth = depth >= max_tree_depth_;

        const phase_point_t& chosen = at(sample);
        info.lp = chosen.lp;
        info.energy = chosen.energy();
        if (sample != start_index) {  // the pooled point is scratch from here: take its vectors
            current.q.swap(at(sample).q);
            current.grad.swap(at(sample).grad);
            current.lp = chosen.lp;
        }
        return info;
    }

    // Starts the bookkeeping of a trajectory with initial energy h0.
    void begin_trajectory(fp_t step_size, fp_t h0) {
        step_size_ = step_size;
        h0_ = h0;
        n_steps_ = 0;
        sum_accept_ = 0.0;
        diverging_ = false;
    }

    // Builds 2^depth leapfrog steps from z in the given direction (+1 forward, -1 backward),
    // for inspection: the subtree is copied into out and z moved to its far end (z.v, and for
    // dense and low-rank metrics z.vgrad, must be set, see leapfrog). Returns false
    // when a U-turn or a divergence occurred inside it (out and z are then left as they were).
    bool build_subtree(size_t depth, phase_point_t& z, int direction, subtree_t& out) {
        start_at(z);
        if (!build(depth, start_index, direction, new_subtree_)) {
            return false;
        }
        const phase_point_t& proposal = at(new_subtree_.proposal);
        out.proposal.q = proposal.q;
        out.proposal.p = proposal.p;
        out.proposal.grad = proposal.grad;
        out.proposal.lp = proposal.lp;
        out.proposal.kinetic = proposal.kinetic;
        out.p_beg = at(new_subtree_.beg).p;
        out.v_beg = at(new_subtree_.beg).v;
        out.p_end = at(new_subtree_.end).p;
        out.v_end = at(new_subtree_.end).v;
        out.rho = *new_subtree_.rho;
        out.log_sum_weight = new_subtree_.log_sum_weight;
        z = at(new_subtree_.end);
        return true;
    }

    size_t n_steps() const { return n_steps_; }
    fp_t sum_accept() const { return sum_accept_; }
    bool diverging() const { return diverging_; }

private:
    phase_point_t& at(index_t i) { return *points_[i]; }

    // Every pooled point free again; the start is the caller's point.
    void start_at(phase_point_t& start) {
        points_[start_index] = &start;
        free_.clear();
        for (index_t i = static_cast<index_t>(pool_.size()) - 1; i > start_index; --i) {
            free_.push_back(i);
            n_refs_[i] = 0;
        }
    }

    index_t acquire() {
        if (free_.empty()) {  // cannot happen with the pool sized as above
            throw std::logic_error("adaptive NUTS: the trajectory's point pool ran out");
        }
        const index_t i = free_.back();
        free_.pop_back();
        return i;
    }

    void release(index_t i) {
        if (i != start_index && --n_refs_[i] == 0) {
            free_.push_back(i);
        }
    }

    // Builds 2^depth leapfrog steps from the point `from` in the given direction into out.
    // Returns false when a U-turn or a divergence occurred inside it (out is then incomplete
    // and must not be used).
    bool build(size_t depth, index_t from, int direction, tree_t& out) {
        if (depth == 0) {
            return build_leaf(from, direction, out, nullptr);
        }
        // The first half is built straight into out, the second into this depth's record.
        if (!build(depth - 1, from, direction, out)) {
            return false;
        }
        tree_t& second = halves_[depth];
        fp_t pair_checks[2];
        // Two leaves: the second sums their momenta into out's sum as it is made.
        if (!(depth == 1 ? build_leaf(out.end, direction, second, &out.rho_sum, pair_checks)
                         : build(depth - 1, out.end, direction, second))) {
            return false;
        }
        const fp_t log_sum_weight = log_sum_exp(out.log_sum_weight, second.log_sum_weight);
        // Uniform multinomial within a subtree: the second half's point with its share of weight.
        if (unit_uniform(engine_) < std::exp(second.log_sum_weight - log_sum_weight)) {
            std::swap(out.proposal, second.proposal);
        }
        release(second.proposal);
        out.log_sum_weight = log_sum_weight;
        bool persist;
        if (depth == 1) {
            // Of two leaves, all three checks of a merge are the one no-U-turn criterion.
            out.rho = &out.rho_sum;
            persist = pair_checks[0] > 0.0 && pair_checks[1] > 0.0;
        } else {
            persist = merge_continues(at(out.beg), at(out.end), out, second);
        }
        release(out.end);
        out.end = second.end;
        release(second.beg);
        return persist;
    }

    // One leapfrog step from the point `from` into a new leaf, the subtree out. With pair_rho,
    // `from` is the leaf just before it in a subtree of two: the pair's summed momenta go to
    // pair_rho and its two U-turn products to pair_checks.
    bool build_leaf(index_t from, int direction, tree_t& out, ColVec_t* pair_rho = nullptr,
                    fp_t* pair_checks = nullptr) {
        const index_t leaf = acquire();
        phase_point_t& z = at(leaf);
        leapfrog(target_, metric_, direction * step_size_, at(from), z, kernels_, pair_rho, pair_checks);
        ++n_steps_;
        fp_t energy = z.energy();
        if (!std::isfinite(energy)) {
            energy = posinf;
        }
        const fp_t log_weight = h0_ - energy;
        sum_accept_ += log_weight > 0.0 ? 1.0 : std::exp(log_weight);
        if (-log_weight > max_energy_error) {
            diverging_ = true;
            free_.push_back(leaf);
            return false;
        }
        out.beg = out.end = out.proposal = leaf;
        n_refs_[leaf] = 3;
        out.rho = &z.p;
        out.log_sum_weight = log_weight;
        return true;
    }

    // The merge of a first part (far end first_far, end first_inner next to the second part)
    // with the second part, in one pass: first.rho becomes the sum of both parts' momenta, and
    // the result is the three U-turn checks: each part extended by the other's nearest point
    // must not turn back (these catch U-turns that fall between the two parts' ends), nor the
    // merged whole.
    bool merge_continues(const phase_point_t& first_far, const phase_point_t& first_inner, tree_t& first,
                         const tree_t& second) {
        const phase_point_t& second_beg = at(second.beg);
        fp_t checks[6];
        kernels_.merge(static_cast<size_t>(first_far.v.size()), first.rho->data(), first_far.v.data(),
                       first_inner.p.data(), first_inner.v.data(), second.rho->data(), second_beg.p.data(),
                       second_beg.v.data(), at(second.end).v.data(), first.rho_sum.data(), checks);
        first.rho = &first.rho_sum;
        return checks[0] > 0.0 && checks[1] > 0.0 && checks[2] > 0.0 && checks[3] > 0.0 && checks[4] > 0.0 &&
               checks[5] > 0.0;
    }

    Target& target_;
    const euclidean_metric_t& metric_;
    Engine& engine_;
    size_t max_tree_depth_;
    const leaf_kernels_t& kernels_;
    ziggurat_normal_t normal_;  // stateless: the momenta's stream is the engine's

    std::vector<phase_point_t> pool_;      // the trajectory's points ([0] unused: the start is the caller's)
    std::vector<phase_point_t*> points_;   // by index: [0] the start, [i] &pool_[i]
    std::vector<uint32_t> n_refs_;         // references from subtrees to each pooled point
    std::vector<index_t> free_;            // pooled points nothing refers to
    std::vector<tree_t> halves_;           // [depth]: second half of a merge at that depth
    tree_t new_subtree_;                   // the subtree of a doubling
    tree_t trajectory_;                    // the whole trajectory (its rho only)

    fp_t step_size_ = 0.0;
    fp_t h0_ = 0.0;
    size_t n_steps_ = 0;
    fp_t sum_accept_ = 0.0;
    bool diverging_ = false;
};

// ---------------------------------------------------------------------------------
// The run: warm-up, then sampling; each iteration's draw and statistics to the result.

struct adaptive_nuts_settings_t {
    size_t n_tune = 1000;
    size_t n_draws = 1000;
    metric_kind_t metric = metric_kind_t::diag;
    metric_estimator_t estimator = metric_estimator_t::gradient;
    low_rank_settings_t low_rank;  // the fit of a low-rank metric
    // Where the warm-up starts from (and the metric used without warm-up): a metric of kind
    // `metric` and size n; the unit, diagonal or identity-like start of that kind when empty.
    std::optional<euclidean_metric_t> initial_metric;
    fp_t target_accept = 0.8;
    size_t max_tree_depth = 10;
    fp_t initial_step_size = 1.0;  // where the warm-up's search starts; used as is without warm-up
    std::optional<warmup_windows_t> windows;  // the estimator's defaults when empty
    // Dual averaging's regularisation (mcmc/adaptive/adaptation.hpp says why 0.2).
    fp_t step_size_gamma = 0.2;
    // A metric update that changes no standard deviation by more than this (|log| of the ratio,
    // metric_scale_change) lets the step-size adaptation run on; a larger one restarts it from
    // a step-size search. 0.1: the step size that suits the metric moves by at most about 10%,
    // which the running adaptation absorbs in a few iterations, while a restart would leave the
    // final step size to the few iterations after the last update.
    fp_t step_size_restart_change = 0.1;
    bool keep_warmup = false;
    size_t callback_every = 100;
    ColVec_t lower_bounds;  // empty, or n entries (+-inf: unbounded)
    ColVec_t upper_bounds;
    // A warm start's metric (M^{-1}: n entries for a diagonal metric, n x n for a dense one); the
    // unit matrix when empty.
    ColVec_t initial_inv_diag;
    Mat_t initial_inv_dense;
};

// One column per statistic; reserved for the whole run so that recording never allocates.
struct draw_stats_t {
    std::vector<fp_t> lp, step_size, accept_stat, energy;
    std::vector<int64_t> tree_depth, n_steps;
    std::vector<uint8_t> diverging, reached_max_treedepth;

    void reserve(size_t n) {
        lp.reserve(n);
        step_size.reserve(n);
        accept_stat.reserve(n);
        energy.reserve(n);
        tree_depth.reserve(n);
        n_steps.reserve(n);
        diverging.reserve(n);
        reached_max_treedepth.reserve(n);
    }

    void clear() {
        lp.clear();
        step_size.clear();
        accept_stat.clear();
        energy.clear();
        tree_depth.clear();
        n_steps.clear();
        diverging.clear();
        reached_max_treedepth.clear();
    }

    void push(const transition_info_t& info) {
        lp.push_back(info.lp);
        step_size.push_back(info.step_size);
        accept_stat.push_back(info.accept_stat);
        energy.push_back(info.energy);
        tree_depth.push_back(static_cast<int64_t>(info.tree_depth));
        n_steps.push_back(static_cast<int64_t>(info.n_steps));
        diverging.push_back(info.diverging ? 1 : 0);
        reached_max_treedepth.push_back(info.reached_max_treedepth ? 1 : 0);
    }

    size_t size() const { return lp.size(); }
};

using RowMajorMat_t = Eigen::Matrix<fp_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Filled as the run goes, so that a run ended by an exception leaves what it had done. A run
// resumed from a saved state keeps here the rows of its own iterations only.
struct adaptive_nuts_result_t {
    RowMajorMat_t draws;         // (draws of this call, n), constrained; the first stats.size() rows are set
    RowMajorMat_t warmup_draws;  // (warm-up iterations of this call, n) when kept, else empty
    draw_stats_t stats, warmup_stats;
    size_t n_tune_done = 0;      // counted from the chain's start, a resumed run's earlier iterations included
    size_t n_draws_done = 0;
    size_t n_grad_evals = 0;
    size_t n_divergences = 0;         // after warm-up
    size_t n_warmup_divergences = 0;
    fp_t step_size = 0.0;             // current, final after warm-up
    metric_kind_t metric = metric_kind_t::diag;
    ColVec_t inv_metric_diag;         // (n): diagonal of M^{-1}
    Mat_t inv_metric_dense;           // (n, n) for a dense metric, else empty
    ColVec_t low_rank_scale;          // low-rank metric only: S^2 (n), U (n, k), Lambda (k)
    Mat_t low_rank_vectors;
    ColVec_t low_rank_values;
    fp_t warmup_seconds = 0.0;        // wall-clock time of the warm-up
    bool stopped = false;             // ended by the callback
    chain_state_t final_state;        // where the run ended (when it ended at an iteration boundary)
};

// Keeps each iteration's draw and statistics in the result's preallocated rows.
struct result_sink_t {
    adaptive_nuts_result_t& result;

    void warmup(const ColVec_t& draw, const transition_info_t& info) {
        result.warmup_draws.row(static_cast<Eigen::Index>(result.warmup_stats.size())) = draw.transpose();
        result.warmup_stats.push(info);
    }

    void draw(const ColVec_t& draw, const transition_info_t& info) {
        result.draws.row(static_cast<Eigen::Index>(result.stats.size())) = draw.transpose();
        result.stats.push(info);
    }
};

// What the callback sees every callback_every iterations and at the end.
struct run_progress_t {
    size_t iteration = 0;  // iterations done
    bool tuning = false;   // the last one was a warm-up iteration
    size_t draws_done = 0;
    size_t divergences = 0;
    size_t warmup_divergences = 0;
    fp_t step_size = 0.0;
    // Writes the chain's complete state at this iteration boundary (chain_state.hpp): restored,
    // the run continues exactly as it would have.
    const std::function<void(chain_state_t&)>* save_state = nullptr;
};

struct no_callback_t {
    bool operator()(const run_progress_t&) const { return false; }
};

namespace internal {

// The step-size search: one leapfrog step from current with fresh momenta, doubling (or
// halving) the step size until the acceptance probability crosses 0.8. One evaluation per
// probe; current is left as it was.
template <typename Target, typename Engine, typename Normal>
fp_t search_step_size(Target& target, const euclidean_metric_t& metric, Engine& engine, Normal& normal,
                      const phase_point_t& current, phase_point_t& probe, fp_t step_size) {
    const fp_t log_threshold = std::log(0.8);
    auto acceptable = [&](fp_t eps) {
        probe.q = current.q;
        probe.grad = current.grad;
        probe.lp = current.lp;
        metric.draw_momentum(engine, normal, probe.p);
        metric.velocity(probe.p, probe.v);
        if (!fused_metric_t(metric).fused) {
            metric.velocity(probe.grad, probe.vgrad);
        }
        probe.kinetic = euclidean_metric_t::kinetic_energy(probe.p, probe.v);
        const fp_t h0 = probe.energy();
        leapfrog(target, metric, eps, probe);
        const fp_t log_accept = h0 - probe.energy();
        return std::isfinite(log_accept) && log_accept > log_threshold;
    };
    if (!(std::isfinite(step_size) && step_size > 0.0)) {
        step_size = 1.0;
    }
    const bool grow = acceptable(step_size);
    for (int k = 0; k < 100; ++k) {
        const fp_t next = grow ? 2.0 * step_size : 0.5 * step_size;
        if (!(next > 1e-12 && next < 1e7)) {
            break;
        }
        step_size = next;
        if (acceptable(step_size) != grow) {
            break;
        }
    }
    return step_size;
}

// The header of a saved chain: what must match the run that restores it, then where it was.
inline constexpr uint64_t chain_state_tag = 0x76736b6f6e757473;  // marks a record of this run's layout
inline constexpr size_t chain_state_header_words = 5;          // tag, n, metric kind, n_tune, iterations done

// Iterations a saved chain had done (0 for an empty record).
inline size_t chain_state_iterations(const chain_state_t& state) {
    return state.words.size() >= chain_state_header_words ? static_cast<size_t>(state.words[4]) : 0;
}

template <typename Target, typename Sink, typename Callback>
void run_unconstrained(Target& target, const box_map_t& box, const ColVec_t& start,
                       const adaptive_nuts_settings_t& settings, rand_engine_t& engine, adaptive_nuts_result_t& result,
                       Sink& sink, Callback& callback, const chain_state_t* resume = nullptr) {
    const Eigen::Index n_vals = start.size();
    const auto started = std::chrono::steady_clock::now();
    euclidean_metric_t metric = settings.initial_metric.value_or(euclidean_metric_t(settings.metric, n_vals));
    const window_plan_t plan =
        settings.metric == metric_kind_t::unit
            ? window_plan_t{}
            : metric_window_plan(settings.n_tune, settings.windows.value_or(warmup_windows_t::defaults(settings.estimator)));
    metric_window_t window(settings.metric, n_vals, low_rank_window_capacity(plan, n_vals), settings.low_rank);
    euclidean_metric_t previous_metric = metric;  // the metric before an update, to measure its change
    step_size_adapter_t step_adapter(settings.target_accept, settings.step_size_gamma);
    standard_normal_t normal;  // the step-size search's normals
    nuts_transition_t<Target> sampler(target, metric, engine, settings.max_tree_depth);

    auto publish_metric = [&]() {
        result.inv_metric_diag = metric.inv_diag();
        if (settings.metric == metric_kind_t::dense) {
            result.inv_metric_dense = metric.inv_dense();
        }
        if (settings.metric == metric_kind_t::low_rank) {
            result.low_rank_scale = metric.low_rank_scale();
            result.low_rank_vectors = metric.low_rank_vectors();
            result.low_rank_values = metric.low_rank_values();
        }
    };
    result.metric = settings.metric;

    phase_point_t current(n_vals), probe(n_vals);
    ColVec_t constrained(n_vals);
    fp_t step_size = settings.initial_step_size;
    size_t next_window = 0;
    size_t first_iter = 0;

    // Everything the loop below carries from one iteration to the next.
    const std::function<void(chain_state_t&)> save_state = [&](chain_state_t& state) {
        state_writer_t out(state);
        out.word(chain_state_tag);
        out.word(static_cast<uint64_t>(n_vals));
        out.word(static_cast<uint64_t>(settings.metric));
        out.word(settings.n_tune);
        out.word(result.n_tune_done + result.n_draws_done);
        out.word(next_window);
        out.word(result.n_grad_evals);
        out.word(result.n_divergences);
        out.word(result.n_warmup_divergences);
        out.real(step_size);
        out.real(current.lp);
        out.reals(current.q);
        out.reals(current.grad);
        step_adapter.save(out);
        metric.save(out);
        window.save(out);
        normal.save(out);
        out.engine(engine);
    };

    if (resume != nullptr) {
        state_reader_t in(*resume);
        const uint64_t header[4] = {chain_state_tag, static_cast<uint64_t>(n_vals),
                                    static_cast<uint64_t>(settings.metric), settings.n_tune};
        const char* names[4] = {"layout", "number of coordinates", "metric", "tune"};
        for (int k = 0; k < 4; ++k) {
            if (in.word() != header[k]) {
                throw std::invalid_argument(std::string("the chain state was saved by a run of another ") + names[k] +
                                            " than this one");
            }
        }
        first_iter = static_cast<size_t>(in.word());
        next_window = static_cast<size_t>(in.word());
        result.n_grad_evals = static_cast<size_t>(in.word());
        result.n_divergences = static_cast<size_t>(in.word());
        result.n_warmup_divergences = static_cast<size_t>(in.word());
        result.n_tune_done = std::min(first_iter, settings.n_tune);
        result.n_draws_done = first_iter - result.n_tune_done;
        step_size = in.real();
        current.lp = in.real();
        in.reals(current.q);
        in.reals(current.grad);
        step_adapter.restore(in);
        metric.restore(in);
        window.restore(in);
        normal.restore(in);
        in.engine(engine);
        in.finish();
        publish_metric();
    } else {
        bool warm_metric = true;
        if (settings.initial_inv_diag.size() > 0) {
            warm_metric = metric.set_inv_diag(settings.initial_inv_diag);
        } else if (settings.initial_inv_dense.size() > 0) {
            warm_metric = metric.set_inv_dense(settings.initial_inv_dense);
        }
        if (!warm_metric) {
            throw std::invalid_argument("the initial metric must match the metric's kind and size and be positive "
                                        "definite");
        }
        publish_metric();
        current.q = start;
        current.lp = target(current.q, current.grad);
        if (!std::isfinite(current.lp)) {
            std::ostringstream msg;
            msg << "the log density at the starting point must be finite; got " << current.lp;
            throw std::invalid_argument(msg.str());
        }
        if (settings.n_tune > 0) {
            step_size = search_step_size(target, metric, engine, normal, current, probe, step_size);
            step_adapter.restart(step_size);
        }
    }
    result.step_size = step_size;

    const size_t n_total = settings.n_tune + settings.n_draws;
    for (size_t iter = first_iter; iter < n_total; ++iter) {
        const bool tuning = iter < settings.n_tune;
        const transition_info_t info = sampler.transition(current, step_size);

        const ColVec_t* draw = &current.q;
        if (box.any_bounded()) {
            box.to_constrained(current.q, constrained);
            draw = &constrained;
        }
        if (tuning) {
            if (settings.keep_warmup) {
                sink.warmup(*draw, info);
            }
            result.n_warmup_divergences += info.diverging ? 1 : 0;
            result.n_tune_done = iter + 1;

            step_size = step_adapter.learn(info.accept_stat);
            if (iter >= plan.first_start && next_window < plan.ends.size()) {
                window.add(current.q, current.grad);
                if (iter + 1 == plan.ends[next_window]) {
                    previous_metric = metric;
                    const bool changed = window.update(settings.estimator, metric);
                    window.reset();
                    ++next_window;
                    if (changed) {
                        publish_metric();
                        if (metric_scale_change(previous_metric, metric) > settings.step_size_restart_change) {
                            step_size = search_step_size(target, metric, engine, normal, current, probe, step_size);
                            step_adapter.restart(step_size);
                        }
                    }
                }
            }
            if (iter + 1 == settings.n_tune && step_adapter.learned()) {
                step_size = step_adapter.final_step_size();
            }
            result.warmup_seconds = std::chrono::duration<fp_t>(std::chrono::steady_clock::now() - started).count();
        } else {
            sink.draw(*draw, info);
            result.n_divergences += info.diverging ? 1 : 0;
            result.n_draws_done += 1;
        }
        result.step_size = step_size;

        const size_t n_done = iter + 1;
        if (n_done % settings.callback_every == 0 || n_done == n_total) {
            run_progress_t progress{n_done,       tuning,    result.n_draws_done, result.n_divergences,
                                    result.n_warmup_divergences, step_size, &save_state};
            if (callback(progress)) {
                result.stopped = true;
                save_state(result.final_state);
                return;
            }
        }
    }
    save_state(result.final_state);
}

}  // namespace internal

// Runs settings.n_tune warm-up and settings.n_draws sampling iterations from x0 (on the
// constrained scale), each iteration's draw and statistics to the sink (warmup(draw, info),
// draw(draw, info)) and the counts, step size and metric to result. The callback,
// bool(const run_progress_t&), is called every settings.callback_every iterations and after
// the last; returning true ends the run there. With resume (a state saved by a run of the
// same target, dimension, metric and tune), the run goes on from where that state was, as
// the saved run would have: the engine is set from the state. x0 then only fixes the bounds'
// check; n_draws may be larger than the saved run's.
template <typename Target, typename Sink, typename Callback>
void adaptive_nuts_run_into(Target& target, const ColVec_t& x0, const adaptive_nuts_settings_t& settings,
                            rand_engine_t& engine, adaptive_nuts_result_t& result, Sink& sink, Callback callback,
                            const chain_state_t* resume = nullptr) {
    const Eigen::Index n_vals = x0.size();
    if (n_vals == 0) {
        throw std::invalid_argument("x0 must hold at least one coordinate; got an empty vector");
    }
    if (!x0.allFinite()) {
        throw std::invalid_argument("x0 must be finite");
    }
    if (settings.max_tree_depth < 1 || settings.max_tree_depth > 30) {
        throw std::invalid_argument("max_tree_depth must lie in [1, 30]; got " +
                                    std::to_string(settings.max_tree_depth));
    }
    if (!(settings.target_accept > 0.0 && settings.target_accept < 1.0)) {
        throw std::invalid_argument("target_accept must lie in (0, 1); got " + std::to_string(settings.target_accept));
    }
    if (settings.callback_every < 1) {
        throw std::invalid_argument("callback_every must be at least 1; got 0");
    }
    if (settings.initial_metric &&
        (settings.initial_metric->kind() != settings.metric || settings.initial_metric->size() != n_vals)) {
        throw std::invalid_argument("the initial metric must be of the run's metric kind and of size len(x0) = " +
                                    std::to_string(n_vals));
    }
    const box_map_t box(settings.lower_bounds, settings.upper_bounds, x0);
    counted_target_t<Target> counted(target, result.n_grad_evals);
    if (box.any_bounded()) {
        unconstrained_target_t<counted_target_t<Target>> mapped(counted, box, n_vals);
        ColVec_t start(n_vals);
        box.to_unconstrained(x0, start);
        internal::run_unconstrained(mapped, box, start, settings, engine, result, sink, callback, resume);
    } else {
        internal::run_unconstrained(counted, box, x0, settings, engine, result, sink, callback, resume);
    }
}

// adaptive_nuts_run_into with every draw kept in result (draws, stats, and the warm-up's when
// settings.keep_warmup): rows for this call's iterations, sized before the run starts.
template <typename Target, typename Callback = no_callback_t>
void adaptive_nuts_run(Target& target, const ColVec_t& x0, const adaptive_nuts_settings_t& settings,
                       rand_engine_t& engine, adaptive_nuts_result_t& result, Callback callback = Callback(),
                       const chain_state_t* resume = nullptr) {
    const size_t done = resume != nullptr ? internal::chain_state_iterations(*resume) : 0;
    const size_t tune_left = settings.n_tune - std::min(done, settings.n_tune);
    const size_t draws_done = done - std::min(done, settings.n_tune);
    const size_t draws_left = settings.n_draws - std::min(draws_done, settings.n_draws);
    result = adaptive_nuts_result_t();
    result.draws.resize(static_cast<Eigen::Index>(draws_left), x0.size());
    result.stats.reserve(draws_left);
    if (settings.keep_warmup) {
        result.warmup_draws.resize(static_cast<Eigen::Index>(tune_left), x0.size());
        result.warmup_stats.reserve(tune_left);
    }
    result_sink_t sink{result};
    adaptive_nuts_run_into(target, x0, settings, engine, result, sink, callback, resume);
}

}  // namespace mcmc
