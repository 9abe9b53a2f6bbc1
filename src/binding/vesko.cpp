// The Python module: five sampler classes, each a row of data over one generic class, and
// the adaptive NUTS chain function.
#include <pybind11/pybind11.h>

#include "mcmc/mcmc.hpp"
#include "binding/adaptive_binding.hpp"
#include "binding/benchmark_aids.hpp"
#include "binding/fibre_chains.hpp"
#include "binding/class_docs.hpp"
#include "binding/sampler_class.hpp"

namespace vesko {

using mcmc::automala_settings_t;
using mcmc::hmc_settings_t;
using mcmc::mala_settings_t;
using mcmc::nuts_settings_t;
using mcmc::rwmh_settings_t;

using rwmh_t = sampler_object<struct rwmh_tag>;
using mala_t = sampler_object<struct mala_tag>;
using hmc_t = sampler_object<struct hmc_tag>;
using nuts_t = sampler_object<struct nuts_tag>;
using automala_t = sampler_object<struct automala_tag>;

constexpr const char* n_burnin_doc = "Burn-in iterations run before the first kept draw.";
// A NUTS iteration has no single proposal: it counts iterations whose tree replaced the
// position at least once.
constexpr const char* nuts_n_accept_doc =
    "Kept iterations of the last completed sample call in which the chain moved (its tree replaced the "
    "position at least once); not a count of accepted proposals. 0 before the first call.";
constexpr const char* n_samples_doc = "Kept draws: the rows of the array sample returns.";
constexpr const char* n_adapt_doc = "Leading iterations in which the sampler adapts.";

// Holds static members only and is never instantiated here: define_sampler_class takes it as a
// template argument. The same shape is repeated in the four structs below, so a member added for
// the generic code is needed in each of them. object_t is built on its own tag, which makes it a
// C++ type distinct from the other samplers' objects even though the template is the same.
struct rwmh_traits {
    using object_t = rwmh_t;
    static constexpr const char* name = "RWMH";
    // Goes with the kernel chosen in run: rwmh_log_kernel_t here, gradient_log_kernel_t in the
    // four structs that set this to true. Change the flag and the kernel together.
    static constexpr bool gradient_required = false;
    static constexpr bool has_adapt = false;
    // With zero, none of the entries listed by state_entries is declared as one that a saved state
    // may lack.
    static constexpr size_t n_optional_state_entries = 0;
    static constexpr const char* doc = docs::rwmh;
    static constexpr const char* sample_doc =
        "Run n_burnin + n_samples iterations from x0 (or from the current value) and return the kept draws\n"
        "as a float64 array of shape (n_samples, len(x0)). log_density(x) returns the log density at the\n"
        "1-D float64 array x; grad_log_density is accepted for a uniform interface and never called.\n"
        "Given counts are stored in the object. The last draw becomes the current value.";

    // Returns a reference into the caller's settings, not a copy, so values written through it are
    // the ones the sampler reads when run passes on the same settings object.
    static rwmh_settings_t& record(mcmc::algo_settings_t& settings) { return settings.rwmh_settings; }
    template <typename Target>
    static void run(const ColVec_t& start, const Target& target, draws_map_t& draws,
                    mcmc::algo_settings_t& settings) {
        // The kernel is a temporary wrapping the target and lives until this call returns. Since
        // it carries the target itself, the pointer argument between draws and settings stays
        // null. Nothing is returned: results come back through draws and settings, both taken by
        // non-const reference.
        mcmc::rwmh(start, mcmc::rwmh_log_kernel_t(target), draws, nullptr, settings);
    }
    static auto keywords() {
        using R = rwmh_settings_t;
        // The helpers have different types, hence a tuple and a deduced return type. Each helper
        // pairs a Python name with a member of the record and, where given, a default. With the
        // defaults 0 and 1000 a run makes 1000 iterations and keeps 1000 rows; with n_burnin=200
        // it makes 1200 and still keeps 1000. The Python name scale maps to par_scale here but to
        // step_size in the other samplers, and the matrix is cov_mat here but precond_mat there.
        return std::make_tuple(count_keyword("n_burnin", &R::n_burnin_draws, 0),
                               count_keyword("n_samples", &R::n_keep_draws, 1000), seed_keyword{},
                               real_keyword("scale", &R::par_scale, 1.0), precond_keyword<R>{&R::cov_mat});
    }
    static auto properties() {
        using R = rwmh_settings_t;
        // x0_property and seed_property take no member pointer, unlike the entries that name a
        // field of the record. The acceptance count appears here and in state_entries but not in
        // keywords, because it is a result of a run and not a setting.
        return std::make_tuple(x0_property{}, count_property<R>{"n_burnin", &R::n_burnin_draws, n_burnin_doc},
                               count_property<R>{"n_samples", &R::n_keep_draws, n_samples_doc},
                               real_property<R>{"scale", &R::par_scale, "Scale factor of the proposal's steps."},
                               precond_property(&R::cov_mat), accept_property<R>{&R::n_accept_draws},
                               seed_property{});
    }
    static auto state_entries() {
        using R = rwmh_settings_t;
        // Entries are identified by position, not by name, so their order is part of the saved
        // format. Swapping two of them would make an existing state load values into the wrong
        // members.
        return std::make_tuple(state(&R::n_burnin_draws), state(&R::n_keep_draws), state(&R::par_scale),
                               state(&R::cov_mat), state(&R::n_accept_draws));
    }
};

struct mala_traits {
    using object_t = mala_t;
    static constexpr const char* name = "MALA";
    static constexpr bool gradient_required = true;
    static constexpr bool has_adapt = false;
    static constexpr size_t n_optional_state_entries = 0;
    static constexpr const char* doc = docs::mala;
    // HMC points at this same literal, so an edit here changes the help of both classes and must
    // stay true for both.
    static constexpr const char* sample_doc =
        "Run n_burnin + n_samples iterations from x0 (or from the current value) and return the kept draws\n"
        "as a float64 array of shape (n_samples, len(x0)). log_density(x) returns the log density and\n"
        "grad_log_density(x) its gradient (a 1-D array of len(x)); where both are needed, the gradient is\n"
        "called first. Given counts are stored in the object. The last draw becomes the current value.";

