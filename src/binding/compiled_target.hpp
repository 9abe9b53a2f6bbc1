// The target log-kernel made of a compiled function: machine code (numba, Cython, C) that
// returns the log density and writes the gradient when asked, called with no Python in the
// loop and without the GIL. The accepted forms are a scipy.LowLevelCallable, a numba cfunc
// and a ctypes function pointer, each checked against the one signature below at setup.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "binding/batched_target.hpp"
#include "misc/mcmc_options.hpp"

namespace vesko {

namespace py = pybind11;
using mcmc::ColVec_t;
using mcmc::fp_t;

// Returns the log density at x[0..n) and, when grad is not NULL, writes its gradient to grad[0..n).
using compiled_log_density_t = double (*)(const double* x, double* grad, intptr_t n, void* user_data);

inline constexpr const char* compiled_signature = "double (const double *x, double *grad, intptr_t n, void *user_data)";

struct compiled_function {
    compiled_log_density_t pointer = nullptr;
    void* user_data = nullptr;  // the LowLevelCallable's user_data, NULL for the other forms
};

// Lets Ctrl-C stop a run that holds no GIL. Reading the clock costs about as much as a cheap
// density, so it is read every `stride_` evaluations, the stride adapting so that reads come
// about a millisecond apart; every `check_interval` the GIL is taken back briefly to run the
// signal handlers. A KeyboardInterrupt (or any exception a handler raises) leaves the run as a
// Python exception. Only the main thread runs signal handlers, so runs elsewhere never poll.
class interrupt_poll {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds check_interval{50};

    interrupt_poll() : last_read_(clock::now()), last_check_(last_read_) {}

    void tick() {
        if (--countdown_ == 0) {
            on_countdown();
        }
    }

private:
    static constexpr uint32_t max_stride = uint32_t{1} << 20;

    void on_countdown() {
        const clock::time_point now = clock::now();
        const auto since_read = now - last_read_;
        if (since_read < std::chrono::microseconds(500) && stride_ < max_stride) {
            stride_ *= 2;
        } else if (since_read > std::chrono::milliseconds(4) && stride_ > 1) {
            stride_ /= 2;
        }
        countdown_ = stride_;
        last_read_ = now;
        if (now - last_check_ >= check_interval) {
            last_check_ = now;
            py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
        }
    }

