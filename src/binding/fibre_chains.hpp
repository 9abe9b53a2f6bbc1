// Several chains of a batched target run on one thread, each as a fibre: a stack of its own and
// a user-space context switch. A chain that needs an evaluation suspends; when every chain on
// the thread waits, the thread calls the batched function once for all of them (with the GIL)
// and resumes each with its row. No thread hand-off, wake-up or lock is paid per evaluation.
//
// The chains' code, random streams and evaluations are those of adaptive_nuts_chain on an
// evaluation_batch, so the draws are the same bit for bit. Fibres run no Python: whatever a
// chain's run does in Python (its callback, its writer) is handed to the thread's own stack, where
// the GIL is taken, so Python never sees a foreign stack. An exception in a fibre ends that chain
// only and is carried out as its result's "error".
#pragma once

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "binding/adaptive_binding.hpp"
#include "binding/batched_target.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VESKO_FIBRES_ANNOTATE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESKO_FIBRES_ANNOTATE_ASAN 1
#endif
#endif
#ifdef VESKO_FIBRES_ANNOTATE_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace vesko {

namespace fibres {

using adaptive::adaptive_chain_job;
using adaptive::adaptive_job_result;
using adaptive::caught_error;
using adaptive::exception_object;
using adaptive::run_adaptive_job;

// A fibre's stack: mapped (pages are committed only when touched), with an inaccessible page
// below it so that an overflow faults instead of writing over other memory.
class fibre_stack {
public:
    static constexpr size_t usable_bytes = size_t{1} << 20;

    fibre_stack() {
        guard_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        mapped_ = usable_bytes + guard_;
        base_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ == MAP_FAILED) {
            throw std::bad_alloc();
        }
        if (mprotect(base_, guard_, PROT_NONE) != 0) {
            munmap(base_, mapped_);
            throw std::bad_alloc();
        }
    }
    fibre_stack(const fibre_stack&) = delete;
    fibre_stack& operator=(const fibre_stack&) = delete;
    ~fibre_stack() { munmap(base_, mapped_); }

    void* bottom() const { return static_cast<char*>(base_) + guard_; }
    size_t size() const { return usable_bytes; }

private:
    void* base_ = nullptr;
    size_t mapped_ = 0;
    size_t guard_ = 0;
};

enum class fibre_state { ready, wants_evaluation, wants_python, finished };

struct chain_fibre {
    adaptive_chain_job* job = nullptr;
    fibre_stack stack;
    ucontext_t context{};
    ucontext_t* host = nullptr;
    fibre_state state = fibre_state::ready;
    bool started = false;
    bool reported = false;

    // An evaluation asked for: the point, where its gradient goes, and what came back.
    const double* x = nullptr;
    double* grad = nullptr;
    double value = 0.0;
    std::exception_ptr evaluation_error;

    // Python to run on the thread's own stack: section_call(section), and what it raised.
    void (*section_call)(void*) = nullptr;
    void* section = nullptr;
    std::exception_ptr section_error;

    std::exception_ptr failure;  // what ended the run, if anything did
    py::object failure_object = py::none();  // that failure as Python's, once reported

    // The sanitizer's bookkeeping of the stacks switched between.
    void* fake_stack = nullptr;
    const void* host_bottom = nullptr;
    size_t host_size = 0;

    // Back to the thread's own stack until resumed.
    void suspend() {
#ifdef VESKO_FIBRES_ANNOTATE_ASAN
        __sanitizer_start_switch_fiber(&fake_stack, host_bottom, host_size);
#endif
        swapcontext(&context, host);
#ifdef VESKO_FIBRES_ANNOTATE_ASAN
        __sanitizer_finish_switch_fiber(fake_stack, &host_bottom, &host_size);
#endif
    }

    double evaluate(const double* point, double* gradient) {
        x = point;
        grad = gradient;
        state = fibre_state::wants_evaluation;
        suspend();
        if (evaluation_error) {
            std::exception_ptr error = evaluation_error;
            evaluation_error = nullptr;
            std::rethrow_exception(error);
        }
        return value;
    }

    template <typename Section>
    void run_python(Section& python) {
        section_call = [](void* erased) { (*static_cast<Section*>(erased))(); };
        section = &python;
        state = fibre_state::wants_python;
        suspend();
        if (section_error) {
            std::exception_ptr error = section_error;
            section_error = nullptr;
            std::rethrow_exception(error);
        }
    }
};

// The core's target inside a fibre: each evaluation suspends the fibre until its round is done.
class fibre_kernel {
public:
    explicit fibre_kernel(chain_fibre& fibre) : fibre_(&fibre) {}

    fp_t operator()(const ColVec_t& point, ColVec_t& grad_out) const {
        return fibre_->evaluate(point.data(), grad_out.data());
    }

private:
    chain_fibre* fibre_;
};

// The fibre being started: makecontext passes only ints, so the entry reads it from here.
inline thread_local chain_fibre* starting_fibre = nullptr;

