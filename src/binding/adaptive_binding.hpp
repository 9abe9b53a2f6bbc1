// adaptive_nuts_chain: one chain of the adaptive NUTS sampler for a Python target that
// returns (log density, gradient) from one call. Arguments are checked here, before the core
// sees them; an exception raised while the chain runs (by the target or the callback) ends
// the run, and the partial result comes back with it under "error".
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "mcmc/adaptive/adaptive_nuts.hpp"
#include "binding/compiled_target.hpp"
#include "binding/python_target.hpp"

namespace vesko {

namespace adaptive {

// The target as the core sees it: target(x) -> (log_density, gradient), called with the GIL.
// The point goes out in the run's point_buffer: one array reused while the callable keeps
// nothing of it, a fresh one otherwise.
class python_pair_target {
public:
    // Borrows target without taking a reference of its own, so the caller must keep the callable
    // alive as long as this object. run_adaptive_job_here does so by passing the pointer that its
    // job's target member holds.
    explicit python_pair_target(PyObject* target) : target_(target) {}

    fp_t operator()(const ColVec_t& point, ColVec_t& grad_out) {
        // args[0] is a spare slot. PY_VECTORCALL_ARGUMENTS_OFFSET allows the callee to overwrite
        // args[-1] for a while, which lets a bound method put self in front of the point without
        // building a new argument array. The flag is therefore only valid because the call is
        // given args + 1.
        PyObject* args[2] = {nullptr, points_.hold(point)};
        PyObject* raw = PyObject_Vectorcall(target_, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        // The reference that hold handed over is given back before raw is looked at, so a raising
        // target does not leak the point.
        Py_DECREF(args[1]);
        if (raw == nullptr) {
            throw py::error_already_set();
        }
        // result owns the returned pair. The two pointers taken from it below are borrowed, so it
        // has to live until both have been read.
        py::object result = py::reinterpret_steal<py::object>(raw);
        PyObject* pair = result.ptr();
        PyObject* log_density = nullptr;
        PyObject* gradient = nullptr;
        // Subclasses of tuple, such as a namedtuple with two fields, pass here as well. The length
        // is checked before an item is taken, because the GET_ITEM macros do no bounds check of
        // their own.
        if (PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2) {
            log_density = PyTuple_GET_ITEM(pair, 0);
            gradient = PyTuple_GET_ITEM(pair, 1);
        } else if (PyList_Check(pair) && PyList_GET_SIZE(pair) == 2) {
            log_density = PyList_GET_ITEM(pair, 0);
            gradient = PyList_GET_ITEM(pair, 1);
        } else {
            throw py::type_error("target must return a pair (log_density, gradient); got " + detail::type_name(pair));
        }
        // The density is read before the gradient, so when both are malformed the error names the
        // density. An exception from either leaves through the core's run and is turned into the
        // "error" entry by caught_error.
        const fp_t value = read_log_density(log_density);
        read_gradient(gradient, point.size(), grad_out);
        return value;
    }

private:
    static fp_t read_log_density(PyObject* value) {
        // The usual case, a plain Python float, is read without a conversion call. Infinities and
        // NaN pass through this function unchanged; it checks the type, not the value.
        if (PyFloat_CheckExact(value)) {
            return PyFloat_AS_DOUBLE(value);
        }
        const double converted = PyFloat_AsDouble(value);
        // PyFloat_AsDouble reports failure with -1.0, which is also a possible log density. Only
        // together with a pending Python error does it mean failure, so a target that really
        // returns -1 is accepted. The pending error is cleared because the type error thrown next
        // replaces it.
        if (converted == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            throw py::type_error("the log density must return a float; got " + detail::type_name(value));
        }
        return converted;
    }

    // Exactly n entries into grad_out (which holds n): another length is refused.
    static void read_gradient(PyObject* value, Eigen::Index n_vals, ColVec_t& grad_out) {
        // A true return means grad_out has been filled and nothing is left to do. Anything this
        // fast path does not take goes through the NumPy conversion below.
        if (detail::read_float64_vector(value, n_vals, grad_out)) {
            return;
        }
        py::handle handle(value);
        // An array that is already float64 is used as it is, with one more reference. Other values
        // (a list, an integer or float32 array) are converted into a new array. ensure yields a
        // null array when that fails instead of throwing, hence the test that follows.
        py::array array = py::array_t<double>::check_(handle)
                              ? py::reinterpret_borrow<py::array>(handle)
                              : py::array_t<double, py::array::forcecast>::ensure(handle);
        if (!array) {
            PyErr_Clear();
            throw py::type_error("target's gradient must be a 1-D float64 array; got " + detail::type_name(value));
        }
        // ndim is tested first because shape(0) does not exist for a 0-D array. With three
        // coordinates, a (3, 1) array is refused as "2-D array" and a four-entry one as "length
        // 4". The check must come before the copy, which reads n_vals entries whatever the array
        // holds.
        if (array.ndim() != 1 || array.shape(0) != n_vals) {
            std::ostringstream msg;
            msg << "target's gradient must be a 1-D array of length " << n_vals << " (one entry per coordinate); got ";
            if (array.ndim() == 1) {
                msg << "length " << array.shape(0);
            } else {
                msg << array.ndim() << "-D array";
            }
            throw std::invalid_argument(msg.str());
        }
        // The stride is in bytes and need not be 8: a column of a C-ordered matrix has a larger
        // one, and a reversed view a negative one. That is why the data goes out as a char pointer
        // with its stride.
        detail::copy_strided(reinterpret_cast<const char*>(array.data()), array.strides(0), n_vals, grad_out);
    }

    PyObject* target_;
    point_buffer points_;
};

// Counts above this are refused: a run would not fit in memory anyway.
inline constexpr int64_t max_count = int64_t(1) << 40;

// Reads an integer argument in [minimum, 2**40] through Python's __index__ protocol, so NumPy
// integers are accepted and floats such as 100.0 are not. bool has to be refused by name because
// it is a subclass of int and would otherwise read as 0 or 1.
inline size_t read_count(const py::handle& value, const char* name, int64_t minimum) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        throw py::type_error(std::string(name) + " must be an int; got " + detail::type_name(value.ptr()));
    }
    py::int_ as_int = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    // A number too large for long long sets overflow and comes back as -1, so the flag is tested
    // as well as the range. The message prints the caller's original value rather than that -1.
    if (overflow != 0 || number < minimum || number > max_count) {
        std::ostringstream msg;
        msg << name << " must be an int in [" << minimum << ", 2**40]; got " << py::str(value).cast<std::string>();
        throw py::value_error(msg.str());
    }
    // The callers here pass a minimum of 0 or 1, so number is never negative when it becomes a
    // size_t.
    return static_cast<size_t>(number);
}

// A 1-D float64 copy of value, of length n_vals when n_vals >= 0.
inline ColVec_t read_vector(const py::handle& value, const char* name, Eigen::Index n_vals) {
    // Lists, integer arrays and other convertible values are accepted. forcecast lets NumPy
    // convert where it would otherwise refuse an unsafe cast, for example from complex or from a
    // wider float.
    auto array = py::array_t<double, py::array::forcecast>::ensure(value);
    if (!array) {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be a 1-D array of floats; got " +
                             detail::type_name(value.ptr()));
    }
    // A negative n_vals turns the length check off. x0 is read that way, since its length is what
    // defines the number of coordinates, and so are the parts of a state or a metric whose size is
    // not known beforehand.
    if (array.ndim() != 1 || (n_vals >= 0 && array.shape(0) != n_vals)) {
        std::ostringstream msg;
        msg << name << " must be a 1-D array";
        if (n_vals >= 0) {
            msg << " of length " << n_vals << " (one entry per coordinate of x0)";
        }
        msg << "; got shape (";
        for (py::ssize_t d = 0; d < array.ndim(); ++d) {
            msg << (d ? ", " : "") << array.shape(d);
        }
        // Follows Python's way of writing a shape: "(3,)" for one dimension, "(2, 3)" for two and
        // "()" for a scalar.
        msg << (array.ndim() == 1 ? ",)" : ")");
        throw py::value_error(msg.str());
    }
    // Copied byte-wise: an array unpickled from a buffer (as Dask workers get x0) may sit at an
    // address that is not a multiple of 8, where reading a double in place is undefined.
    ColVec_t out(array.shape(0));
    const auto* data = reinterpret_cast<const char*>(array.data());
    for (Eigen::Index i = 0; i < out.size(); ++i) {
        std::memcpy(&out(i), data + i * array.strides(0), sizeof(double));
    }
    return out;
}

