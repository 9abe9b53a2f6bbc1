// One generic Python class over a sampler: constructor, properties, sample and pickling
// are built from a traits record that lists what a class has of its own (keywords,
// properties, state entries, the sampler entry). The classes differ only in that data.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "misc/mcmc_structs.hpp"
#include "binding/compiled_target.hpp"
#include "binding/python_target.hpp"

namespace vesko {

using mcmc::algo_settings_t;
using mcmc::Mat_t;
using mcmc::rand_engine_t;

// What stands behind every Python instance: the settings record and the chain's
// current value. The tag only gives each class its own type.
template <typename Tag>
struct sampler_object {
    algo_settings_t settings;
    std::optional<ColVec_t> current_val;
    // The thread whose sample call is running on this object, and how deep (a callback may
    // call sample on its own object). Read and written with the GIL held.
    unsigned long running_thread = 0;
    size_t run_depth = 0;
};

// The core reads (and NUTS writes) the record while it runs with the GIL released, so
// another thread may neither run nor read nor write the object meanwhile. The running
// thread itself (its callbacks) may, as ever.
template <typename Object>
void refuse_if_running_elsewhere(const Object& sampler, const char* class_name, const char* what) {
    if (sampler.run_depth > 0 && sampler.running_thread != PyThread_get_thread_ident()) {
        throw std::runtime_error(std::string(class_name) + " object is busy: a sample call on it is running in " +
                                 "another thread, so " + what + " is refused until that call returns");
    }
}

// Marks the object as running in this thread for the lifetime of the guard.
template <typename Object>
class running_guard {
public:
    explicit running_guard(Object& sampler) : sampler_(sampler) {
        sampler_.running_thread = PyThread_get_thread_ident();
        ++sampler_.run_depth;
    }
    running_guard(const running_guard&) = delete;
    running_guard& operator=(const running_guard&) = delete;
    ~running_guard() { --sampler_.run_depth; }

private:
    Object& sampler_;
};

// The kept draws as the core writes them: rows of a C-ordered NumPy array.
using draws_map_t = Eigen::Map<mcmc::RowMat_t>;

// Whether a run hands the GIL to other threads between its callbacks. Each hand-off costs
// two GIL transitions per callback, about a tenth of a whole evaluation at n = 2; from
// this many coordinates on the core's work between two callbacks outweighs it.
inline constexpr Eigen::Index gil_release_min_values = 64;

}  // namespace vesko

// An instance made by cls.__new__ without __init__, or whose __setstate__ raised, has no
// constructed sampler object behind it; pybind11 would hand out raw storage for it. Every
// method and property loads self through this caster, which refuses such an instance.
namespace pybind11::detail {
template <typename Tag>
class type_caster<vesko::sampler_object<Tag>> : public type_caster_base<vesko::sampler_object<Tag>> {
public:
    bool load(handle src, bool convert) {
        const type_info* info = get_type_info(typeid(vesko::sampler_object<Tag>));
        if (info != nullptr && src && PyObject_TypeCheck(src.ptr(), info->type)) {
            const value_and_holder v_h = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info, false);
            if (!v_h || !v_h.holder_constructed()) {
                const std::string name = str(type::handle_of(src).attr("__name__"));
                throw type_error(name + " object is not initialised: it was made by " + name +
                                 ".__new__ without __init__, or its __setstate__ failed; build it with " + name +
                                 "(...) or restore it with a valid state");
            }
        }
        return type_caster_base<vesko::sampler_object<Tag>>::load(src, convert);
    }
};
}  // namespace pybind11::detail

