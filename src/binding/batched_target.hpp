// Chains on threads that share one Python function of many points (a JAX function mapped over
// rows, say), so that the function's fixed cost per call is paid once per round rather than
// once per chain. Each chain's evaluation waits, without the GIL, until every chain of the
// batch has asked for one; the last to ask calls the function once for all of them with the
// GIL. The chains see it as a compiled target (double (const double*, double*, intptr_t, void*))
// whose user data is the batch.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace vesko {

namespace py = pybind11;

class evaluation_batch {
public:
    // function(points, count) -> array of shape (>= count, n + 1) whose row i holds the log
    // density at points[i] and then its gradient, for i < count; points is a (capacity, n)
    // float64 array that the batch reuses (rows from count on are stale).
    evaluation_batch(py::object function, intptr_t n, intptr_t capacity)
        : function_(std::move(function)), n_(n), capacity_(capacity) {
        if (!PyCallable_Check(function_.ptr())) {
            throw py::type_error("function must be callable, function(points, count) -> array; got " +
                                 std::string(Py_TYPE(function_.ptr())->tp_name));
        }
        if (n < 1) {
            throw py::value_error("n must be at least 1; got " + std::to_string(n));
        }
        if (capacity < 1 || capacity > max_capacity) {
            throw py::value_error("capacity must be between 1 and " + std::to_string(max_capacity) + "; got " +
                                  std::to_string(capacity));
        }
        points_ = py::array_t<double>({static_cast<py::ssize_t>(capacity), static_cast<py::ssize_t>(n)});
        points_data_ = points_.mutable_data();
        pending_.reserve(static_cast<size_t>(capacity));
        round_.reserve(static_cast<size_t>(capacity));
    }
    evaluation_batch(const evaluation_batch&) = delete;
    evaluation_batch& operator=(const evaluation_batch&) = delete;

    static constexpr intptr_t max_capacity = 100000;

    // A chain joins before its first evaluation; the others wait for its evaluations from then on.
    void enter() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (members_ == capacity_) {
            throw std::length_error("the batch already holds " + std::to_string(capacity_) + " chains");
        }
        ++members_;
    }

    // A chain is done: nobody waits for it any more, and a round it held up starts now.
    void leave() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (members_ > 0) {
            --members_;
        }
        if (!running_ && !pending_.empty() && static_cast<intptr_t>(pending_.size()) >= members_) {
            lead(lock);
        }
    }

    intptr_t members() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return members_;
    }
    intptr_t n() const { return n_; }
    intptr_t capacity() const { return capacity_; }
    uint64_t calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    // For chains run as fibres on one thread (fibre_chains.hpp), which gather their rounds
    // themselves and call the function with the same reused points.
    const py::object& function() const { return function_; }
    const py::array_t<double>& points() const { return points_; }
    double* points_data() { return points_data_; }
    void count_call() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++calls_;
    }

    // The compiled-target entry point: the log density at x and, when grad is not null, its
    // gradient. Called without the GIL. A call from outside any chain (members 0) runs alone.
    static double evaluate(const double* x, double* grad, intptr_t n, void* user_data) {
        return static_cast<evaluation_batch*>(user_data)->submit(x, grad, n);
    }