// Turns an iterable of ints into 32-bit seed words, keeping their order, which matters to
// std::seed_seq. A str is iterable too, so it is refused up front with a message about the
// argument itself rather than about its first character.
inline std::vector<uint32_t> read_seed_words(const py::handle& value) {
    if (!py::isinstance<py::iterable>(value) || py::isinstance<py::str>(value)) {
        throw py::type_error("seed_words must be a sequence of ints in [0, 2**32); got " +
                             detail::type_name(value.ptr()));
    }
    std::vector<uint32_t> words;
    for (py::handle item : py::reinterpret_borrow<py::iterable>(value)) {
        if (PyBool_Check(item.ptr()) || !PyIndex_Check(item.ptr())) {
            throw py::type_error("seed_words must hold ints in [0, 2**32); got an item of type " +
                                 detail::type_name(item.ptr()));
        }
        py::int_ as_int = py::reinterpret_steal<py::int_>(PyNumber_Index(item.ptr()));
        int overflow = 0;
        const long long word = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        // The upper end is inclusive here: 4294967295 is taken and 4294967296 refused. Without
        // this check the cast below would drop the high bits, and different seeds could give the
        // same chain.
        if (overflow != 0 || word < 0 || word > 0xFFFFFFFFLL) {
            throw py::value_error("seed_words must hold ints in [0, 2**32); got " +
                                  py::str(item).cast<std::string>());
        }
        words.push_back(static_cast<uint32_t>(word));
    }
    // An empty std::seed_seq is legal and yields one fixed sequence, so chains seeded with nothing
    // would all be identical. It is refused instead.
    if (words.empty()) {
        throw py::value_error("seed_words must hold at least one int; got an empty sequence");
    }
    return words;
}

// Copies a statistics column into a new NumPy array whose element type may differ in name but not
// in size from the C++ one. The flag columns are asked for as bool and so must be stored as a
// one-byte type; std::vector<bool> packs bits and has no array to copy from.
template <typename T, typename Source>
py::array_t<T> column_array(const std::vector<Source>& column) {
    py::array_t<T> out(static_cast<py::ssize_t>(column.size()));
    static_assert(sizeof(T) == sizeof(Source), "columns are copied bytewise");
    // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!column.empty()) {
        std::memcpy(out.mutable_data(), column.data(), column.size() * sizeof(T));
    }
    return out;
}

// Both the final result and the chunks given to a writer are built with this function, so the two
// carry the same keys and element types. A new statistic needs its line here to reach Python.
inline py::dict stats_dict(const mcmc::draw_stats_t& stats) {
    py::dict out;
    out["lp"] = column_array<double>(stats.lp);
    out["step_size"] = column_array<double>(stats.step_size);
    out["tree_depth"] = column_array<int64_t>(stats.tree_depth);
    out["n_steps"] = column_array<int64_t>(stats.n_steps);
    out["accept_stat"] = column_array<double>(stats.accept_stat);
    out["energy"] = column_array<double>(stats.energy);
    out["diverging"] = column_array<bool>(stats.diverging);
    out["reached_max_treedepth"] = column_array<bool>(stats.reached_max_treedepth);
    return out;
}

// The first n_rows rows of a row-major matrix as a C-contiguous (n_rows, n) array.
inline py::array_t<double> rows_array(const mcmc::RowMajorMat_t& rows, size_t n_rows, Eigen::Index n_vals) {
    // Works because the matrix is row-major: its first n_rows rows are one contiguous block at the
    // start. A matrix with room for 100 rows of 5 values, 37 of them filled, gives a (37, 5) array
    // from the first 185 doubles, and the unused rows are left out.
    py::array_t<double> out({static_cast<py::ssize_t>(n_rows), static_cast<py::ssize_t>(n_vals)});
    if (n_rows > 0) {
        std::memcpy(out.mutable_data(), rows.data(), n_rows * static_cast<size_t>(n_vals) * sizeof(double));
    }
    return out;
}

// A chain state as Python holds it: {"reals": float64 array, "words": uint64 array}.
inline py::dict state_dict(const mcmc::chain_state_t& state) {
    py::dict out;
    out["reals"] = column_array<double>(state.reals);
    out["words"] = column_array<uint64_t>(state.words);
    return out;
}