namespace vesko {

using callable_arg = std::optional<py::function>;

namespace detail {

inline void require_at_most(const std::string& name, uint64_t value, uint64_t max_value) {
    if (value > max_value) {
        throw std::invalid_argument(name + " must be at most " + std::to_string(max_value) + "; got " +
                                    std::to_string(value));
    }
}

// What each kind of state entry must be, for the error naming a refused one.
template <typename Value>
const char* state_entry_kind() {
    if constexpr (std::is_same_v<Value, Mat_t>) {
        return "a 2-D float64 array or None";
    } else if constexpr (std::is_same_v<Value, ColVec_t>) {
        return "a 1-D float64 array or None";
    } else if constexpr (std::is_same_v<Value, double>) {
        return "a float";
    } else if constexpr (std::is_same_v<Value, std::string>) {
        return "a str";
    } else {
        return "an int from 0 to 18446744073709551615";
    }
}

// item.cast<Value>() with an error naming the entry and what it must be.
template <typename Value>
Value state_item(const py::tuple& state, size_t index) {
    const py::object item = state[index];
    try {
        return item.cast<Value>();
    } catch (const py::cast_error&) {
        throw py::cast_error("Unable to cast state entry " + std::to_string(index) + ": it must be " +
                             state_entry_kind<Value>() + "; got " + Py_TYPE(item.ptr())->tp_name);
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------------
// Constructor keywords. Each stores its value into the class's record (R).

// A count the core narrows (HMC's leapfrog step counter) is refused above what it holds.
template <typename Value, typename Record, typename Field>
struct keyword {
    using value_type = Value;
    using field_type = Field;
    const char* name;
    Field Record::*field;
    Value default_value;
    Value max_value = std::numeric_limits<Value>::max();

    py::arg_v arg() const { return py::arg(name) = default_value; }
    void store(Record& record, Value value) const {
        if constexpr (std::is_integral_v<Value>) {
            detail::require_at_most(name, value, max_value);
        }
        record.*field = static_cast<Field>(value);
    }
};

template <typename Record>
keyword<uint64_t, Record, size_t> count_keyword(const char* name, size_t Record::*field, uint64_t default_value,
                                                uint64_t max_value = std::numeric_limits<uint64_t>::max()) {
    return {name, field, default_value, max_value};
}

template <typename Record>
keyword<double, Record, double> real_keyword(const char* name, double Record::*field, double default_value) {
    return {name, field, default_value};
}

// An integer keyword stored into a floating-point field (NUTS's t0 refuses a float).
template <typename Record>
keyword<uint64_t, Record, double> integer_real_keyword(const char* name, double Record::*field, uint64_t default_value) {
    return {name, field, default_value};
}

struct seed_keyword {
    using value_type = uint64_t;
    py::arg_v arg() const { return py::arg("seed") = uint64_t{42}; }
};

template <typename Record>
struct precond_keyword {
    using value_type = std::optional<Mat_t>;
    Mat_t Record::*field;
    py::arg_v arg() const { return py::arg("precond") = py::none(); }
    void store(Record& record, std::optional<Mat_t> value) const {
        if (value) {
            record.*field = std::move(*value);
        }
    }
};

inline void reseed(algo_settings_t& settings, uint64_t seed) {
    settings.rng_seed_value = seed;
    settings.rand_engine = rand_engine_t(seed);
}

// ---------------------------------------------------------------------------------
// Properties, in the order a class lists them.

// A setter that carries the property's name, so a value of the wrong type is refused with
// "x0(): incompatible function arguments ... (self: RWMH, value: ...)" rather than "()".
template <typename Class, typename Setter>
py::cpp_function named_setter(const Class& cls, const char* name, Setter setter) {
    return py::cpp_function(std::move(setter), py::name(name), py::is_method(cls), py::arg("value"));
}

struct x0_property {
    template <typename Traits, typename Class>
    void define(Class& cls) const {
        using object_t = typename Traits::object_t;
        cls.def_property(
            "x0",
            [](const object_t& self) {
                refuse_if_running_elsewhere(self, Traits::name, "reading x0");
                return self.current_val;
            },
            named_setter(cls, "x0",
                         [](object_t& self, ColVec_t value) {
                             refuse_if_running_elsewhere(self, Traits::name, "setting x0");
                             self.current_val = std::move(value);
                         }),
            "Current value of the chain: where the next sample call starts when it gets no x0 (None until set).");
    }
};

// A property over one field of the class's record; the setter takes Input. Counts are
// written as signed 32-bit ints, and a negative one would widen into an endless run or
// an impossible allocation, so it is refused and the field keeps its value; so is one
// beyond the 32-bit range, with the same message rather than a bare argument mismatch.
template <typename Record, typename Field, typename Input>
struct field_property {
    const char* name;
    Field Record::*field;
    const char* doc;

    template <typename Traits, typename Class>
    void define(Class& cls) const {
        using object_t = typename Traits::object_t;
        const auto field_ptr = field;
        const std::string prop_name = name;
        const std::string reading = "reading " + prop_name;
        const std::string setting = "setting " + prop_name;
        cls.def_property(
            name,
            [field_ptr, reading](object_t& self) {
                refuse_if_running_elsewhere(self, Traits::name, reading.c_str());
                return Traits::record(self.settings).*field_ptr;
            },
            named_setter(cls, name, [field_ptr, prop_name, setting](object_t& self, Input value) {
                refuse_if_running_elsewhere(self, Traits::name, setting.c_str());
                if constexpr (std::is_same_v<Input, int64_t>) {
                    if (value < 0 || value > std::numeric_limits<int32_t>::max()) {
                        throw std::invalid_argument(prop_name + " must be a non-negative integer" +
                                                    (value < 0 ? std::string() : " of at most 2147483647") +
                                                    "; got " + std::to_string(value));
                    }
                }
                Traits::record(self.settings).*field_ptr = static_cast<Field>(std::move(value));
            }),
            doc);
    }
};

template <typename Record>
using count_property = field_property<Record, size_t, int64_t>;
template <typename Record>
using uint_property = field_property<Record, size_t, uint64_t>;
template <typename Record>
using real_property = field_property<Record, double, double>;

template <typename Record>
field_property<Record, Mat_t, Mat_t> precond_property(Mat_t Record::*field) {
    return {"precond", field,
            "Preconditioning matrix (a (0, 0) array until set). Used when it holds n*n entries for an "
            "n-dimensional start, which must then form a symmetric positive definite n x n matrix; any other "
            "size means the identity."};
}

template <typename Record>
struct accept_property {
    size_t Record::*field;
    const char* doc = "Accepted proposals among the kept draws of the last completed sample call (0 before the first).";

    template <typename Traits, typename Class>
    void define(Class& cls) const {
        using object_t = typename Traits::object_t;
        const auto field_ptr = field;
        cls.def_property_readonly(
            "n_accept",
            [field_ptr](object_t& self) {
                refuse_if_running_elsewhere(self, Traits::name, "reading n_accept");
                return Traits::record(self.settings).*field_ptr;
            },
            doc);
    }
};

struct seed_property {
    template <typename Traits, typename Class>
    void define(Class& cls) const {
        using object_t = typename Traits::object_t;
        cls.def_property(
            "seed",
            [](object_t& self) {
                refuse_if_running_elsewhere(self, Traits::name, "reading seed");
                return self.settings.rng_seed_value;
            },
            named_setter(cls, "seed",
                         [](object_t& self, uint64_t value) {
                             refuse_if_running_elsewhere(self, Traits::name, "setting seed");
                             reseed(self.settings, value);
                         }),
            "Seed last applied to the random engine; writing it re-seeds the engine.");
    }
};

// ---------------------------------------------------------------------------------
// Entries of the pickled state tuple after the engine text, the seed and x0.

template <typename Record, typename Field>
struct state_entry {
    Field Record::*field;
    const char* name = nullptr;  // set for a count with a limit below its field's range
    uint64_t max_value = std::numeric_limits<uint64_t>::max();

    py::object get(const Record& record) const { return py::cast(record.*field); }
    void set(Record& record, const py::tuple& state, size_t index) const {
        if constexpr (std::is_same_v<Field, Mat_t>) {
            if (!state[index].is_none()) {
                record.*field = detail::state_item<Mat_t>(state, index);
            }
        } else {
            const Field value = detail::state_item<Field>(state, index);
            if constexpr (std::is_integral_v<Field>) {
                if (name != nullptr) {
                    detail::require_at_most(name, value, max_value);
                }
            }
            record.*field = value;
        }
    }
};

template <typename Record, typename Field>
state_entry<Record, Field> state(Field Record::*field) {
    return {field};
}

template <typename Record>
state_entry<Record, size_t> bounded_state(size_t Record::*field, const char* name, uint64_t max_value) {
    return {field, name, max_value};
}

// HMC's leapfrog steps are counted in the core's 32-bit unsigned type.
constexpr uint64_t max_leap_steps = std::numeric_limits<mcmc::uint_t>::max();

namespace detail {

inline std::string engine_text(const rand_engine_t& engine) {
    std::ostringstream out;
    out << engine;
    return out.str();
}

// The engine's text form is its 312 state words and its position index (0 to 312).
// Anything else is refused rather than read into a half-defined engine.
inline rand_engine_t engine_from_text(const std::string& text) {
    constexpr size_t n_words = rand_engine_t::state_size;
    auto is_u64 = [](const std::string& token) {
        const bool digits = !token.empty() && std::all_of(token.begin(), token.end(),
                                                          [](unsigned char c) { return std::isdigit(c) != 0; });
        return digits && (token.size() < 20 || (token.size() == 20 && token <= "18446744073709551615"));
    };
    std::istringstream tokens(text);
    std::string token;
    size_t n_tokens = 0;
    bool valid = true;
    while (valid && tokens >> token) {
        ++n_tokens;
        valid = is_u64(token) && (n_tokens <= n_words || (token.size() <= 3 && std::stoul(token) <= n_words));
    }
    if (!valid || n_tokens != n_words + 1) {
        throw std::invalid_argument(
            "state entry 0 must be the random engine's text form: 312 unsigned 64-bit state words and a position "
            "index from 0 to 312");
    }
    rand_engine_t engine;
    std::stringstream stream(text, std::ios::in | std::ios::out);
    stream >> engine;
    // The next refill reads only the upper bits of the first word and all of the others;
    // when those are all zero the engine yields zeros forever, and a normal draw from it
    // never ends. Seeding never leaves such a state.
    std::istringstream words(text);
    uint64_t first_word = 0;
    words >> first_word;
    bool degenerate = (first_word >> rand_engine_t::mask_bits) == 0;
    for (size_t i = 1; degenerate && i < n_words; ++i) {
        uint64_t word = 0;
        words >> word;
        degenerate = word == 0;
    }
    if (degenerate) {
        throw std::invalid_argument(
            "state entry 0 must be a random engine state that can draw numbers; got a degenerate one (every state "
            "word zero but the low 31 bits of the first), which yields only zeros");
    }
    return engine;
}

// Python's MemoryError with a message (pybind11 gives std::bad_alloc one of its own).
inline py::error_already_set memory_error(const std::string& message) {
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    return py::error_already_set();
}

// The matrix of kept draws for a run of n_burnin + n_keep iterations on an n_vals-dimensional
// start. Counts whose sum wraps or whose row count Eigen cannot index are refused; a size
// that cannot be allocated is a MemoryError naming the count.
inline py::array_t<double, py::array::c_style> allocate_draws(const char* class_name, size_t n_keep, size_t n_burnin, Eigen::Index n_vals) {
    constexpr size_t max_rows = static_cast<size_t>(std::numeric_limits<Eigen::Index>::max());
    if (n_keep > max_rows) {
        throw std::invalid_argument("n_samples must be at most " + std::to_string(max_rows) + "; got " +
                                    std::to_string(n_keep));
    }
    if (n_burnin > std::numeric_limits<size_t>::max() - n_keep) {
        throw std::invalid_argument("n_burnin + n_samples must be at most 18446744073709551615 iterations; got " +
                                    std::to_string(n_burnin) + " + " + std::to_string(n_keep));
    }
    // C-ordered and owned by NumPy: the core writes each kept draw into its row in place.
    try {
        return py::array_t<double, py::array::c_style>(
            {static_cast<py::ssize_t>(n_keep), static_cast<py::ssize_t>(n_vals)});
    } catch (py::error_already_set& error) {
        // NumPy refuses a byte count beyond its range with ValueError; either way it is memory.
        if (!error.matches(PyExc_MemoryError) && !error.matches(PyExc_ValueError)) {
            throw;
        }
        throw memory_error(std::string(class_name) + ": n_samples = " + std::to_string(n_keep) + " draws of " +
                           std::to_string(n_vals) + " values each cannot be allocated");
    }
}

}  // namespace detail

namespace detail {

// A live instance takes the restored object's contents; one without a sampler object (made
// by __new__, or whose earlier __setstate__ failed) gets it installed as a constructor
// installs its object.
template <typename Object>
void install_state(py::handle self, std::unique_ptr<Object> restored) {
    const py::detail::type_info* info = py::detail::get_type_info(typeid(Object));
    if (!PyObject_TypeCheck(self.ptr(), info->type)) {
        throw py::type_error(std::string("__setstate__ needs a ") + info->type->tp_name + " instance; got " +
                             Py_TYPE(self.ptr())->tp_name);
    }
    auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    py::detail::value_and_holder v_h = instance->get_value_and_holder(info);
    if (v_h.holder_constructed()) {
        Object& live = *static_cast<Object*>(v_h.value_ptr());
        refuse_if_running_elsewhere(live, info->type->tp_name, "__setstate__");
        // A run of this thread may be under way (a callback restoring its own object).
        restored->running_thread = live.running_thread;
        restored->run_depth = live.run_depth;
        live = std::move(*restored);
        return;
    }
    if (v_h.value_ptr() != nullptr) {  // raw storage pybind11 may have handed out; never constructed
        py::detail::call_operator_delete(static_cast<Object*>(v_h.value_ptr()), info->type_size, info->type_align);
    }
    v_h.value_ptr() = restored.release();
    info->init_instance(instance, nullptr);
}

}  // namespace detail

template <typename Object, typename Record, typename Keyword, typename Value>
void store_keyword(Object& sampler, Record& record, const Keyword& keyword, Value value) {
    if constexpr (std::is_same_v<Keyword, seed_keyword>) {
        reseed(sampler.settings, value);
    } else {
        keyword.store(record, std::move(value));
    }
}

// ---------------------------------------------------------------------------------
// The run driver shared by the five classes.

// The start of a run and its draws, allocated before the run.
struct run_start {
    ColVec_t initial_val;
    py::array_t<double, py::array::c_style> draws_array;  // (n_samples, n)
};

// Checks the start and the counts and stores the given counts.
template <typename Traits>
run_start begin_run(typename Traits::object_t& sampler, std::optional<ColVec_t> x0, std::optional<size_t> n_samples,
                    std::optional<size_t> n_burnin, std::optional<size_t> n_adapt) {
    refuse_if_running_elsewhere(sampler, Traits::name, "another sample call");
    if (!x0 && !sampler.current_val) {
        throw std::invalid_argument("No starting point supplied.");
    }
    const ColVec_t initial_val = x0 ? std::move(*x0) : *sampler.current_val;
    if (initial_val.size() == 0) {
        throw std::invalid_argument("x0 must hold at least one value; got an empty array");
    }

    auto& record = Traits::record(sampler.settings);
    // Counts that cannot be run are refused before anything is stored; the draws are
    // allocated here, so a size that cannot be had fails before the run starts.
    auto draws_array = detail::allocate_draws(Traits::name, n_samples.value_or(record.n_keep_draws),
                                         n_burnin.value_or(record.n_burnin_draws), initial_val.size());
    if (n_samples) {
        record.n_keep_draws = *n_samples;
    }
    if (n_burnin) {
        record.n_burnin_draws = *n_burnin;
    }
    if constexpr (Traits::has_adapt) {
        if (n_adapt) {
            record.n_adapt_draws = *n_adapt;
        }
    }
    if (record.n_keep_draws == 0) {
        throw std::invalid_argument("Number of samples n_samples needs to be larger equal 1.");
    }
    return {initial_val, std::move(draws_array)};
}

template <typename Traits>
draws_map_t draws_map(typename Traits::object_t& sampler, py::array_t<double, py::array::c_style>& draws_array,
                      Eigen::Index n_vals) {
    return draws_map_t(draws_array.mutable_data(), static_cast<Eigen::Index>(Traits::record(sampler.settings).n_keep_draws),
                       n_vals);
}

template <typename Traits>
py::error_already_set run_memory_error(const ColVec_t& initial_val) {
    return detail::memory_error(std::string("not enough memory to run ") + Traits::name + " on a start of " +
                                std::to_string(initial_val.size()) + " values");
}

template <typename Traits>
py::array run_sample(typename Traits::object_t& sampler, const callable_arg& log_density,
                     const callable_arg& grad_log_density, std::optional<ColVec_t> x0, std::optional<size_t> n_samples,
                     std::optional<size_t> n_burnin, std::optional<size_t> n_adapt) {
    auto [initial_val, draws_array] = begin_run<Traits>(sampler, std::move(x0), n_samples, n_burnin, n_adapt);
    draws_map_t draws = draws_map<Traits>(sampler, draws_array, initial_val.size());
    try {
        const running_guard<typename Traits::object_t> running(sampler);
        point_buffer points;  // released after the GIL is back
        gil_handoff gil;      // reacquired when this block ends, whatever way it ends
        const python_target target(log_density ? log_density->ptr() : Py_None,
                                   grad_log_density ? grad_log_density->ptr() : Py_None, &gil, &points);
        if (initial_val.size() >= gil_release_min_values) {
            gil.release();
        }
        Traits::run(initial_val, target, draws, sampler.settings);
    } catch (const std::bad_alloc&) {
        throw run_memory_error<Traits>(initial_val);
    }

    sampler.current_val = draws.row(draws.rows() - 1).transpose();
    return std::move(draws_array);
}

// run_sample for vesko.sample's chains: the same run, but an exception raised by a callable
// (a stop request, Ctrl-C, a failing target) ends it with the draws made so far instead of
// losing them. Returns (draws made, exception or None). Unmade rows are NaN beforehand, and a
// kept row is never NaN (the chain's states are finite), so the rows made are those before
// the first NaN.
template <typename Traits>
py::tuple run_sample_keeping_draws(typename Traits::object_t& sampler, const callable_arg& log_density,
                                   const callable_arg& grad_log_density, ColVec_t x0, size_t n_samples) {
    auto [initial_val, draws_array] = begin_run<Traits>(sampler, std::move(x0), n_samples, size_t(0), std::nullopt);
    const Eigen::Index n_vals = initial_val.size();
    draws_map_t draws = draws_map<Traits>(sampler, draws_array, n_vals);
    draws.setConstant(std::numeric_limits<double>::quiet_NaN());
    py::object error = py::none();
    try {
        const running_guard<typename Traits::object_t> running(sampler);
        point_buffer points;
        gil_handoff gil;
        const python_target target(log_density ? log_density->ptr() : Py_None,
                                   grad_log_density ? grad_log_density->ptr() : Py_None, &gil, &points);
        if (initial_val.size() >= gil_release_min_values) {
            gil.release();
        }
        Traits::run(initial_val, target, draws, sampler.settings);
    } catch (py::error_already_set& raised) {
        error = raised.value();
    } catch (const std::bad_alloc&) {
        throw run_memory_error<Traits>(initial_val);
    } catch (const std::exception& raised) {
        error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(raised.what());
    }
    Eigen::Index made = 0;
    while (made < draws.rows() && !draws.row(made).hasNaN()) {
        ++made;
    }
    if (made == draws.rows()) {
        sampler.current_val = draws.row(made - 1).transpose();
    }
    py::object kept = draws_array[py::slice(0, static_cast<py::ssize_t>(made), 1)];
    return py::make_tuple(py::array_t<double, py::array::c_style>::ensure(kept), error);
}

// The name a constructor keyword has in Python, and whether its field, though a float,
// takes an int in the constructor (then the repr writes it as an int).
template <typename Keyword>
std::pair<std::string, bool> keyword_repr_info(const Keyword& keyword) {
    if constexpr (std::is_same_v<Keyword, seed_keyword>) {
        return {"seed", false};
    } else if constexpr (std::is_same_v<typename Keyword::value_type, std::optional<Mat_t>>) {
        return {"precond", false};
    } else {
        return {keyword.name, std::is_integral_v<typename Keyword::value_type> &&
                                  std::is_floating_point_v<typename Keyword::field_type>};
    }
}

// A compiled target runs with the GIL released throughout; the running guard keeps other
// threads off the object meanwhile. In the main thread the run polls for signals (Ctrl-C).
template <typename Traits>
py::array run_sample_compiled(typename Traits::object_t& sampler, const compiled_log_density& log_density,
                              const py::object& grad_log_density, std::optional<ColVec_t> x0,
                              std::optional<size_t> n_samples, std::optional<size_t> n_burnin,
                              std::optional<size_t> n_adapt) {
    if (!grad_log_density.is_none()) {
        throw py::type_error(
            "grad_log_density must be left out or None when log_density is a compiled target, which gives the "
            "gradient itself; got " +
            detail::type_name(grad_log_density.ptr()));
    }
    auto [initial_val, draws_array] = begin_run<Traits>(sampler, std::move(x0), n_samples, n_burnin, n_adapt);
    draws_map_t draws = draws_map<Traits>(sampler, draws_array, initial_val.size());
    std::optional<interrupt_poll> poll;
    if (handles_signals()) {
        poll.emplace();
    }
    try {
        const running_guard<typename Traits::object_t> running(sampler);
        gil_handoff gil;  // reacquired when this block ends, whatever way it ends
        const compiled_target target(log_density.function, poll ? &*poll : nullptr);
        gil.release();
        Traits::run(initial_val, target, draws, sampler.settings);
    } catch (const std::bad_alloc&) {
        throw run_memory_error<Traits>(initial_val);
    }

    sampler.current_val = draws.row(draws.rows() - 1).transpose();
    return std::move(draws_array);
}

inline constexpr const char* compiled_sample_doc =
    "The same run with a compiled log density: a scipy.LowLevelCallable, a numba cfunc or a ctypes function\n"
    "pointer of signature double (const double *x, double *grad, intptr_t n, void *user_data), which returns\n"
    "the log density at x[0..n) and writes its gradient to grad when grad is not NULL. grad_log_density is\n"
    "left out (or None). One call counts as one call of each Python callable it replaces, so the draws are\n"
    "those of the equivalent Python callables. The run holds no GIL; Ctrl-C stops it.";

template <typename Traits>
void define_sampler_class(py::module_& module) {
    using object_t = typename Traits::object_t;
    using record_t = std::decay_t<decltype(Traits::record(std::declval<algo_settings_t&>()))>;

    py::class_<object_t> cls(module, Traits::name, Traits::doc);

    // Constructor: x0 first, then the class's keywords in their order.
    std::apply(
        [&](const auto&... keywords) {
            cls.def(py::init([keywords...](std::optional<ColVec_t> x0,
                                           typename std::decay_t<decltype(keywords)>::value_type... values) {
                        auto sampler = std::make_unique<object_t>();
                        sampler->current_val = std::move(x0);
                        auto& record = Traits::record(sampler->settings);
                        record.omp_n_threads = 1;
                        (store_keyword(*sampler, record, keywords, std::move(values)), ...);
                        return sampler;
                    }),
                    py::arg("x0") = py::none(), keywords.arg()...);
        },
        Traits::keywords());

    std::apply([&](const auto&... properties) { (properties.template define<Traits>(cls), ...); },
               Traits::properties());

    // repr: the class and the keywords that rebuild its settings, on one line.
    std::vector<std::pair<std::string, bool>> repr_keywords{{"x0", false}};
    std::apply([&](const auto&... keywords) { (repr_keywords.push_back(keyword_repr_info(keywords)), ...); },
               Traits::keywords());
    cls.def("__repr__", [repr_keywords](py::handle self) {
        std::string text = std::string(Traits::name) + "(";
        for (const auto& [name, int_for_real] : repr_keywords) {
            py::object value = self.attr(name.c_str());
            if (name == "precond" && value.attr("size").cast<size_t>() == 0) {
                value = py::none();
            } else if (int_for_real && value.attr("is_integer")().cast<bool>()) {
                value = py::int_(value);
            }
            if (name != "x0") {
                text += ", ";
            }
            // Arrays print over several lines; one space between tokens keeps the repr on one.
            const std::string value_text = py::repr(value);
            std::istringstream tokens(value_text);
            std::string token, joined;
            while (tokens >> token) {
                joined += (joined.empty() ? "" : " ") + token;
            }
            text += name + "=" + joined;
        }
        return text + ")";
    });

    // sample: the gradient is required by the gradient-based classes; RWMH ignores it.
    auto grad_arg = [] {
        if constexpr (Traits::gradient_required) {
            return py::arg("grad_log_density");
        } else {
            return py::arg("grad_log_density") = py::none();
        }
    }();
    // A compiled log density binds first: ctypes and numba function objects are callable too.
    if constexpr (Traits::has_adapt) {
        cls.def(
            "sample",
            [](object_t& self, const compiled_log_density& log_density, const py::object& grad_log_density,
               std::optional<ColVec_t> x0, std::optional<size_t> n_samples, std::optional<size_t> n_burnin,
               std::optional<size_t> n_adapt) {
                return run_sample_compiled<Traits>(self, log_density, grad_log_density, std::move(x0), n_samples,
                                                   n_burnin, n_adapt);
            },
            py::arg("log_density"), py::arg("grad_log_density") = py::none(), py::arg("x0") = py::none(),
            py::arg("n_samples") = py::none(), py::arg("n_burnin") = py::none(), py::arg("n_adapt") = py::none(),
            compiled_sample_doc);
    } else {
        cls.def(
            "sample",
            [](object_t& self, const compiled_log_density& log_density, const py::object& grad_log_density,
               std::optional<ColVec_t> x0, std::optional<size_t> n_samples, std::optional<size_t> n_burnin) {
                return run_sample_compiled<Traits>(self, log_density, grad_log_density, std::move(x0), n_samples,
                                                   n_burnin, std::nullopt);
            },
            py::arg("log_density"), py::arg("grad_log_density") = py::none(), py::arg("x0") = py::none(),
            py::arg("n_samples") = py::none(), py::arg("n_burnin") = py::none(), compiled_sample_doc);
    }
    if constexpr (Traits::has_adapt) {
        cls.def(
            "sample",
            [](object_t& self, const callable_arg& log_density, const callable_arg& grad_log_density,
               std::optional<ColVec_t> x0, std::optional<size_t> n_samples, std::optional<size_t> n_burnin,
               std::optional<size_t> n_adapt) {
                return run_sample<Traits>(self, log_density, grad_log_density, std::move(x0), n_samples, n_burnin,
                                          n_adapt);
            },
            py::arg("log_density"), grad_arg, py::arg("x0") = py::none(), py::arg("n_samples") = py::none(),
            py::arg("n_burnin") = py::none(), py::arg("n_adapt") = py::none(), Traits::sample_doc);
    } else {
        cls.def(
            "sample",
            [](object_t& self, const callable_arg& log_density, const callable_arg& grad_log_density,
               std::optional<ColVec_t> x0, std::optional<size_t> n_samples, std::optional<size_t> n_burnin) {
                return run_sample<Traits>(self, log_density, grad_log_density, std::move(x0), n_samples, n_burnin,
                                          std::nullopt);
            },
            py::arg("log_density"), grad_arg, py::arg("x0") = py::none(), py::arg("n_samples") = py::none(),
            py::arg("n_burnin") = py::none(), Traits::sample_doc);
    }

    // One function of the module for the five classes (an overload per class): vesko.sample's
    // chains of a configured object.
    module.def(
        "_class_chain",
        [](object_t& self, const callable_arg& log_density, const callable_arg& grad_log_density, ColVec_t x0,
           size_t n_samples) {
            return run_sample_keeping_draws<Traits>(self, log_density, grad_log_density, std::move(x0), n_samples);
        },
        py::arg("sampler"), py::arg("log_density"), py::arg("grad_log_density"), py::arg("x0"), py::arg("n_samples"),
        "sampler.sample(log_density, grad_log_density, x0=x0, n_samples=n_samples, n_burnin=0), except that an\n"
        "exception raised by a callable ends the run with the draws made so far: returns those draws and the\n"
        "exception (None after a complete run).");

    // Pickling: engine text, seed, x0, then the class's own entries in order.
    auto state_of = [](object_t& self) {
        refuse_if_running_elsewhere(self, Traits::name, "pickling");
        auto& record = Traits::record(self.settings);
        return std::apply(
            [&](const auto&... entries) {
                return py::make_tuple(detail::engine_text(self.settings.rand_engine), self.settings.rng_seed_value,
                                      self.current_val, entries.get(record)...);
            },
            Traits::state_entries());
    };
    auto restored_from = [](const py::tuple& state) {
        constexpr size_t n_entries = 3 + std::tuple_size_v<decltype(Traits::state_entries())>;
        constexpr size_t n_required = n_entries - Traits::n_optional_state_entries;
        const size_t n_given = state.size();
        if (n_given < n_required || n_given > n_entries) {
            std::ostringstream msg;
            msg << Traits::name << " state must be a tuple of " << n_required;
            if (n_required != n_entries) {
                msg << " or " << n_entries;
            }
            msg << " entries; got " << n_given;
            if (n_given < n_required) {
                throw py::index_error(msg.str());
            }
            throw std::invalid_argument(msg.str());
        }
        // Built aside and handed to the instance only when every entry was read.
        auto sampler = std::make_unique<object_t>();
        sampler->settings.rand_engine = detail::engine_from_text(detail::state_item<std::string>(state, 0));
        sampler->settings.rng_seed_value = detail::state_item<size_t>(state, 1);
        if (!state[2].is_none()) {
            sampler->current_val = detail::state_item<ColVec_t>(state, 2);
        }
        auto& record = Traits::record(sampler->settings);
        record.omp_n_threads = 1;
        size_t index = 3;
        auto set_next = [&](const auto& entry) {
            if (index < n_given) {
                entry.set(record, state, index);
            }
            ++index;
        };
        std::apply([&](const auto&... entries) { (set_next(entries), ...); }, Traits::state_entries());
        return sampler;
    };
    cls.def("__getstate__", state_of);
    // pybind11 treats any function named __setstate__ as a constructor, which it skips on a
    // live instance; under another name it is a plain method that install_state completes.
    cls.attr("__setstate__") = py::cpp_function(
        [restored_from](py::handle self, const py::tuple& state) {
            detail::install_state<object_t>(self, restored_from(state));
        },
        py::name("_restore_state"), py::is_method(cls), py::arg("state"),
        "Restore the state tuple of __getstate__: every entry is checked before any is installed.");
}

}  // namespace vesko