    static mala_settings_t& record(mcmc::algo_settings_t& settings) { return settings.mala_settings; }
    template <typename Target>
    static void run(const ColVec_t& start, const Target& target, draws_map_t& draws,
                    mcmc::algo_settings_t& settings) {
        // The gradient kernel wraps the one target object, so the log density and its gradient
        // reach the sampler together through a single argument.
        mcmc::mala(start, mcmc::gradient_log_kernel_t(target), draws, nullptr, settings);
    }
    static auto keywords() {
        using R = mala_settings_t;
        return std::make_tuple(count_keyword("n_burnin", &R::n_burnin_draws, 0),
                               count_keyword("n_samples", &R::n_keep_draws, 1000), seed_keyword{},
                               real_keyword("scale", &R::step_size, 1.0), precond_keyword<R>{&R::precond_mat});
    }
    static auto properties() {
        using R = mala_settings_t;
        return std::make_tuple(x0_property{}, count_property<R>{"n_burnin", &R::n_burnin_draws, n_burnin_doc},
                               count_property<R>{"n_samples", &R::n_keep_draws, n_samples_doc},
                               real_property<R>{"scale", &R::step_size, "Langevin step size."},
                               precond_property(&R::precond_mat), accept_property<R>{&R::n_accept_draws},
                               seed_property{});
    }
    static auto state_entries() {
        using R = mala_settings_t;
        // Same layout as RWMH's five entries, with step_size and precond_mat in the places of
        // par_scale and cov_mat.
        return std::make_tuple(state(&R::n_burnin_draws), state(&R::n_keep_draws), state(&R::step_size),
                               state(&R::precond_mat), state(&R::n_accept_draws));
    }
};

struct hmc_traits {
    using object_t = hmc_t;
    static constexpr const char* name = "HMC";
    static constexpr bool gradient_required = true;
    static constexpr bool has_adapt = false;
    static constexpr size_t n_optional_state_entries = 0;
    static constexpr const char* doc = docs::hmc;
    // Reads a static member of mala_traits, so that struct has to be defined before this one.
    static constexpr const char* sample_doc = mala_traits::sample_doc;