// The inverse of state_dict. Only the form is checked here: a dict with both keys, each a 1-D
// array. Whether the lengths and contents fit the run is not examined at this point.
inline mcmc::chain_state_t read_state(const py::handle& value) {
    if (!py::isinstance<py::dict>(value)) {
        throw py::type_error("resume_state must be a dict with \"reals\" and \"words\" arrays; got " +
                             detail::type_name(value.ptr()));
    }
    const py::dict state = py::reinterpret_borrow<py::dict>(value);
    if (!state.contains("reals") || !state.contains("words")) {
        throw py::value_error("resume_state must hold \"reals\" and \"words\"");
    }
    mcmc::chain_state_t out;
    const ColVec_t reals = read_vector(state["reals"], "resume_state[\"reals\"]", -1);
    out.reals.assign(reals.data(), reals.data() + reals.size());
    // The words are read as uint64 directly rather than through read_vector, because a double
    // holds integers exactly only up to 2**53 and larger words would be rounded, breaking the
    // exact continuation.
    auto words = py::array_t<uint64_t, py::array::forcecast>::ensure(state["words"]);
    if (!words || words.ndim() != 1) {
        PyErr_Clear();
        throw py::type_error("resume_state[\"words\"] must be a 1-D array of unsigned 64-bit ints");
    }
    for (py::ssize_t i = 0; i < words.shape(0); ++i) {
        out.words.push_back(words.at(i));
    }
    return out;
}

// Keeps the draws and statistics since the last flush, then hands them with the chain's state
// to the writer (a Python callable) and starts over: memory stays that of one flush.
class buffered_sink_t {
public:
    // The matrices get their full size at once, so their row count is a capacity and not a fill
    // level. The number of rows in use is the size of the matching statistics, which start empty.
    buffered_sink_t(Eigen::Index n_vals, size_t capacity, size_t warmup_capacity)
        : draws_(static_cast<Eigen::Index>(capacity), n_vals),
          warmup_draws_(static_cast<Eigen::Index>(warmup_capacity), n_vals) {
        stats_.reserve(capacity);
        warmup_stats_.reserve(warmup_capacity);
    }

    void warmup(const ColVec_t& draw, const mcmc::transition_info_t& info) {
        add(warmup_draws_, warmup_stats_, draw, info);
    }

    void draw(const ColVec_t& draw, const mcmc::transition_info_t& info) { add(draws_, stats_, draw, info); }

    // Called with the GIL.
    void flush(const py::object& writer, const mcmc::run_progress_t& progress, const mcmc::adaptive_nuts_result_t& result,
               mcmc::chain_state_t& state_scratch) {
        (*progress.save_state)(state_scratch);
        const Eigen::Index n_vals = draws_.cols();
        // The chain's state has just been written to state_scratch, so the rows, the counts and
        // the state in this chunk all belong to the same iteration. A writer can then store them
        // together as a point to resume from.
        py::dict chunk;
        chunk["iteration"] = progress.iteration;
        chunk["tune_done"] = result.n_tune_done;
        chunk["draws_done"] = result.n_draws_done;
        chunk["draws"] = rows_array(draws_, stats_.size(), n_vals);
        chunk["stats"] = stats_dict(stats_);
        chunk["warmup_draws"] = rows_array(warmup_draws_, warmup_stats_.size(), n_vals);
        chunk["warmup_stats"] = stats_dict(warmup_stats_);
        chunk["step_size"] = progress.step_size;
        chunk["n_grad_evals"] = result.n_grad_evals;
        chunk["state"] = state_dict(state_scratch);
        // The chunk holds copies, so the buffers can be emptied before the writer runs. Clearing
        // the statistics is what resets the fill level; the matrices keep their memory and are
        // overwritten from row 0. If the writer throws, these rows are no longer in the buffer,
        // and the exception ends the run.
        stats_.clear();
        warmup_stats_.clear();
        writer(chunk);
    }

private:
    static void add(mcmc::RowMajorMat_t& rows, mcmc::draw_stats_t& stats, const ColVec_t& draw,
                    const mcmc::transition_info_t& info) {
        // The next free row is the number of statistics recorded so far. The draw must therefore
        // be written before stats.push, which moves that number on; the two must never get out of
        // step.
        const Eigen::Index row = static_cast<Eigen::Index>(stats.size());
        if (row == rows.rows()) {  // not with the flushes scheduled here: a safeguard, growing by doubling
            // conservativeResize keeps the rows already filled. The + 1 makes growth work from an
            // empty matrix: 0 rows become 1, and 100 become 201.
            rows.conservativeResize(2 * rows.rows() + 1, Eigen::NoChange);
        }
        rows.row(row) = draw.transpose();
        stats.push(info);
    }

    mcmc::RowMajorMat_t draws_, warmup_draws_;
    mcmc::draw_stats_t stats_, warmup_stats_;
};

// A metric to start from: ("diag", inv_diag), ("dense", inv_dense) or ("low_rank", scale,
// vectors, values), of the run's kind and of size n_vals.
inline mcmc::euclidean_metric_t read_initial_metric(const py::object& value, mcmc::metric_kind_t kind,
                                                    Eigen::Index n_vals) {
    // The order of the tests matters: the length is only asked of a tuple, and the first item only
    // taken once there are at least two.
    if (!py::isinstance<py::tuple>(value) || py::len(value) < 2 || !py::isinstance<py::str>(value[py::int_(0)])) {
        throw py::type_error("initial_metric must be None or a tuple (kind, arrays...); got " +
                             detail::type_name(value.ptr()));
    }
    const py::tuple parts = py::reinterpret_borrow<py::tuple>(value);
    const std::string name = parts[0].cast<std::string>();
    mcmc::metric_kind_t given;
    // The core reports an unknown name with std::invalid_argument. It is caught and thrown again
    // as a value error so that the message says which argument was wrong.
    try {
        given = mcmc::metric_kind_from_name(name);
    } catch (const std::invalid_argument& error) {
        throw py::value_error(std::string("initial_metric: ") + error.what());
    }
    // A "unit" metric has nothing to start from and is refused even for a unit run. For a run with
    // metric "auto" the kind is low_rank by now, so the tuple must say "low_rank".
    if (given != kind || given == mcmc::metric_kind_t::unit) {
        throw py::value_error("initial_metric must be of the run's metric kind; got \"" + name + "\"");
    }
    mcmc::euclidean_metric_t metric(kind, n_vals);
    // Stays false when the tuple has the wrong number of parts for its kind, such as ("diag", a,
    // b), or when the metric's own setter rejects the values. Both cases end in the one error at
    // the bottom.
    bool accepted = false;
    if (kind == mcmc::metric_kind_t::diag && parts.size() == 2) {
        accepted = metric.set_inv_diag(read_vector(parts[1], "initial_metric diagonal", n_vals));
    } else if (kind == mcmc::metric_kind_t::dense && parts.size() == 2) {
        auto array = py::array_t<double, py::array::forcecast>::ensure(parts[1]);
        // The shape must be known to be (n_vals, n_vals) before the loops below index the array.
        // An unreadable value and a wrong shape share one message.
        if (!array || array.ndim() != 2 || array.shape(0) != n_vals || array.shape(1) != n_vals) {
            PyErr_Clear();
            throw py::value_error("initial_metric: the dense inverse metric must be an (n, n) array, n = len(x0) = " +
                                  std::to_string(n_vals));
        }
        mcmc::Mat_t dense(n_vals, n_vals);
        for (Eigen::Index i = 0; i < n_vals; ++i) {
            for (Eigen::Index j = 0; j < n_vals; ++j) {
                dense(i, j) = array.at(i, j);
            }
        }
        // isApprox compares relative to the size of the matrices, so the rounding left by
        // computing an inverse is tolerated at any scale while a really asymmetric matrix is
        // refused. The symmetry test comes first and spares set_inv_dense a matrix that fails it.
        accepted = dense.isApprox(dense.transpose(), 1e-10) && metric.set_inv_dense(dense);
    } else if (kind == mcmc::metric_kind_t::low_rank && parts.size() == 4) {
        const ColVec_t scale = read_vector(parts[1], "initial_metric scale", n_vals);
        // values is read with a free length because that length defines the rank k. The vectors
        // are then checked against it: with 5 coordinates and 2 values they must have shape (5,
        // 2).
        const ColVec_t values = read_vector(parts[3], "initial_metric values", -1);
        auto array = py::array_t<double, py::array::forcecast>::ensure(parts[2]);
        if (!array || array.ndim() != 2 || array.shape(0) != n_vals || array.shape(1) != values.size()) {
            PyErr_Clear();
            throw py::value_error("initial_metric: the low-rank vectors must be an (n, k) array, n = len(x0), k = "
                                  "len(values)");
        }
        mcmc::Mat_t vectors(n_vals, values.size());
        for (Eigen::Index i = 0; i < n_vals; ++i) {
            for (Eigen::Index j = 0; j < values.size(); ++j) {
                vectors(i, j) = array.at(i, j);
            }
        }
        accepted = metric.set_low_rank(scale, vectors, values);
    }
    if (!accepted) {
        throw py::value_error("initial_metric must be finite and positive definite (a low-rank one with orthonormal "
                              "vectors), of the run's kind and size");
    }
    return metric;
}

