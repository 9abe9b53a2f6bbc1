// The target log-kernel seen by the samplers, made of the user's Python callables.
// This is the hot path of every run: each evaluation hands the point to a callable in a
// float64 array (a run reuses one while no callable keeps it) and makes one vectorcall,
// with no other allocation.
#pragma once

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "misc/mcmc_options.hpp"

namespace vesko {

namespace py = pybind11;
using mcmc::ColVec_t;
using mcmc::fp_t;

namespace detail {

inline std::string type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

// A fresh 1-D float64 array holding a copy of the point; the callable may keep it.
inline PyObject* new_point_array(const ColVec_t& point) {
    auto& api = py::detail::npy_api::get();
    Py_intptr_t dims[1] = {static_cast<Py_intptr_t>(point.size())};
    PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
    PyObject* array = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, dims, nullptr, nullptr, 0, nullptr);
    if (array == nullptr) {
        throw py::error_already_set();
    }
    if (point.size() > 0) {
        std::memcpy(py::detail::array_proxy(array)->data, point.data(),
                    static_cast<size_t>(point.size()) * sizeof(fp_t));
    }
    return array;
}

// n_vals doubles, stride bytes apart (the memory may be misaligned), into out (n_vals entries).
inline void copy_strided(const char* data, Py_intptr_t stride, Eigen::Index n_vals, ColVec_t& out) {
    if (stride == static_cast<Py_intptr_t>(sizeof(double))) {
        if (n_vals > 0) {
            std::memcpy(out.data(), data, static_cast<size_t>(n_vals) * sizeof(double));
        }
        return;
    }
    for (Eigen::Index i = 0; i < n_vals; ++i) {
        std::memcpy(&out(i), data + i * stride, sizeof(double));
    }
}

// The usual gradient, a 1-D native float64 array of n_vals entries, read straight from its
// memory into out (resized to n_vals). False for anything else: the caller converts or
// refuses it with its own message.
inline bool read_float64_vector(PyObject* value, Eigen::Index n_vals, ColVec_t& out) {
    auto& api = py::detail::npy_api::get();
    if (!api.PyArray_Check_(value)) {
        return false;
    }
    const auto* proxy = py::detail::array_proxy(value);
    const auto* descr = py::detail::array_descriptor_proxy(proxy->descr);
    if (proxy->nd != 1 || proxy->dimensions[0] != n_vals || descr->type_num != py::detail::npy_api::NPY_DOUBLE_ ||
        descr->byteorder == '>') {
        return false;
    }
    out.resize(n_vals);
    copy_strided(proxy->data, proxy->strides[0], n_vals, out);
    return true;
}

}  // namespace detail

// The array in which a run hands its points to the callables: one float64 array, refilled
// for each call while nothing but this buffer holds it. A callable that kept the array, a
// view of it or a weak reference to it, or changed its shape, type or memory, gets a fresh
// one next time, so whatever it kept never changes under it. Made, used and destroyed with
// the GIL held.
class point_buffer {
public:
    point_buffer() = default;
    point_buffer(const point_buffer&) = delete;
    point_buffer& operator=(const point_buffer&) = delete;
    ~point_buffer() { Py_XDECREF(array_); }

    // A new reference to an array holding a copy of point.
    PyObject* hold(const ColVec_t& point) {
        if (array_ != nullptr && reusable(point.size())) {
            if (point.size() > 0) {
                std::memcpy(data_, point.data(), static_cast<size_t>(point.size()) * sizeof(fp_t));
            }
        } else {
            Py_XDECREF(array_);
            array_ = nullptr;
            array_ = detail::new_point_array(point);
            const auto* proxy = py::detail::array_proxy(array_);
            data_ = proxy->data;
            descr_ = proxy->descr;
            flags_ = proxy->flags;
        }
        Py_INCREF(array_);
        return array_;
    }

private:
    bool reusable(Eigen::Index n_vals) const {
        if (Py_REFCNT(array_) != 1) {
            return false;
        }
        const auto* proxy = py::detail::array_proxy(array_);
        const Py_ssize_t weaklist_offset = Py_TYPE(array_)->tp_weaklistoffset;
        const bool weakly_referenced =
            weaklist_offset > 0 && *reinterpret_cast<PyObject* const*>(reinterpret_cast<const char*>(array_) +
                                                                        weaklist_offset) != nullptr;
        return !weakly_referenced && proxy->data == data_ && proxy->descr == descr_ && proxy->flags == flags_ &&
               proxy->nd == 1 && proxy->dimensions[0] == n_vals &&
               proxy->strides[0] == static_cast<Py_intptr_t>(sizeof(fp_t));
    }

    PyObject* array_ = nullptr;
    char* data_ = nullptr;  // the array's memory, its descriptor and its flags when it was made
    PyObject* descr_ = nullptr;
    int flags_ = 0;
};