    static hmc_settings_t& record(mcmc::algo_settings_t& settings) { return settings.hmc_settings; }
    template <typename Target>
    static void run(const ColVec_t& start, const Target& target, draws_map_t& draws,
                    mcmc::algo_settings_t& settings) {
        mcmc::hmc(start, mcmc::gradient_log_kernel_t(target), draws, nullptr, settings);
    }
    static auto keywords() {
        using R = hmc_settings_t;
        // n_leap is the one count given an upper limit, max_leap_steps. The same constant is used
        // in state_entries, so a value arriving by keyword and one arriving from a saved state are
        // held to the same bound.
        return std::make_tuple(count_keyword("n_burnin", &R::n_burnin_draws, 0),
                               count_keyword("n_samples", &R::n_keep_draws, 1000), seed_keyword{},
                               count_keyword("n_leap", &R::n_leap_steps, 32, max_leap_steps), real_keyword("scale", &R::step_size, 1.0),
                               precond_keyword<R>{&R::precond_mat});
    }
    static auto properties() {
        using R = hmc_settings_t;
        return std::make_tuple(
            x0_property{}, count_property<R>{"n_burnin", &R::n_burnin_draws, n_burnin_doc},
            count_property<R>{"n_samples", &R::n_keep_draws, n_samples_doc},
            real_property<R>{"scale", &R::step_size, "Leapfrog step size."},
            count_property<R>{"n_leap", &R::n_leap_steps, "Leapfrog steps per trajectory."},
            precond_property(&R::precond_mat), accept_property<R>{&R::n_accept_draws}, seed_property{});
    }
    static auto state_entries() {
        using R = hmc_settings_t;
        // The leapfrog count comes third in this tuple, while its label says entry 5. The label is
        // a fixed string and is not computed from the position, so it needs editing by hand if
        // entries are inserted or moved ahead of it.
        return std::make_tuple(state(&R::n_burnin_draws), state(&R::n_keep_draws),
                               bounded_state(&R::n_leap_steps, "n_leap (state entry 5)", max_leap_steps),
                               state(&R::step_size), state(&R::precond_mat), state(&R::n_accept_draws));
    }
};

struct nuts_traits {
    using object_t = nuts_t;
    static constexpr const char* name = "NUTS";
    static constexpr bool gradient_required = true;
    // Marks the samplers that have an adaptation phase. It goes with the n_adapt entry, which
    // appears in the keywords, properties and state of this struct and of automala_traits, and in
    // none of the other three.
    static constexpr bool has_adapt = true;
    static constexpr size_t n_optional_state_entries = 1;  // max_tree_depth, 10 when absent
    static constexpr const char* doc = docs::nuts;
    static constexpr const char* sample_doc =
        "Run n_burnin + n_samples iterations from x0 (or from the current value) and return the kept draws\n"
        "as a float64 array of shape (n_samples, len(x0)). log_density(x) returns the log density and\n"
        "grad_log_density(x) its gradient (a 1-D array of len(x)); where both are needed, the gradient is\n"
        "called first. Given counts are stored in the object. The last draw becomes the current value.";

    static nuts_settings_t& record(mcmc::algo_settings_t& settings) { return settings.nuts_settings; }
    template <typename Target>
    static void run(const ColVec_t& start, const Target& target, draws_map_t& draws,
                    mcmc::algo_settings_t& settings) {
        // The step size is both input and output of this call: the sampler starts its search from
        // settings and leaves its final step size there, so a second run on the same object
        // continues from the first run's result.
        mcmc::nuts(start, mcmc::gradient_log_kernel_t(target), draws, nullptr, settings);
    }
    static auto keywords() {
        using R = nuts_settings_t;
        // The default depth of 10 is the same value that stands in for a missing max_tree_depth in
        // a saved state, so a change to one calls for a look at the other. t0 is given an integer
        // default through its own helper, although its property below is a real one.
        return std::make_tuple(
            count_keyword("n_burnin", &R::n_burnin_draws, 0), count_keyword("n_samples", &R::n_keep_draws, 1000),
            count_keyword("n_adapt", &R::n_adapt_draws, 0), seed_keyword{},
            real_keyword("target_accept", &R::target_accept_rate, 0.651),
            count_keyword("max_tree_depth", &R::max_tree_depth, 10), real_keyword("gamma", &R::gamma_val, 0.05),
            integer_real_keyword("t0", &R::t0_val, 10), real_keyword("kappa", &R::kappa_val, 0.75),
            real_keyword("scale", &R::step_size, 1.0), precond_keyword<R>{&R::precond_mat});
    }
    static auto properties() {
        using R = nuts_settings_t;
        // accept_property gets an explicit text here, unlike in the other samplers, because the
        // count means iterations that moved and not accepted proposals. For example, an iteration
        // whose tree replaces the position three times adds one, not three.
        return std::make_tuple(
            x0_property{}, count_property<R>{"n_burnin", &R::n_burnin_draws, n_burnin_doc},
            count_property<R>{"n_samples", &R::n_keep_draws, n_samples_doc},
            count_property<R>{"n_adapt", &R::n_adapt_draws, n_adapt_doc},
            real_property<R>{"scale", &R::step_size,
                             "Step size: where the next run's step-size search starts; after a run, the step size "
                             "it ended with."},
            precond_property(&R::precond_mat),
            real_property<R>{"target_accept", &R::target_accept_rate, "Acceptance statistic adaptation aims at."},
            uint_property<R>{"max_tree_depth", &R::max_tree_depth, "Limit on trajectory doublings per iteration."},
            real_property<R>{"gamma", &R::gamma_val, "Dual-averaging constant gamma."},
            real_property<R>{"t0", &R::t0_val, "Dual-averaging constant t0."},
            real_property<R>{"kappa", &R::kappa_val, "Dual-averaging constant kappa."},
            accept_property<R>{&R::n_accept_draws, nuts_n_accept_doc}, seed_property{});
    }
    static auto state_entries() {
        using R = nuts_settings_t;
        // The optional entry has to be the last one: of these eleven, a state that holds only the
        // first ten lacks just max_tree_depth. Putting it or a new entry in the middle would shift
        // the meaning of the values after it in states already saved.
        return std::make_tuple(state(&R::n_burnin_draws), state(&R::n_keep_draws), state(&R::n_adapt_draws),
                               state(&R::target_accept_rate), state(&R::step_size), state(&R::gamma_val),
                               state(&R::t0_val), state(&R::kappa_val), state(&R::precond_mat),
                               state(&R::n_accept_draws), state(&R::max_tree_depth));
    }
};

struct automala_traits {
    using object_t = automala_t;
    static constexpr const char* name = "AutoMALA";
    static constexpr bool gradient_required = true;
    static constexpr bool has_adapt = true;
    static constexpr size_t n_optional_state_entries = 0;
    static constexpr const char* doc = docs::automala;
    // Shares the NUTS literal, whose wording is currently the same as MALA's. There are thus two
    // copies of that text, one for MALA and HMC and one for NUTS and AutoMALA.
    static constexpr const char* sample_doc = nuts_traits::sample_doc;