// Copies entry by entry, so the result is a correct C-ordered array whatever storage order Mat_t
// uses. A matrix with no columns gives an (n, 0) array.
inline py::array_t<double> matrix_array(const mcmc::Mat_t& matrix) {
    py::array_t<double> out({static_cast<py::ssize_t>(matrix.rows()), static_cast<py::ssize_t>(matrix.cols())});
    for (Eigen::Index i = 0; i < matrix.rows(); ++i) {
        for (Eigen::Index j = 0; j < matrix.cols(); ++j) {
            out.mutable_at(i, j) = matrix(i, j);
        }
    }
    return out;
}

inline py::array_t<double> vector_array(const ColVec_t& vector) {
    py::array_t<double> out(static_cast<py::ssize_t>(vector.size()));
    if (vector.size() > 0) {
        std::memcpy(out.mutable_data(), vector.data(), static_cast<size_t>(vector.size()) * sizeof(double));
    }
    return out;
}

// Makes an exception instance by calling its type. Nothing is raised: the object is meant to be
// returned to Python as a value under "error".
inline py::object exception_object(PyObject* type, const std::string& message) {
    return py::reinterpret_borrow<py::object>(type)(message);
}

// One chain's arguments, read and checked, and its run's state: made with the GIL, run where
// the caller chooses (here, or as a fibre among others on one thread), read back with the GIL.
struct adaptive_chain_job {
    // The seed sequence is used only while the engine is being constructed, so a temporary is
    // enough. Inside the constructor seeds is an lvalue, as the standard engines' seeding
    // constructors require.
    explicit adaptive_chain_job(std::seed_seq&& seeds) : engine(seeds) {}

    // These hold references to Python objects, so a job must be destroyed, as well as created,
    // with the GIL held.
    py::object target, callback, writer;
    // Empty for a Python target. Which of the two routes a run takes is decided by this member.
    std::optional<compiled_function> compiled;
    ColVec_t x0;
    mcmc::adaptive_nuts_settings_t settings;
    bool keep_warmup = false;
    bool auto_metric = false;
    double callback_min_interval = 0.0;
    size_t flush_every = 100;
    double flush_seconds = 10.0;
    // When set, it must outlive the run, because the core is given a pointer to it.
    std::optional<mcmc::chain_state_t> resume_state;
    mcmc::rand_engine_t engine;
    // Filled in place while the chain runs, which is how a partial result is still there after an
    // exception has ended the run.
    mcmc::adaptive_nuts_result_t result;
    bool ran = false;
};