private:
    struct request {
        const double* x;
        double* grad;
        double value = 0.0;
        PyObject* error = nullptr;  // a new reference when the call failed
        bool done = false;
    };

    double submit(const double* x, double* grad, intptr_t n) {
        if (n != n_) {
            throw std::invalid_argument("the batch evaluates points of " + std::to_string(n_) +
                                        " coordinates; got " + std::to_string(n));
        }
        request mine{x, grad};
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A round being evaluated reads the point rows: the next one gathers after it.
            while (running_ || static_cast<intptr_t>(pending_.size()) == capacity_) {
                changed_.wait(lock);
            }
            pending_.push_back(&mine);
            if (static_cast<intptr_t>(pending_.size()) >= members_) {
                lead(lock);
            } else {
                changed_.wait(lock, [&] { return mine.done; });
            }
        }
        if (mine.error != nullptr) {
            py::gil_scoped_acquire gil;
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(mine.error)), mine.error);
            Py_DECREF(mine.error);
            throw py::error_already_set();
        }
        return mine.value;
    }

    // Evaluates every pending request: called and left with the lock held, which it drops
    // while the function runs. Requests made meanwhile wait for the next round.
    void lead(std::unique_lock<std::mutex>& lock) {
        running_ = true;
        round_.swap(pending_);
        lock.unlock();
        const size_t count = round_.size();
        for (size_t row = 0; row < count; ++row) {
            std::memcpy(points_data_ + row * static_cast<size_t>(n_), round_[row]->x,
                        static_cast<size_t>(n_) * sizeof(double));
        }
        {
            py::gil_scoped_acquire gil;
            call(count);
        }
        lock.lock();
        for (request* each : round_) {
            each->done = true;
        }
        round_.clear();
        ++calls_;
        running_ = false;
        changed_.notify_all();
    }

    // The function on the first count rows; its results, or the error it raised, go into the
    // requests. With the GIL.
    void call(size_t count) {
        PyObject* failure = nullptr;
        try {
            py::object out = function_(points_, py::int_(count));
            auto rows = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(out);
            if (!rows || rows.ndim() != 2 || rows.shape(0) < static_cast<py::ssize_t>(count) ||
                rows.shape(1) != static_cast<py::ssize_t>(n_ + 1)) {
                PyErr_Clear();
                std::ostringstream msg;
                msg << "the batched function must return a float64 array of shape (" << count << ", " << n_ + 1
                    << "): per point the log density, then the gradient; got "
                    << std::string(py::str(py::repr(out)).cast<std::string>().substr(0, 200));
                throw py::type_error(msg.str());
            }
            const double* data = rows.data();
            for (size_t row = 0; row < count; ++row) {
                const double* values = data + row * static_cast<size_t>(n_ + 1);
                round_[row]->value = values[0];
                if (round_[row]->grad != nullptr) {
                    std::memcpy(round_[row]->grad, values + 1, static_cast<size_t>(n_) * sizeof(double));
                }
            }
            return;
        } catch (py::error_already_set& raised) {
            py::object error = raised.value();
            failure = error.release().ptr();
        } catch (py::builtin_exception& raised) {
            raised.set_error();
            py::error_already_set fetched;
            py::object error = fetched.value();
            failure = error.release().ptr();
        } catch (const std::exception& raised) {
            failure = PyObject_CallFunction(PyExc_RuntimeError, "s", raised.what());
            if (failure == nullptr) {
                py::error_already_set fetched;
                py::object error = fetched.value();
                failure = error.release().ptr();
            }
        }
        for (size_t row = 0; row < count; ++row) {
            Py_INCREF(failure);
            round_[row]->error = failure;
        }
        Py_DECREF(failure);
    }

    py::object function_;
    const intptr_t n_;
    const intptr_t capacity_;
    py::array_t<double> points_;
    double* points_data_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    intptr_t members_ = 0;
    bool running_ = false;
    uint64_t calls_ = 0;
    std::vector<request*> pending_;  // asked for the next round
    std::vector<request*> round_;    // being evaluated
};

inline void define_evaluation_batch(py::module_& module) {
    py::class_<evaluation_batch>(module, "EvaluationBatch",
                                 "Chains on threads sharing one function of many points: each evaluation waits\n"
                                 "until every member chain has asked for one, then one call serves them all.\n"
                                 "Pass it as a compiled target; enter() before a chain runs on it, leave() after.")
        .def(py::init<py::object, intptr_t, intptr_t>(), py::arg("function"), py::arg("n"), py::arg("capacity"),
             "function(points, count) -> array (>= count, n + 1): per row the log density at points[i], then\n"
             "its gradient; points is a reused (capacity, n) float64 array of which the first count rows hold\n"
             "the round's points.")
        .def("enter", &evaluation_batch::enter, py::call_guard<py::gil_scoped_release>(),
             "A chain joins: rounds wait for its evaluations until it leaves.")
        .def("leave", &evaluation_batch::leave, py::call_guard<py::gil_scoped_release>(),
             "A chain is done: rounds no longer wait for it.")
        .def_property_readonly("members", &evaluation_batch::members, "Chains joined now.")
        .def_property_readonly("n", &evaluation_batch::n, "Coordinates of a point.")
        .def_property_readonly("capacity", &evaluation_batch::capacity, "Most points in one call.")
        .def_property_readonly("calls", &evaluation_batch::calls, "Calls of the function so far.");
}

}  // namespace vesko