namespace detail {

// Calls callable(point) and returns the new reference it gave back. The point goes in an
// array of points (reused) or in a fresh one (points null).
inline py::object call_at(PyObject* callable, const char* name, const ColVec_t& point, point_buffer* points = nullptr) {
    if (callable == Py_None) {
        throw std::runtime_error(std::string(name) + " is None; expected a callable");
    }
    PyObject* args[2] = {nullptr, points != nullptr ? points->hold(point) : new_point_array(point)};
    PyObject* result = PyObject_Vectorcall(callable, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    Py_DECREF(args[1]);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace detail

// The GIL of one run. A run that releases it while the core works between callbacks hands
// it back to each callback for as long as the callback runs; every copy of the run's
// target shares this one record.
class gil_handoff {
public:
    gil_handoff() = default;
    gil_handoff(const gil_handoff&) = delete;
    gil_handoff& operator=(const gil_handoff&) = delete;
    ~gil_handoff() { reacquire(); }

    // The calling thread must hold the GIL.
    void release() {
        if (saved_ == nullptr) {
            saved_ = PyEval_SaveThread();
        }
    }
    void reacquire() {
        if (saved_ != nullptr) {
            PyEval_RestoreThread(saved_);
            saved_ = nullptr;
        }
    }
    bool released() const { return saved_ != nullptr; }

private:
    PyThreadState* saved_ = nullptr;
};

// Holds the GIL for one callback (and for every Python object it makes), when the run had
// released it; gives it back on the way out, exceptions included.
class callback_gil {
public:
    explicit callback_gil(gil_handoff* handoff)
        : handoff_(handoff != nullptr && handoff->released() ? handoff : nullptr) {
        if (handoff_ != nullptr) {
            handoff_->reacquire();
        }
    }
    callback_gil(const callback_gil&) = delete;
    callback_gil& operator=(const callback_gil&) = delete;
    ~callback_gil() {
        if (handoff_ != nullptr) {
            handoff_->release();
        }
    }

private:
    gil_handoff* handoff_;
};

// Holds borrowed references: the callables outlive every run because they are the
// arguments of the sample call that runs it, and the run owns the hand-off and the point
// buffer. A copy is four pointers; runs copy the target at set-up only.
class python_target {
public:
    // gil: the run's hand-off when it may release the GIL (null: the GIL is held throughout).
    // points: the run's reused point array (null: a fresh array for every call).
    python_target(PyObject* log_density, PyObject* grad_log_density, gil_handoff* gil = nullptr,
                  point_buffer* points = nullptr)
        : log_density_(log_density), grad_log_density_(grad_log_density), gil_(gil), points_(points) {}

    // Kernel shape of the gradient-based samplers: gradient first, then the log density,
    // under one hold of the GIL.
    fp_t operator()(const ColVec_t& point, ColVec_t* grad_out, void* /*target_data*/) const {
        const callback_gil hold(gil_);
        if (grad_out != nullptr) {
            gradient(point, *grad_out);
        }
        return log_density(point);
    }

    // Kernel shape of the random-walk sampler.
    fp_t operator()(const ColVec_t& point, void* /*target_data*/) const { return log_density(point); }

    fp_t log_density(const ColVec_t& point) const {
        const callback_gil hold(gil_);
        py::object result = detail::call_at(log_density_, "log_density", point, points_);
        PyObject* value = result.ptr();
        if (PyFloat_CheckExact(value)) {
            return PyFloat_AS_DOUBLE(value);
        }
        py::detail::make_caster<double> caster;
        if (!caster.load(value, true)) {
            throw py::cast_error("log_density must return a float; got " + detail::type_name(value));
        }
        return static_cast<double>(caster);
    }

    // Writes grad_log_density(point) into grad_out, which must get exactly one entry per
    // coordinate: a gradient of another length would be read or written out of bounds.
    void gradient(const ColVec_t& point, ColVec_t& grad_out) const {
        const callback_gil hold(gil_);
        py::object result = detail::call_at(grad_log_density_, "grad_log_density", point, points_);
        const Eigen::Index n_vals = point.size();
        if (detail::read_float64_vector(result.ptr(), n_vals, grad_out)) {
            return;
        }
        // Any other float64 array is read in place; anything else goes through NumPy's conversion.
        py::array array = py::array_t<double>::check_(result) ? py::reinterpret_borrow<py::array>(result)
                                                              : py::array_t<double, py::array::forcecast>::ensure(result);
        if (!array) {
            throw py::cast_error("grad_log_density must return a 1-D float64 array; got " +
                                 detail::type_name(result.ptr()));
        }
        const bool column = array.ndim() == 2 && array.shape(1) == 1;
        if ((array.ndim() != 1 && !column) || array.shape(0) != n_vals) {
            std::ostringstream msg;
            msg << "grad_log_density must return an array of length " << n_vals << " (one entry per coordinate); got ";
            if (array.ndim() == 1 || column) {
                msg << "length " << array.shape(0);
            } else {
                msg << "shape (";
                for (py::ssize_t d = 0; d < array.ndim(); ++d) {
                    msg << (d ? ", " : "") << array.shape(d);
                }
                msg << (array.ndim() == 1 ? ",)" : ")");
            }
            throw std::invalid_argument(msg.str());
        }
        grad_out.resize(n_vals);
        detail::copy_strided(reinterpret_cast<const char*>(array.data()), array.strides(0), n_vals, grad_out);
    }

private:
    PyObject* log_density_;
    PyObject* grad_log_density_;
    gil_handoff* gil_;
    point_buffer* points_;
};

}  // namespace vesko