// Checks the arguments and builds a job without running anything, so a bad argument raises in the
// caller instead of appearing under "error". run_here deduces its signature from this parameter
// list, and define_with_chain_arguments names the parameters by position. A new parameter has to
// be added in the same place in both.
inline std::unique_ptr<adaptive_chain_job> adaptive_nuts_job(
                                    const py::object& target, const py::object& x0_arg, const py::object& draws_arg,
                                    const py::object& tune_arg, const py::object& seed_words_arg,
                                    const std::string& metric, double target_accept, const py::object& max_depth_arg,
                                    const py::object& lower_arg, const py::object& upper_arg, bool keep_warmup,
                                    const py::object& callback, const py::object& callback_every_arg,
                                    const std::string& metric_estimator, double callback_min_interval,
                                    const py::object& resume_state_arg, const py::object& writer,
                                    const py::object& flush_every_arg, double flush_seconds,
                                    const py::object& initial_step_size_arg, const py::object& initial_inv_metric_arg,
                                    const py::object& initial_metric_arg, const py::object& max_rank_arg,
                                    double eigenvalue_cutoff, double shrinkage) {
    // A compiled target (checked first: ctypes and numba function objects are callable too)
    // runs with the GIL released; the GIL is taken back only for the callback and, in the
    // main thread, for a signal check every 50 ms.
    const std::optional<compiled_function> compiled = compiled_function_from(target);
    // A compiled target need not be callable from Python, so callability is only required when
    // none was recognised.
    if (!compiled && !PyCallable_Check(target.ptr())) {
        throw py::type_error("target must be callable, returning (log_density, gradient), or a compiled target; got " +
                             detail::type_name(target.ptr()));
    }
    // x0 is read before the other arrays because its length fixes n_vals, against which bounds and
    // metrics are checked.
    const ColVec_t x0 = read_vector(x0_arg, "x0", -1);
    const Eigen::Index n_vals = x0.size();
    if (n_vals == 0) {
        throw py::value_error("x0 must hold at least one coordinate; got an empty array");
    }
    if (!x0.allFinite()) {
        throw py::value_error("x0 must be finite");
    }

    mcmc::adaptive_nuts_settings_t settings;
    settings.n_draws = read_count(draws_arg, "draws", 0);
    settings.n_tune = read_count(tune_arg, "tune", 0);
    // Only rows that can be kept count towards the limit: warm-up rows are included when
    // keep_warmup is set.
    const size_t rows = settings.n_draws + (keep_warmup ? settings.n_tune : 0);
    // The product is formed in double because it can exceed 64 bits: 2**40 rows times 2**40
    // coordinates is 2**80. As an example, 2**30 rows of 2048 coordinates make 2**41 values and
    // are refused.
    if (static_cast<double>(rows) * static_cast<double>(n_vals) > static_cast<double>(max_count)) {
        throw py::value_error("draws (and tune, with keep_warmup) times len(x0) must be at most 2**40 values");
    }
    const std::vector<uint32_t> seed_words = read_seed_words(seed_words_arg);
    // "auto" learns a low-rank metric and reports it as diagonal when it kept no direction.
    const bool auto_metric = metric == "auto";
    try {
        settings.metric = mcmc::metric_kind_from_name(auto_metric ? "low_rank" : metric);
    } catch (const std::invalid_argument& error) {
        throw py::value_error("metric must be \"diag\", \"dense\", \"low_rank\", \"auto\" or \"unit\"; got \"" + metric + "\"");
    }
    if (!max_rank_arg.is_none()) {
        settings.low_rank.max_rank = read_count(max_rank_arg, "max_rank", 0);
    }
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    // The upper limit keeps infinity out. The other floating-point arguments below are tested in
    // the same way.
    if (!(eigenvalue_cutoff >= 1.0 && eigenvalue_cutoff < 1e300)) {
        throw py::value_error("eigenvalue_cutoff must be a finite number >= 1; got " +
                              py::str(py::float_(eigenvalue_cutoff)).cast<std::string>());
    }
    settings.low_rank.eigenvalue_cutoff = eigenvalue_cutoff;
    if (!(shrinkage >= 0.0 && shrinkage < 1e300)) {
        throw py::value_error("shrinkage must be a finite number >= 0; got " +
                              py::str(py::float_(shrinkage)).cast<std::string>());
    }
    settings.low_rank.shrinkage = shrinkage;
    // Must follow the assignments of eigenvalue_cutoff and shrinkage, since the settings passed in
    // already carry them.
    if (auto_metric && max_rank_arg.is_none()) {  // a max_rank given is kept as it is
        settings.low_rank = mcmc::auto_low_rank_settings(n_vals, settings.low_rank);
    }
    // Read only after settings.metric has been resolved, because the tuple is checked against the
    // run's kind.
    if (!initial_metric_arg.is_none()) {
        settings.initial_metric = read_initial_metric(initial_metric_arg, settings.metric, n_vals);
    }
    if (metric_estimator == "gradient") {
        settings.estimator = mcmc::metric_estimator_t::gradient;
    } else if (metric_estimator == "draws") {
        settings.estimator = mcmc::metric_estimator_t::draws;
    } else {
        throw py::value_error("metric_estimator must be \"gradient\" or \"draws\"; got \"" + metric_estimator + "\"");
    }
    // Both ends are excluded: an acceptance target of exactly 0 or 1 is refused.
    if (!(target_accept > 0.0 && target_accept < 1.0)) {
        throw py::value_error("target_accept must lie in (0, 1); got " + py::str(py::float_(target_accept)).cast<std::string>());
    }
    settings.target_accept = target_accept;
    settings.max_tree_depth = read_count(max_depth_arg, "max_tree_depth", 1);
    if (settings.max_tree_depth > 30) {
        throw py::value_error("max_tree_depth must be an int in [1, 30]; got " +
                              std::to_string(settings.max_tree_depth));
    }
    settings.keep_warmup = keep_warmup;
    settings.callback_every = read_count(callback_every_arg, "callback_every", 1);
    // The limit of 1e9 seconds also protects the later conversion to clock ticks: it is 1e18
    // nanoseconds, which still fits a signed 64-bit count, whose maximum is about 9.2e18.
    if (!(callback_min_interval >= 0.0 && callback_min_interval <= 1e9)) {
        throw py::value_error("callback_min_interval must be a number of seconds >= 0; got " +
                              py::str(py::float_(callback_min_interval)).cast<std::string>());
    }
    if (!callback.is_none() && !PyCallable_Check(callback.ptr())) {
        throw py::type_error("callback must be None or callable; got " + detail::type_name(callback.ptr()));
    }

    // With neither bound given, both vectors stay as the settings had them. With one given, the
    // other is filled with infinities, so the map below always gets two vectors of length n_vals.
    if (!lower_arg.is_none() || !upper_arg.is_none()) {
        settings.lower_bounds = lower_arg.is_none() ? ColVec_t::Constant(n_vals, mcmc::neginf)
                                                    : read_vector(lower_arg, "lower", n_vals);
        settings.upper_bounds = upper_arg.is_none() ? ColVec_t::Constant(n_vals, mcmc::posinf)
                                                    : read_vector(upper_arg, "upper", n_vals);
        if (settings.lower_bounds.hasNaN() || settings.upper_bounds.hasNaN()) {
            throw py::value_error("lower and upper must not hold NaN; use -inf or inf for an open side");
        }
        try {
            // Built only for its checks and then dropped. Its constructor throws when the bounds
            // and x0 do not go together, and doing this now turns that into a ValueError before a
            // run has started.
            mcmc::box_map_t check(settings.lower_bounds, settings.upper_bounds, x0);
        } catch (const std::invalid_argument& error) {
            throw py::value_error(error.what());
        }
    }

    if (!writer.is_none() && !PyCallable_Check(writer.ptr())) {
        throw py::type_error("writer must be None or callable; got " + detail::type_name(writer.ptr()));
    }
    const size_t flush_every = read_count(flush_every_arg, "flush_every", 1);
    // Zero is excluded, unlike for callback_min_interval: a flush is due once this much time has
    // passed, so zero would mean one at each iteration.
    if (!(flush_seconds > 0.0 && flush_seconds <= 1e9)) {
        throw py::value_error("flush_seconds must be a number of seconds > 0; got " +
                              py::str(py::float_(flush_seconds)).cast<std::string>());
    }
    std::optional<mcmc::chain_state_t> resume_state;
    if (!resume_state_arg.is_none()) {
        resume_state = read_state(resume_state_arg);
    }
    if (!initial_step_size_arg.is_none()) {
        const double step = py::cast<double>(initial_step_size_arg);
        if (!(std::isfinite(step) && step > 0.0)) {
            throw py::value_error("initial_step_size must be finite and > 0; got " + std::to_string(step));
        }
        settings.initial_step_size = step;
    }
    if (!initial_inv_metric_arg.is_none()) {
        // A throwaway metric whose setters serve as validators. The numbers themselves go into
        // settings.
        mcmc::euclidean_metric_t check(settings.metric, n_vals);
        // Stays false for a low-rank metric (which "auto" also is) and for "unit", so
        // initial_inv_metric is refused for them. A low-rank start is given through
        // initial_metric.
        bool valid = false;
        if (settings.metric == mcmc::metric_kind_t::diag) {
            settings.initial_inv_diag = read_vector(initial_inv_metric_arg, "initial_inv_metric", n_vals);
            valid = check.set_inv_diag(settings.initial_inv_diag);
        } else if (settings.metric == mcmc::metric_kind_t::dense) {
            auto matrix = py::array_t<double, py::array::forcecast>::ensure(initial_inv_metric_arg);
            if (!matrix || matrix.ndim() != 2 || matrix.shape(0) != n_vals || matrix.shape(1) != n_vals) {
                PyErr_Clear();
                throw py::value_error("initial_inv_metric must be an (n, n) array for a dense metric, n = len(x0) = " +
                                      std::to_string(n_vals));
            }
            settings.initial_inv_dense.resize(n_vals, n_vals);
            for (Eigen::Index i = 0; i < n_vals; ++i) {
                for (Eigen::Index j = 0; j < n_vals; ++j) {
                    settings.initial_inv_dense(i, j) = matrix.at(i, j);
                }
            }
            valid = check.set_inv_dense(settings.initial_inv_dense);
        }
        if (!valid) {
            throw py::value_error("initial_inv_metric must be finite and positive (definite), shaped for metric \"" +
                                  metric + "\" (none for \"unit\")");
        }
    }

    // Created only after the last check has passed. Equal seed words give an engine in the same
    // starting state.
    auto job = std::make_unique<adaptive_chain_job>(std::seed_seq(seed_words.begin(), seed_words.end()));
    job->target = target;
    job->compiled = compiled;
    job->callback = callback;
    job->writer = writer;
    job->x0 = x0;
    job->settings = settings;
    job->keep_warmup = keep_warmup;
    job->auto_metric = auto_metric;
    job->callback_min_interval = callback_min_interval;
    job->flush_every = flush_every;
    job->flush_seconds = flush_seconds;
    job->resume_state = std::move(resume_state);
    return job;
}

