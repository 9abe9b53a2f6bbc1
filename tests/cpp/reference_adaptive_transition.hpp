// The adaptive sampler's transition as it was before its loops were fused (plain Eigen
// expressions, one pass per operation), kept to check the fused transition against: the same
// state and engine must give the same trajectory, to rounding. Momenta by the ziggurat, as the
// sampler draws them.
#pragma once

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "mcmc/adaptive/adaptive_nuts.hpp"
#include "mcmc/adaptive/ziggurat.hpp"

namespace mcmc::reference {

// One leapfrog step of step_size (negative: backwards in time) from `from` to `to`, reusing
// from.grad. `to` may be `from` itself (a step in place).
template <typename Target>
void reference_leapfrog(Target& target, const euclidean_metric_t& metric, fp_t step_size, const phase_point_t& from,
              phase_point_t& to) {
    const fp_t half = 0.5 * step_size;
    to.p = from.p + half * from.grad;
    metric.drift(step_size, to.p, from.q, to.q, to.v);
    to.lp = target(to.q, to.grad);
    metric.kick(half, to.grad, to.p, to.v);
    to.kinetic = euclidean_metric_t::kinetic_energy(to.p, to.v);
}

template <typename Target>
void reference_leapfrog(Target& target, const euclidean_metric_t& metric, fp_t step_size, phase_point_t& z) {
    reference_leapfrog(target, metric, step_size, z, z);
}

// One transition of the sampler. Every point of a trajectory lives in a pool allocated once,
// here: a leapfrog step writes a fresh point from the previous one, and a subtree refers to
// its two ends and its drawn point by index, so that growing, merging and sampling subtrees
// copies no vectors. A point returns to the pool when nothing refers to it any more.
template <typename Target, typename Engine = rand_engine_t>
class reference_transition_t {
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
    reference_transition_t(Target& target, const euclidean_metric_t& metric, Engine& engine, size_t max_tree_depth)
        : target_(target), metric_(metric), engine_(engine), max_tree_depth_(max_tree_depth) {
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
        rho_extended_.resize(n);
    }

    reference_transition_t(const reference_transition_t&) = delete;
    reference_transition_t& operator=(const reference_transition_t&) = delete;

    // Moves current (q, grad, lp) to the next state of the chain.
    transition_info_t transition(phase_point_t& current, fp_t step_size) {
        metric_.draw_momentum(engine_, normal_, current.p);
        metric_.velocity(current.p, current.v);
        current.kinetic = euclidean_metric_t::kinetic_energy(current.p, current.v);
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
            bool persist = merge_continues(at(fixed_end).v, *trajectory_.rho, at(moving_end), new_subtree_);
            add_rho(trajectory_, *new_subtree_.rho);
            release(moving_end);
            moving_end = new_subtree_.end;
            release(new_subtree_.beg);
            persist = persist && no_uturn(at(backward).v, at(forward).v, *trajectory_.rho);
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
        if (sample != start_index) {
            current.q = chosen.q;
            current.grad = chosen.grad;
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

    // tree.rho += more, stored in the tree's own sum.
    static void add_rho(tree_t& tree, const ColVec_t& more) {
        if (tree.rho == &tree.rho_sum) {
            tree.rho_sum += more;
        } else {
            tree.rho_sum = *tree.rho + more;
            tree.rho = &tree.rho_sum;
        }
    }

    // Builds 2^depth leapfrog steps from the point `from` in the given direction into out.
    // Returns false when a U-turn or a divergence occurred inside it (out is then incomplete
    // and must not be used).
    bool build(size_t depth, index_t from, int direction, tree_t& out) {
        if (depth == 0) {
            const index_t leaf = acquire();
            phase_point_t& z = at(leaf);
            reference_leapfrog(target_, metric_, direction * step_size_, at(from), z);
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
        // The first half is built straight into out, the second into this depth's record.
        if (!build(depth - 1, from, direction, out)) {
            return false;
        }
        tree_t& second = halves_[depth];
        if (!build(depth - 1, out.end, direction, second)) {
            return false;
        }
        const fp_t log_sum_weight = log_sum_exp(out.log_sum_weight, second.log_sum_weight);
        // Uniform multinomial within a subtree: the second half's point with its share of weight.
        if (unit_uniform(engine_) < std::exp(second.log_sum_weight - log_sum_weight)) {
            std::swap(out.proposal, second.proposal);
        }
        release(second.proposal);
        out.log_sum_weight = log_sum_weight;
        const bool persist = merge_continues(at(out.beg).v, *out.rho, at(out.end), second);
        add_rho(out, *second.rho);
        release(out.end);
        out.end = second.end;
        release(second.beg);
        return persist && no_uturn(at(out.beg).v, at(out.end).v, *out.rho);
    }

    // The two checks across the halves of a merge of a first part (far end velocity
    // v_first_far, summed momenta rho_first, end `first_inner` next to the second part) with
    // the second part: each part extended by the other's nearest point must not turn back
    // either. They catch U-turns that fall between the two halves' ends.
    bool merge_continues(const ColVec_t& v_first_far, const ColVec_t& rho_first, const phase_point_t& first_inner,
                         const tree_t& second) {
        const phase_point_t& second_beg = at(second.beg);
        rho_extended_ = rho_first + second_beg.p;
        if (!no_uturn(v_first_far, second_beg.v, rho_extended_)) {
            return false;
        }
        rho_extended_ = *second.rho + first_inner.p;
        return no_uturn(first_inner.v, at(second.end).v, rho_extended_);
    }

    Target& target_;
    const euclidean_metric_t& metric_;
    Engine& engine_;
    size_t max_tree_depth_;
    ziggurat_normal_t normal_;  // as the sampler draws its momenta

    std::vector<phase_point_t> pool_;      // the trajectory's points ([0] unused: the start is the caller's)
    std::vector<phase_point_t*> points_;   // by index: [0] the start, [i] &pool_[i]
    std::vector<uint32_t> n_refs_;         // references from subtrees to each pooled point
    std::vector<index_t> free_;            // pooled points nothing refers to
    std::vector<tree_t> halves_;           // [depth]: second half of a merge at that depth
    tree_t new_subtree_;                   // the subtree of a doubling
    tree_t trajectory_;                    // the whole trajectory (its rho only)
    ColVec_t rho_extended_;                // (n)

    fp_t step_size_ = 0.0;
    fp_t h0_ = 0.0;
    size_t n_steps_ = 0;
    fp_t sum_accept_ = 0.0;
    bool diverging_ = false;
};

}  // namespace mcmc::reference