    static automala_settings_t& record(mcmc::algo_settings_t& settings) { return settings.automala_settings; }
    template <typename Target>
    static void run(const ColVec_t& start, const Target& target, draws_map_t& draws,
                    mcmc::algo_settings_t& settings) {
        mcmc::automala(start, mcmc::gradient_log_kernel_t(target), draws, nullptr, settings);
    }
    static auto keywords() {
        using R = automala_settings_t;
        // Takes n_adapt but none of the tuning keywords of NUTS: there is no target_accept, gamma,
        // t0 or kappa here, so adaptation cannot be steered from Python through these.
        return std::make_tuple(count_keyword("n_burnin", &R::n_burnin_draws, 0),
                               count_keyword("n_samples", &R::n_keep_draws, 1000),
                               count_keyword("n_adapt", &R::n_adapt_draws, 0), seed_keyword{},
                               real_keyword("scale", &R::step_size, 1.0), precond_keyword<R>{&R::precond_mat});
    }
    static auto properties() {
        using R = automala_settings_t;
        return std::make_tuple(
            x0_property{}, count_property<R>{"n_burnin", &R::n_burnin_draws, n_burnin_doc},
            count_property<R>{"n_samples", &R::n_keep_draws, n_samples_doc},
            count_property<R>{"n_adapt", &R::n_adapt_draws, n_adapt_doc},
            real_property<R>{"scale", &R::step_size, "Base step size from which every step-size search starts."},
            precond_property(&R::precond_mat), accept_property<R>{&R::n_accept_draws}, seed_property{});
    }
    static auto state_entries() {
        using R = automala_settings_t;
        // Six entries, as many as HMC has, but the third is n_adapt_draws here and n_leap_steps
        // there. The length of a state therefore does not tell which sampler it came from.
        return std::make_tuple(state(&R::n_burnin_draws), state(&R::n_keep_draws), state(&R::n_adapt_draws),
                               state(&R::step_size), state(&R::precond_mat), state(&R::n_accept_draws));
    }
};

}  // namespace vesko

// The compiled half of the vesko package, imported as vesko._core; vesko re-exports the classes.
PYBIND11_MODULE(_core, module) {
    module.doc() = "vesko - Light-weight MCMC sampling in Python";
    // The classes are made as vesko.X (type name, __module__, signatures), as before the package existed,
    // so that pickles name vesko.X and load across releases.
    module.attr("__module__") = "vesko";
    // pybind11 refuses to register one C++ type twice, so these five calls depend on each traits
    // struct naming a different object_t. They must stay between setting and deleting __module__,
    // since pybind11 reads that attribute from the scope at the moment a class is created.
    vesko::define_sampler_class<vesko::rwmh_traits>(module);
    vesko::define_sampler_class<vesko::mala_traits>(module);
    vesko::define_sampler_class<vesko::hmc_traits>(module);
    vesko::define_sampler_class<vesko::nuts_traits>(module);
    vesko::define_sampler_class<vesko::automala_traits>(module);
    // Without the attribute pybind11 falls back to the module's own __name__, so what is defined
    // from here on is labelled vesko._core. Moving this line up would give the classes after it
    // that name as well, and their pickles would then refer to vesko._core.
    pybind11::delattr(module, "__module__");
    vesko::define_adaptive_nuts_chain(module);  // a function of vesko._core itself
    vesko::define_compiled_functions(module);
    vesko::define_evaluation_batch(module);  // private: vesko.models' batched targets
    vesko::define_fibre_chains(module);      // private: chains of a batched target as fibres on one thread
    vesko::define_benchmark_aids(module);  // private: benchmarks/suite_classes.py
}