// Runs a job on `kernel` (the core's target). `with_python(section)` runs section(), a void()
// callable that calls Python, where and with the GIL as the caller's route needs; the run itself
// calls no Python. An exception from the kernel or a section ends the run and leaves here.
template <typename Kernel, typename WithPython>
void run_adaptive_job(adaptive_chain_job& job, Kernel& kernel, WithPython&& with_python) {
    // References into the job, not copies: whatever the core has written to result stays in the
    // job if an exception leaves this function.
    mcmc::adaptive_nuts_settings_t& settings = job.settings;
    mcmc::adaptive_nuts_result_t& result = job.result;
    const Eigen::Index n_vals = job.x0.size();
    // Calls closer than callback_min_interval to the previous one are skipped (not the last):
    // a chain without the GIL then takes it back only that often.
    using clock = std::chrono::steady_clock;
    const auto min_interval = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(job.callback_min_interval));
    // Starting from the beginning of the run means that the first callback, too, waits for
    // callback_min_interval.
    clock::time_point last_call = clock::now();
    // With a writer the core reports every iteration: draws are flushed at multiples of
    // flush_every within each phase (so that a store's chunks are written whole), at the end of
    // the warm-up, at the end, when the run stops, and flush_seconds after the last flush.
    const size_t user_callback_every = settings.callback_every;
    const size_t n_total = settings.n_tune + settings.n_draws;
    std::optional<buffered_sink_t> buffer;
    mcmc::chain_state_t state_scratch;
    const auto flush_interval =
        std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(job.flush_seconds));
    clock::time_point last_flush = clock::now();
    const bool has_writer = !job.writer.is_none();
    const bool has_callback = !job.callback.is_none();
    if (has_writer) {
        // The buffer needs no more rows than a phase has: 30 draws with flush_every 100 take 30
        // rows. Without keep_warmup the warm-up part gets none.
        buffer.emplace(n_vals, std::min(job.flush_every, settings.n_draws),
                       job.keep_warmup ? std::min(job.flush_every, settings.n_tune) : 0);
        settings.callback_every = 1;
    }
    auto flush_due = [&](const mcmc::run_progress_t& progress) {
        // The iteration counts from 1 across both phases, so the warm-up is taken off for the
        // draws. With n_tune 250 and flush_every 100, flushes fall at 100, 200 and 250, the end of
        // the warm-up, and then at 350 and 450, which are draws 100 and 200.
        const size_t in_phase = progress.iteration <= settings.n_tune ? progress.iteration
                                                                      : progress.iteration - settings.n_tune;
        return in_phase % job.flush_every == 0 || progress.iteration == settings.n_tune ||
               progress.iteration == n_total || clock::now() - last_flush >= flush_interval;
    };
    // Calls the user's callback when one is due and returns whether the run should stop. A skipped
    // call counts as "go on".
    auto user_report = [&](const mcmc::run_progress_t& progress) {
        if (!has_callback) {
            return false;
        }
        if (progress.iteration % user_callback_every != 0 && progress.iteration != n_total) {
            return false;
        }
        // The last iteration bypasses the time limit, so the callback gets to see the end of the
        // run. With no interval set, the clock is not read at all.
        if (min_interval.count() > 0 && progress.iteration < settings.n_tune + settings.n_draws) {
            const clock::time_point now = clock::now();
            if (now - last_call < min_interval) {
                return false;
            }
            // Updated only when a call is really made, so skipped ones do not push the next one
            // further away. It is taken before the call, so the interval runs from start to start.
            last_call = now;
        }
        bool stop = false;
        // The Python objects are created and destroyed inside the section, while the GIL is held.
        // Only the plain bool leaves it, and it is read right after, so with_python must have
        // finished the section when it returns.
        with_python([&] {
            py::dict info;
            info["iteration"] = progress.iteration;
            info["tuning"] = progress.tuning;
            info["draws_done"] = progress.draws_done;
            info["divergences"] = progress.divergences;
            info["warmup_divergences"] = progress.warmup_divergences;
            info["step_size"] = progress.step_size;
            info["n_tune"] = settings.n_tune;
            info["n_draws"] = settings.n_draws;
            py::object answer = job.callback(info);
            // A callback that returns nothing gives None, which is false, and the run goes on. The
            // truth test may itself raise, for instance for an array with several elements; that
            // is the negative result, and it ends the run like an exception from the callback.
            const int truth = PyObject_IsTrue(answer.ptr());
            if (truth < 0) {
                throw py::error_already_set();
            }
            stop = truth == 1;
        });
        return stop;
    };
    auto report = [&](const mcmc::run_progress_t& progress) {
        // The callback comes before the flush so that its answer can force one: when it asks to
        // stop, the rows gathered since the last flush still reach the writer.
        const bool stop = user_report(progress);
        if (buffer && (stop || flush_due(progress))) {
            with_python([&] { buffer->flush(job.writer, progress, result, state_scratch); });
            // Taken after the writer has returned, so the time it spent writing does not count
            // towards flush_seconds.
            last_flush = clock::now();
        }
        return stop;
    };
    // A null pointer means a fresh start from x0.
    const mcmc::chain_state_t* resume = job.resume_state ? &*job.resume_state : nullptr;
    // With a writer the rows go to the buffer as the run's sink; otherwise they are collected in
    // result. Both routes use the same report and the same resume state.
    if (buffer) {
        mcmc::adaptive_nuts_run_into(kernel, job.x0, settings, job.engine, result, *buffer, report, resume);
    } else {
        mcmc::adaptive_nuts_run(kernel, job.x0, settings, job.engine, result, report, resume);
    }
}