inline void fibre_entry() {
    chain_fibre* self = starting_fibre;
#ifdef VESKO_FIBRES_ANNOTATE_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &self->host_bottom, &self->host_size);
#endif
    try {
        fibre_kernel kernel(*self);
        run_adaptive_job(*self->job, kernel, [self](auto&& python) { self->run_python(python); });
    } catch (...) {  // nothing may unwind past the fibre's first frame
        self->failure = std::current_exception();
    }
    self->state = fibre_state::finished;
#ifdef VESKO_FIBRES_ANNOTATE_ASAN
    __sanitizer_start_switch_fiber(nullptr, self->host_bottom, self->host_size);  // this stack is done
#endif
    setcontext(self->host);  // never resumed
}

// The batched function on the waiting fibres' points, their values and gradients written back,
// or the error it raised given to each of them. With the GIL.
// `kick`, when not None, is raised instead of calling the function.
inline void evaluate_round(evaluation_batch& batch, const std::vector<chain_fibre*>& round, bool check_signals,
                           const py::object& kick) {
    const size_t n = static_cast<size_t>(batch.n());
    const size_t count = round.size();
    double* points = batch.points_data();
    for (size_t row = 0; row < count; ++row) {
        std::memcpy(points + row * n, round[row]->x, n * sizeof(double));
    }
    try {
        if (!kick.is_none()) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(kick.ptr())), kick.ptr());
            throw py::error_already_set();
        }
        if (check_signals && PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        py::object out = batch.function()(batch.points(), py::int_(count));
        batch.count_call();
        auto rows = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(out);
        if (!rows || rows.ndim() != 2 || rows.shape(0) < static_cast<py::ssize_t>(count) ||
            rows.shape(1) != static_cast<py::ssize_t>(n + 1)) {
            PyErr_Clear();
            std::ostringstream msg;
            msg << "the batched function must return a float64 array of shape (" << count << ", " << n + 1
                << "): per point the log density, then the gradient; got "
                << std::string(py::str(py::repr(out)).cast<std::string>().substr(0, 200));
            throw py::type_error(msg.str());
        }
        const double* data = rows.data();
        for (size_t row = 0; row < count; ++row) {
            const double* values = data + row * (n + 1);
            round[row]->value = values[0];
            std::memcpy(round[row]->grad, values + 1, n * sizeof(double));
        }
        return;
    } catch (const std::exception&) {
        // Each chain gets an exception of its own that stands for the same Python error.
        py::object error = caught_error(std::current_exception());
        for (chain_fibre* fibre : round) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
            try {
                throw py::error_already_set();
            } catch (...) {
                fibre->evaluation_error = std::current_exception();
            }
        }
    }
}

