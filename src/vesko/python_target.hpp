// The target log-kernel seen by the samplers, made of the user's Python callables.
// This is the hot path of every run: each evaluation builds one new float64 array for
// the point and makes one vectorcall per callable, with no other allocation.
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

// Calls callable(point) and returns the new reference it gave back.
inline py::object call_at(PyObject* callable, const char* name, const ColVec_t& point) {
    if (callable == Py_None) {
        throw std::runtime_error(std::string(name) + " is None; expected a callable");
    }
    PyObject* args[2] = {nullptr, new_point_array(point)};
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
// arguments of the sample call that runs it. A copy is three pointers; runs copy the
// target at set-up only.
class python_target {
public:
    // gil: the run's hand-off when it may release the GIL (null: the GIL is held throughout).
    python_target(PyObject* log_density, PyObject* grad_log_density, gil_handoff* gil = nullptr)
        : log_density_(log_density), grad_log_density_(grad_log_density), gil_(gil) {}

    // Kernel shape of the gradient-based samplers: gradient first, then the log density.
    fp_t operator()(const ColVec_t& point, ColVec_t* grad_out, void* /*target_data*/) const {
        if (grad_out != nullptr) {
            gradient(point, *grad_out);
        }
        return log_density(point);
    }

    // Kernel shape of the random-walk sampler.
    fp_t operator()(const ColVec_t& point, void* /*target_data*/) const { return log_density(point); }

    fp_t log_density(const ColVec_t& point) const {
        const callback_gil hold(gil_);
        py::object result = detail::call_at(log_density_, "log_density", point);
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
        py::object result = detail::call_at(grad_log_density_, "grad_log_density", point);
        // A float64 array is read in place; anything else goes through NumPy's conversion.
        py::array array = py::array_t<double>::check_(result) ? py::reinterpret_borrow<py::array>(result)
                                                              : py::array_t<double, py::array::forcecast>::ensure(result);
        if (!array) {
            throw py::cast_error("grad_log_density must return a 1-D float64 array; got " +
                                 detail::type_name(result.ptr()));
        }
        const Eigen::Index n_vals = point.size();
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
        const auto* data = reinterpret_cast<const char*>(array.data());
        const py::ssize_t stride = array.strides(0);
        for (Eigen::Index i = 0; i < n_vals; ++i) {
            std::memcpy(&grad_out(i), data + i * stride, sizeof(double));
        }
    }

private:
    PyObject* log_density_;
    PyObject* grad_log_density_;
    gil_handoff* gil_;
};

}  // namespace vesko