// The Python exception that stands for an exception a run ended with. With the GIL.
inline py::object caught_error(const std::exception_ptr& caught) {
    // Rethrows the exception to sort it by type. The handlers go from special to general, as the
    // last one would also match those before it. It expects something derived from std::exception,
    // which is what run_adaptive_job_here catches.
    try {
        std::rethrow_exception(caught);
    } catch (py::error_already_set& raised) {
        // The Python exception raised by the target, the callback or the writer is returned as the
        // same object, not wrapped in another.
        return raised.value();
    } catch (py::builtin_exception& raised) {
        // pybind11's type_error and value_error are C++ exceptions with no Python object yet.
        // Setting the error and fetching it back makes one and leaves no error pending. A target
        // that returns a string as its density thus ends with a TypeError under "error".
        raised.set_error();
        py::error_already_set fetched;
        return fetched.value();
    } catch (const std::invalid_argument& raised) {
        // This is the route of a gradient with the wrong length, which read_gradient reports with
        // std::invalid_argument.
        return exception_object(PyExc_ValueError, raised.what());
    } catch (const std::bad_alloc&) {  // the draws kept in memory, or the sampler's own workspace
        return exception_object(PyExc_MemoryError, "the sampler could not allocate the memory it needs");
    } catch (const std::exception& raised) {
        return exception_object(PyExc_RuntimeError, raised.what());
    }
}

// What adaptive_nuts_chain returns for a job that has run, with `error` (None or the exception
// that ended it). With the GIL.
inline py::dict adaptive_job_result(const adaptive_chain_job& job, const py::object& error) {
    const mcmc::adaptive_nuts_settings_t& settings = job.settings;
    const mcmc::adaptive_nuts_result_t& result = job.result;
    const Eigen::Index n_vals = job.x0.size();
    const bool keep_warmup = job.keep_warmup;
    const bool auto_metric = job.auto_metric;
    py::dict out;
    // The number of rows comes from the statistics, not from n_draws, so a run that stopped early
    // returns only the draws that were recorded.
    out["draws"] = rows_array(result.draws, result.stats.size(), n_vals);
    out["stats"] = stats_dict(result.stats);
    if (keep_warmup) {
        out["warmup_draws"] = rows_array(result.warmup_draws, result.warmup_stats.size(), n_vals);
        out["warmup_stats"] = stats_dict(result.warmup_stats);
    } else {
        out["warmup_draws"] = py::none();
        out["warmup_stats"] = py::none();
    }
    out["n_tune_done"] = result.n_tune_done;
    out["n_draws_done"] = result.n_draws_done;
    out["n_grad_evals"] = result.n_grad_evals;
    out["step_size"] = result.step_size;
    if (settings.metric == mcmc::metric_kind_t::dense) {
        // If the run ended before a metric was stored, the result's matrix does not have n_vals
        // rows and the identity is reported instead. The diagonal below falls back to ones in the
        // same way, so inv_metric has its full shape even in a failed run.
        const mcmc::Mat_t dense = result.inv_metric_dense.rows() == n_vals ? result.inv_metric_dense
                                                                     : mcmc::Mat_t::Identity(n_vals, n_vals);
        py::array_t<double> inv_metric({static_cast<py::ssize_t>(n_vals), static_cast<py::ssize_t>(n_vals)});
        for (Eigen::Index i = 0; i < n_vals; ++i) {
            for (Eigen::Index j = 0; j < n_vals; ++j) {
                inv_metric.mutable_at(i, j) = dense(i, j);
            }
        }
        out["inv_metric"] = inv_metric;
    } else {
        ColVec_t diagonal = result.inv_metric_diag.size() == n_vals ? result.inv_metric_diag : ColVec_t::Ones(n_vals);
        py::array_t<double> inv_metric(static_cast<py::ssize_t>(n_vals));
        std::memcpy(inv_metric.mutable_data(), diagonal.data(), static_cast<size_t>(n_vals) * sizeof(double));
        out["inv_metric"] = inv_metric;
    }
    const Eigen::Index rank = result.low_rank_values.size();
    // Only "auto" renames a low-rank metric without directions to "diag". A run that asked for
    // "low_rank" keeps that name even with rank 0.
    out["metric"] = settings.metric == mcmc::metric_kind_t::low_rank && auto_metric && rank == 0 ? "diag"
                    : settings.metric == mcmc::metric_kind_t::low_rank                        ? "low_rank"
                    : settings.metric == mcmc::metric_kind_t::dense                           ? "dense"
                    : settings.metric == mcmc::metric_kind_t::diag                            ? "diag"
                                                                                              : "unit";
    out["metric_rank"] = rank;
    if (settings.metric == mcmc::metric_kind_t::low_rank) {
        // Scale and vectors are taken from the result only if both have the right size. Otherwise
        // all three entries get matching defaults: a scale of ones, an (n, 0) matrix and no
        // values, a low-rank metric without directions.
        const bool set = result.low_rank_scale.size() == n_vals && result.low_rank_vectors.rows() == n_vals;
        out["low_rank_scale"] = vector_array(set ? result.low_rank_scale : ColVec_t::Ones(n_vals));
        out["low_rank_vectors"] = matrix_array(set ? result.low_rank_vectors : mcmc::Mat_t(n_vals, 0));
        out["low_rank_values"] = vector_array(set ? result.low_rank_values : ColVec_t(0));
    }
    out["warmup_seconds"] = result.warmup_seconds;
    out["stopped"] = result.stopped;
    out["state"] = result.final_state.empty() ? py::object(py::none()) : py::object(state_dict(result.final_state));
    out["error"] = error;
    return out;
}