    uint32_t countdown_ = 1;
    uint32_t stride_ = 1;
    clock::time_point last_read_;
    clock::time_point last_check_;
};

// Whether the calling thread is the one that runs Python's signal handlers. Needs the GIL.
inline bool handles_signals() {
    return PyThread_get_thread_ident() ==
           py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

// Kernel over a compiled function. One call gives both the density and, when asked, the
// gradient; it counts as one evaluation of each of the two Python callables it stands for.
// Holds two pointers (function and poll, both owned by the run) so std::function's copies
// allocate nothing; a null poll means no signal checks.
class compiled_target {
public:
    compiled_target(const compiled_function& function, interrupt_poll* poll) : function_(&function), poll_(poll) {}

    // Kernel shape of the gradient-based samplers.
    fp_t operator()(const ColVec_t& point, ColVec_t* grad_out, void* /*target_data*/) const {
        if (grad_out == nullptr) {
            return call(point, nullptr);
        }
        if (grad_out->size() != point.size()) {
            grad_out->resize(point.size());
        }
        return call(point, grad_out->data());
    }

    // Kernel shape of the random-walk sampler.
    fp_t operator()(const ColVec_t& point, void* /*target_data*/) const { return call(point, nullptr); }

    // Kernel shape of the adaptive sampler: density and gradient (grad_out holds n) from one call.
    fp_t operator()(const ColVec_t& point, ColVec_t& grad_out) const { return call(point, grad_out.data()); }

private:
    fp_t call(const ColVec_t& point, double* grad) const {
        if (poll_ != nullptr) {
            poll_->tick();
        }
        return function_->pointer(point.data(), grad, static_cast<intptr_t>(point.size()), function_->user_data);
    }

    const compiled_function* function_;
    interrupt_poll* poll_;
};

// ---------------------------------------------------------------------------------
// Reading a compiled function out of a Python object.

namespace detail {

inline std::string without_spaces(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n') {
            out += c;
        }
    }
    return out;
}

// C spellings of a signed integer as wide as a pointer, written without spaces.
inline bool names_intptr(const std::string& type) {
    if (type == "intptr_t" || type == "ssize_t" || type == "Py_ssize_t" || type == "ptrdiff_t" ||
        type == "npy_intp") {
        return true;
    }
    if (type == "long" || type == "longint" || type == "signedlong") {
        return sizeof(long) == sizeof(intptr_t);
    }
    if (type == "longlong" || type == "longlongint" || type == "int64_t") {
        return sizeof(long long) == sizeof(intptr_t);
    }
    return false;
}

// A LowLevelCallable's signature string, e.g. "double (double *, double *, long, void *)" as
// SciPy writes it for a ctypes function, or the name a Cython capsule was given.
inline bool signature_matches(const std::string& signature) {
    const std::string text = without_spaces(signature);
    const std::string head = "double(";
    if (text.size() <= head.size() || text.compare(0, head.size(), head) != 0 || text.back() != ')') {
        return false;
    }
    std::string params[4];
    size_t n_params = 0;
    std::string current;
    for (size_t i = head.size(); i + 1 < text.size(); ++i) {
        if (text[i] == ',') {
            if (n_params == 3) {
                return false;
            }
            params[n_params++] = current;
            current.clear();
        } else {
            current += text[i];
        }
    }
    if (n_params != 3) {
        return false;
    }
    params[3] = current;
    const bool point = params[0] == "double*" || params[0] == "constdouble*" || params[0] == "doubleconst*";
    return point && params[1] == "double*" && names_intptr(params[2]) && params[3] == "void*";
}

[[noreturn]] inline void refuse_signature(const std::string& form, const std::string& given) {
    throw py::type_error("log_density as a compiled target (" + form + ") must have the signature " +
                         std::string(compiled_signature) + "; got " + given);
}

inline bool is_ctypes_double_pointer(py::handle type, py::handle ctypes) {
    return PyType_Check(type.ptr()) && PyObject_IsSubclass(type.ptr(), ctypes.attr("_Pointer").ptr()) == 1 &&
           py::object(type.attr("_type_")).is(ctypes.attr("c_double"));
}

// "c_double (LP_c_double, LP_c_double, c_long, c_void_p)"; argtypes may be None.
inline std::string ctypes_signature_text(py::handle restype, py::handle argtypes) {
    auto name = [](py::handle type) {
        return type.is_none() ? std::string("None") : py::str(type.attr("__name__")).cast<std::string>();
    };
    std::string text = name(restype) + " (";
    if (argtypes.is_none()) {
        text += "argtypes not set";
    } else {
        bool first = true;
        for (py::handle type : argtypes) {
            text += (first ? "" : ", ") + name(type);
            first = false;
        }
    }
    return text + ")";
}

// A ctypes function pointer: restype must be c_double; argtypes, when set, must be a pointer
// to c_double twice, a signed integer as wide as a pointer and c_void_p.
inline compiled_function from_ctypes(py::handle function, const std::string& form) {
    py::module_ ctypes = py::module_::import("ctypes");
    const py::object restype = function.attr("restype");
    const py::object argtypes = function.attr("argtypes");
    const py::object c_double = ctypes.attr("c_double");
    const py::object c_void_p = ctypes.attr("c_void_p");
    bool matches = restype.is(c_double);
    if (matches && !argtypes.is_none()) {
        const py::tuple types = py::tuple(argtypes);
        matches = types.size() == 4 && is_ctypes_double_pointer(types[0], ctypes) &&
                  is_ctypes_double_pointer(types[1], ctypes) && types[3].ptr() == c_void_p.ptr();
        if (matches) {
            const py::handle count_type = types[2];
            const bool simple = PyType_Check(count_type.ptr()) &&
                                PyObject_IsSubclass(count_type.ptr(), ctypes.attr("_SimpleCData").ptr()) == 1;
            const std::string code = simple ? py::str(count_type.attr("_type_")).cast<std::string>() : "";
            matches = (code == "l" || code == "q") &&
                      ctypes.attr("sizeof")(count_type).cast<size_t>() == sizeof(intptr_t);
        }
    }
    if (!matches) {
        refuse_signature(form, ctypes_signature_text(restype, argtypes));
    }
    const py::object address = ctypes.attr("cast")(function, c_void_p).attr("value");
    if (address.is_none()) {
        throw py::value_error("log_density as a compiled target (" + form + ") must not be a null function pointer");
    }
    compiled_function out;
    out.pointer = reinterpret_cast<compiled_log_density_t>(address.cast<uintptr_t>());
    return out;
}

inline bool module_starts_with(py::handle obj, const std::string& prefix) {
    const py::object module = py::getattr(py::type::handle_of(obj), "__module__", py::none());
    return py::isinstance<py::str>(module) && module.cast<std::string>().rfind(prefix, 0) == 0;
}

}  // namespace detail