// Runs the jobs as fibres on the calling thread, all sharing `batch` (capacity at least the
// number of jobs); on_done(index, result) is called for each as it ends, result as
// adaptive_nuts_chain returns it. With the GIL; it is released while the chains run.
//
// A KeyboardInterrupt raised in this thread from outside (vesko._parallel's kick, which ends the
// chains of a thread that did not stop when asked) lands wherever Python runs next: in the batched
// function or a callback it ends the chains there, as any error does. In on_done it may come before
// the result was taken, so on_done is called once more with the same result (it must take a
// result once only), and the interrupt goes to the chains still running, at their next evaluation.
inline void run_fibre_chains(evaluation_batch& batch, const std::vector<adaptive_chain_job*>& jobs,
                             const py::object& on_done) {
    if (static_cast<intptr_t>(jobs.size()) > batch.capacity()) {
        throw py::value_error("the batch evaluates at most " + std::to_string(batch.capacity()) +
                              " chains at once; got " + std::to_string(jobs.size()));
    }
    if (batch.members() != 0) {
        throw py::value_error("the batch is in use by chains on threads");
    }
    for (adaptive_chain_job* job : jobs) {
        if (!job->compiled || job->compiled->user_data != static_cast<void*>(&batch)) {
            throw py::value_error("every job must have been made with this batch as its target");
        }
    }
    const bool check_signals = handles_signals();
    std::vector<std::unique_ptr<chain_fibre>> fibres;
    fibres.reserve(jobs.size());
    ucontext_t host{};
    for (adaptive_chain_job* job : jobs) {
        auto fibre = std::make_unique<chain_fibre>();
        fibre->job = job;
        fibre->host = &host;
        if (getcontext(&fibre->context) != 0) {
            throw std::runtime_error("getcontext failed");
        }
        fibre->context.uc_stack.ss_sp = fibre->stack.bottom();
        fibre->context.uc_stack.ss_size = fibre->stack.size();
        fibre->context.uc_link = nullptr;
        makecontext(&fibre->context, &fibre_entry, 0);
        fibres.push_back(std::move(fibre));
    }
    auto resume = [&host](chain_fibre& fibre) {
        if (!fibre.started) {
            fibre.started = true;
            starting_fibre = &fibre;
        }
#ifdef VESKO_FIBRES_ANNOTATE_ASAN
        void* host_fake_stack = nullptr;
        __sanitizer_start_switch_fiber(&host_fake_stack, fibre.stack.bottom(), fibre.stack.size());
#endif
        swapcontext(&host, &fibre.context);
#ifdef VESKO_FIBRES_ANNOTATE_ASAN
        __sanitizer_finish_switch_fiber(host_fake_stack, nullptr, nullptr);
#endif
    };

    std::exception_ptr on_done_error;  // the first, raised once every chain has ended
    py::object kick = py::none();      // a KeyboardInterrupt on_done raised, for the chains still running
    size_t running = fibres.size();
    std::vector<chain_fibre*> round;
    round.reserve(fibres.size());
    while (running > 0) {
        {
            py::gil_scoped_release no_gil;
            for (auto& fibre : fibres) {
                if (fibre->state == fibre_state::ready) {
                    resume(*fibre);
                }
            }
        }
        bool any_ready = false;
        for (auto& fibre : fibres) {
            if (fibre->state == fibre_state::wants_python) {
                try {
                    fibre->section_call(fibre->section);
                } catch (...) {
                    fibre->section_error = std::current_exception();
                }
                fibre->state = fibre_state::ready;
                any_ready = true;
            } else if (fibre->state == fibre_state::finished && !fibre->reported) {
                fibre->reported = true;
                --running;
                for (int attempt = 0; attempt < 2; ++attempt) {
                    try {
                        py::object error = py::none();
                        if (fibre->failure) {
                            try {
                                error = caught_error(fibre->failure);
                            } catch (...) {
                                error = exception_object(PyExc_RuntimeError,
                                                         "the chain ended with an unknown exception");
                            }
                            fibre->failure = nullptr;
                            fibre->failure_object = error;
                        }
                        on_done(py::int_(&fibre - fibres.data()),
                                adaptive_job_result(*fibre->job, fibre->failure_object));
                        break;
                    } catch (py::error_already_set& raised) {
                        if (raised.matches(PyExc_KeyboardInterrupt)) {
                            if (kick.is_none()) {
                                kick = raised.value();
                            }
                            continue;
                        }
                        if (!on_done_error) {
                            on_done_error = std::current_exception();
                        }
                        break;
                    } catch (...) {
                        if (!on_done_error) {
                            on_done_error = std::current_exception();
                        }
                        break;
                    }
                }
            }
        }
        if (any_ready) {
            continue;
        }
        round.clear();
        for (auto& fibre : fibres) {
            if (fibre->state == fibre_state::wants_evaluation) {
                round.push_back(fibre.get());
            }
        }
        if (!round.empty()) {
            evaluate_round(batch, round, check_signals, kick);
            for (chain_fibre* fibre : round) {
                fibre->state = fibre_state::ready;
            }
        }
    }
    if (on_done_error) {
        std::rethrow_exception(on_done_error);
    }
}

}  // namespace fibres

inline void define_fibre_chains(py::module_& module) {
    py::class_<adaptive::adaptive_chain_job>(module, "AdaptiveChainJob",
                                             "One chain's checked arguments (from adaptive_nuts_job), to run once by\n"
                                             "run_fibre_chains.");
    define_with_chain_arguments(
        module, "adaptive_nuts_job", &adaptive::adaptive_nuts_job,
        "One chain's job: adaptive_nuts_chain's arguments, checked as it checks them, for run_fibre_chains.");
    module.def(
        "run_fibre_chains",
        [](evaluation_batch& batch, const py::list& jobs, const py::object& on_done) {
            if (!PyCallable_Check(on_done.ptr())) {
                throw py::type_error("on_done must be callable, on_done(index, result); got " +
                                     detail::type_name(on_done.ptr()));
            }
            std::vector<adaptive::adaptive_chain_job*> pointers;
            for (py::handle item : jobs) {
                if (!py::isinstance<adaptive::adaptive_chain_job>(item)) {
                    throw py::type_error("jobs must be a list of AdaptiveChainJob; got an item of type " +
                                         detail::type_name(item.ptr()));
                }
                adaptive::adaptive_chain_job& job = item.cast<adaptive::adaptive_chain_job&>();
                if (job.ran) {
                    throw py::value_error("a job runs only once; make another with adaptive_nuts_job");
                }
                pointers.push_back(&job);
            }
            for (adaptive::adaptive_chain_job* job : pointers) {
                job->ran = true;
            }
            fibres::run_fibre_chains(batch, pointers, on_done);
        },
        py::arg("batch"), py::arg("jobs"), py::arg("on_done"),
        "Run the jobs (made by adaptive_nuts_job with batch as their target) as fibres on this thread,\n"
        "their evaluations gathered into one call of the batch's function per round. on_done(index,\n"
        "result) is called as each chain ends, result as adaptive_nuts_chain returns it; the draws are\n"
        "those adaptive_nuts_chain draws. An on_done that raises KeyboardInterrupt is called once more\n"
        "with the same result, and the chains still running end with that KeyboardInterrupt.");
}

}  // namespace vesko