// Runs a job in the calling thread: a compiled target without the GIL (taken back for the
// callback, the writer and, in the main thread, a signal check every 50 ms), a Python one with it.
inline py::dict run_adaptive_job_here(adaptive_chain_job& job) {
    // Works on both routes, because gil_scoped_acquire may be nested: it takes the GIL back in a
    // compiled run and changes nothing where the thread already holds it.
    auto with_gil = [](auto&& section) {
        py::gil_scoped_acquire gil;
        section();
    };
    std::optional<interrupt_poll> poll;
    // Only needed without the GIL. While a Python target runs, the interpreter handles signals
    // itself.
    if (job.compiled && handles_signals()) {
        poll.emplace();
    }
    py::object error = py::none();
    try {  // the handler runs with the GIL held again
        if (job.compiled) {
            compiled_target compiled_kernel(*job.compiled, poll ? &*poll : nullptr);
            // Declared after the kernel and inside the try block, so leaving the block, normally
            // or by an exception, takes the GIL back first. The kernel is then destroyed, and the
            // handler works on Python objects, with the GIL held.
            py::gil_scoped_release no_gil;
            run_adaptive_job(job, compiled_kernel, with_gil);
        } else {
            python_pair_target python_target(job.target.ptr());
            run_adaptive_job(job, python_target, with_gil);
        }
    } catch (const std::exception&) {
        error = caught_error(std::current_exception());
    }
    // Reached with or without an error, so a failed run returns the same keys as a complete one.
    return adaptive_job_result(job, error);
}

// adaptive_nuts_chain: adaptive_nuts_job's arguments (the one list of them), its job run here.
template <typename... Arguments>
constexpr auto run_here(std::unique_ptr<adaptive_chain_job> (*)(Arguments...)) {
    // The plus sign turns the lambda, which captures nothing, into a plain function pointer with
    // the deduced signature, from which pybind11 reads the argument types. The job is a temporary
    // that lives until the result dict has been built, and it is then destroyed with the GIL still
    // held.
    return +[](Arguments... arguments) -> py::dict {
        return run_adaptive_job_here(*adaptive_nuts_job(arguments...));
    };
}

inline constexpr auto adaptive_nuts_chain = run_here(&adaptive_nuts_job);

}  // namespace adaptive

// Defines `function` under `name` with adaptive_nuts_chain's arguments and defaults.
template <typename Function>
void define_with_chain_arguments(py::module_& module, const char* name, Function function, const char* doc) {
    // The names are matched to the function's parameters by position, so their order must be that
    // of adaptive_nuts_job. Everything after x0 is keyword-only, and draws, tune and seed_words
    // have no default and must be given.
    module.def(name, function, py::arg("target"), py::arg("x0"), py::kw_only(),
               py::arg("draws"), py::arg("tune"), py::arg("seed_words"), py::arg("metric") = "diag",
               py::arg("target_accept") = 0.8, py::arg("max_tree_depth") = 10, py::arg("lower") = py::none(),
               py::arg("upper") = py::none(), py::arg("keep_warmup") = false, py::arg("callback") = py::none(),
               py::arg("callback_every") = 100, py::arg("metric_estimator") = "gradient",
               py::arg("callback_min_interval") = 0.0, py::arg("resume_state") = py::none(),
               py::arg("writer") = py::none(), py::arg("flush_every") = 100, py::arg("flush_seconds") = 10.0,
               py::arg("initial_step_size") = py::none(), py::arg("initial_inv_metric") = py::none(),
               py::arg("initial_metric") = py::none(),
               py::arg("max_rank") = py::none(), py::arg("eigenvalue_cutoff") = 2.0, py::arg("shrinkage") = 2.0,
               doc);
}

inline void define_adaptive_nuts_chain(py::module_& module) {
    define_with_chain_arguments(module, "adaptive_nuts_chain", adaptive::adaptive_nuts_chain,
               "Run one chain of adaptive NUTS and return its draws and per-draw statistics as a dict.\n\n"
               "target(x) returns (log_density, gradient) at the 1-D float64 array x, from one call per\n"
               "leapfrog step; or target is a compiled target (see vesko.compiled), run without the GIL.\n"
               "Warm-up (tune iterations) learns the step size by dual averaging towards\n"
               "target_accept and a metric (\"diag\", \"dense\", \"low_rank\", \"auto\" or \"unit\") over doubling\n"
               "windows; the metric_estimator \"gradient\" matches draws and gradients, \"draws\" uses the draws'\n"
               "covariance (a low-rank metric always matches both: a diagonal scale and up to max_rank\n"
               "directions whose eigenvalues lie outside [1 / eigenvalue_cutoff, eigenvalue_cutoff], the\n"
               "covariances within the candidate directions shrunk as if shrinkage uncorrelated draws were added;\n"
               "max_rank None is 10, and for \"auto\" n in up to 100 dimensions; \"auto\" is that metric,\n"
               "reported as \"diag\" when it kept no direction). initial_metric, a tuple\n"
               "(\"diag\", inv_diag), (\"dense\", inv_dense) or (\"low_rank\", scale, vectors, values) of the\n"
               "run's kind, is where the warm-up starts (and the metric used without one).\n"
               "Coordinates with finite lower/upper bounds are sampled on a log or logit scale; x0 and the\n"
               "draws are on the constrained scale. seed_words seed the chain's engine: same words, same chain.\n"
               "callback(info) is called every callback_every iterations and at the end; a truthy return\n"
               "stops the run; calls within callback_min_interval seconds of the previous one are skipped\n"
               "(except the last). An exception from target or callback ends the run: the partial result is\n"
               "returned with it under \"error\" (None otherwise).\n\n"
               "The result's \"state\" is the chain's complete state where it ended ({\"reals\", \"words\"});\n"
               "resume_state=that state continues the chain bit for bit (same target, x0, metric, tune and\n"
               "bounds; draws may be larger), keeping only the new iterations' rows. With writer, draws are\n"
               "not kept: every flush_every iterations of a phase, at the phase's end, when the run stops and\n"
               "flush_seconds after the last flush, writer(chunk) receives the new rows, their statistics,\n"
               "the counts done and the chain's state. initial_step_size and initial_inv_metric (n entries,\n"
               "or (n, n) for \"dense\") start the warm-up from a previous run's tuning.");
}

}  // namespace vesko