// The compiled function behind obj, or nullopt when obj is none of the compiled forms (a plain
// Python callable, None, ...). A compiled form with another signature is refused with a
// TypeError that names the expected one.
inline std::optional<compiled_function> compiled_function_from(py::handle obj) {
    if (py::isinstance<evaluation_batch>(obj)) {
        compiled_function out;
        out.pointer = &evaluation_batch::evaluate;
        out.user_data = &obj.cast<evaluation_batch&>();
        return out;
    }
    // scipy.LowLevelCallable: a tuple whose first item is a capsule named by the signature,
    // with the user_data pointer as its context. SciPy is imported if one exists.
    const py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains("scipy._lib._ccallback")) {
        const py::object low_level = modules["scipy._lib._ccallback"].attr("LowLevelCallable");
        if (py::isinstance(obj, low_level)) {
            PyObject* capsule = PyTuple_GetItem(obj.ptr(), 0);
            if (capsule == nullptr || !PyCapsule_CheckExact(capsule)) {
                PyErr_Clear();
                throw py::type_error("log_density as a scipy.LowLevelCallable must hold a function capsule");
            }
            const char* name = PyCapsule_GetName(capsule);
            const std::string signature = name != nullptr ? name : "no signature";
            if (!detail::signature_matches(signature)) {
                detail::refuse_signature("scipy.LowLevelCallable", signature);
            }
            compiled_function out;
            out.pointer = reinterpret_cast<compiled_log_density_t>(PyCapsule_GetPointer(capsule, name));
            out.user_data = PyCapsule_GetContext(capsule);
            if (PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            }
            if (out.pointer == nullptr) {
                throw py::value_error("log_density as a compiled target must not be a null function pointer");
            }
            return out;
        }
    }
    // A numba cfunc carries its signature in its ctypes view.
    if (detail::module_starts_with(obj, "numba") && py::hasattr(obj, "ctypes") && py::hasattr(obj, "address")) {
        return detail::from_ctypes(obj.attr("ctypes"), "numba cfunc");
    }
    if (py::isinstance(obj, py::module_::import("ctypes").attr("_CFuncPtr"))) {
        return detail::from_ctypes(obj, "ctypes function pointer");
    }
    return std::nullopt;
}

// Module functions for Python code that handles targets: whether an object is a compiled
// target (a wrong signature raises), and one evaluation of it.
inline void define_compiled_functions(py::module_& module) {
    module.def(
        "is_compiled_target", [](const py::object& obj) { return compiled_function_from(obj).has_value(); },
        py::arg("obj"),
        "Whether obj is a compiled target (a scipy.LowLevelCallable, numba cfunc or ctypes function pointer);\n"
        "one of these forms with a signature other than double (const double *x, double *grad, intptr_t n,\n"
        "void *user_data) raises TypeError.");
    module.def(
        "compiled_value_and_grad",
        [](const py::object& target, const ColVec_t& x) {
            const std::optional<compiled_function> function = compiled_function_from(target);
            if (!function) {
                throw py::type_error("target must be a compiled target; got " +
                                     std::string(Py_TYPE(target.ptr())->tp_name));
            }
            ColVec_t grad = ColVec_t::Zero(x.size());
            const fp_t value = compiled_target(*function, nullptr)(x, grad);
            return py::make_tuple(value, grad);
        },
        py::arg("target"), py::arg("x"),
        "(log density, gradient) of a compiled target at the 1-D float64 array x, from one call.");
}

// A sample argument that binds only to a compiled target.
struct compiled_log_density {
    compiled_function function;
};

}  // namespace vesko

namespace pybind11::detail {

template <>
struct type_caster<vesko::compiled_log_density> {
    PYBIND11_TYPE_CASTER(vesko::compiled_log_density, const_name("CompiledLogDensity"));

    bool load(handle src, bool /*convert*/) {
        std::optional<vesko::compiled_function> function = vesko::compiled_function_from(src);
        if (!function) {
            return false;
        }
        value.function = *function;
        return true;
    }
};

}  // namespace pybind11::detail
