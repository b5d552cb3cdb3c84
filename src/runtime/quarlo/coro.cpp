/*
 * Runs C++20 coroutine bodies as Python coroutine objects, and adds an `async with` equivalent and
 * callable event listeners on top. A Python `send` or `throw` goes through `advance` and `step`,
 * which first feeds the iterator the body is waiting on and resumes the C++ frame only when that
 * iterator has finished or failed. The awaiters and `step` meet in `Root`: `inner` holds the
 * pending iterator, and `transfer` and `error` carry values and exceptions across the suspension.
 * Functions returning a Python pointer follow the C API convention of null with an error set,
 * while the nanobind-facing ones throw.
 */
#include "quarlo/coro.hpp"

#include <cstring>

namespace quarlo {
namespace coro_detail {

// A step moves Created or Suspended to Running, and from there to Suspended or Done. `throw` and
// `close` take a Created coroutine straight to Done, and the collector's `clear` does so from
// either resting state. Done is final: `check_runnable` refuses every later send or throw.
enum class State : unsigned char { Created, Suspended, Running, Done };

// The native coroutine object. Frames of nested child bodies hang below
// `top`; `leaf` is the innermost one, where a suspended body waits.
struct Root {
    PyObject_HEAD
    std::coroutine_handle<Async<nb::object>::promise_type> top;
    // Type-erased, because the innermost body need not be `top`. A type-erased handle cannot give
    // its promise, so `leaf_promise` is kept beside it and the two must be changed together.
    std::coroutine_handle<> leaf;
    PromiseBase* leaf_promise;
    PyObject* inner;     // the iterator being delegated to, while suspended
    PyObject* transfer;  // the value yielded out, or sent back in
    PyObject* error;     // the exception to raise at the leaf's co_await
    PyObject* owner;     // kept alive with the frame
    // The pointer is stored without copying the text, so the string must outlive the coroutine.
    const char* qualname;
    State state;
};

namespace {

// ---------------------------------------------------------------------------
// Errors

std::exception_ptr pending_translation;

// nanobind's own dispatcher turns a C++ exception into a Python error, with
// every translator the modules registered.
PyObject* translator() {
    // The exchange empties the global before rethrowing, so the exception is not kept alive after
    // its translation. The function object is created on first use and its reference is never
    // released.
    static PyObject* fn = nb::cpp_function([]() { std::rethrow_exception(std::exchange(pending_translation, {})); }).release().ptr();
    return fn;
}

// The Python exception object for a C++ exception (a new reference).
PyObject* exception_object(std::exception_ptr error) {
    // A Python error that passed through C++ is handed back as the very same exception object,
    // which keeps its identity, traceback and attributes. Other exceptions fall out of the empty
    // handler and go through nanobind's translators below.
    try {
        std::rethrow_exception(error);
    } catch (nb::python_error& e) {
        PyObject* value = e.value().ptr();
        if (value) return Py_NewRef(value);
    } catch (...) {
    }
    pending_translation = error;
    // The call is expected to fail: its only purpose is to leave the translated error set, which
    // is then fetched and cleared. If it somehow leaves none, a SystemError is built so that
    // callers still get an exception.
    PyObject* r = PyObject_CallNoArgs(translator());
    Py_XDECREF(r);
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) exc = PyObject_CallOneArg(PyExc_SystemError, nb::str("C++ exception without a Python error").ptr());
    return exc;
}

// Python's coroutines turn an escaping StopIteration into RuntimeError, so
// the caller cannot mistake it for completion.
PyObject* guard_stop_iteration(PyObject* exc) {
    // Consumes the reference to `exc` and returns an owned one, so the caller simply replaces its
    // pointer with the result.
    if (!PyErr_GivenExceptionMatches(exc, PyExc_StopIteration)) return exc;
    PyObject* rt = PyObject_CallOneArg(PyExc_RuntimeError, nb::str("coroutine raised StopIteration").ptr());
    if (!rt) {
        Py_DECREF(exc);
        return PyErr_GetRaisedException();
    }
    // Both setters steal a reference. The extra one made here pays for the context, and the
    // caller's original reference pays for the cause.
    PyException_SetContext(rt, Py_NewRef(exc));
    PyException_SetCause(rt, exc);
    return rt;
}

// Turns a return value into the StopIteration that `send`, `throw` and `__next__` report
// completion with. It consumes `value`; if the exception cannot be built, the error from that
// attempt stays set instead.
void set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (e) PyErr_SetRaisedException(e);
}

// ---------------------------------------------------------------------------
// The type

PyTypeObject* root_type();

// Recognises generators marked by `types.coroutine`, which may be awaited although their type has
// no `__await__`. PyGen_GetCode returns a new reference, hence the release after reading the flag.
bool is_iterable_coroutine(PyObject* o) {
    if (!PyGen_CheckExact(o)) return false;
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    bool flag = code->co_flags & CO_ITERABLE_COROUTINE;
    Py_DECREF(code);
    return flag;
}

// The iterator that `await o` drives, as the interpreter finds it.
PyObject* awaitable_iter(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    // Coroutines and flagged generators are driven directly, without calling `__await__`.
    if (tp == &PyCoro_Type || is_iterable_coroutine(o)) return Py_NewRef(o);
    if (tp == root_type()) {
        // A native coroutine is also its own iterator here, with no wrapper allocated. A non-null
        // `inner` means that it is already waiting on something, so a second awaiter is refused. A
        // finished one passes this test and is rejected by `check_runnable` at the first send.
        if (reinterpret_cast<Root*>(o)->inner) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        return Py_NewRef(o);
    }
    unaryfunc getter = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", tp->tp_name);
        return nullptr;
    }
    PyObject* it = getter(o);
    if (!it) return nullptr;
    // An `__await__` that returns a coroutine is an error in Python too; it must return a plain
    // iterator.
    if (Py_TYPE(it) == &PyCoro_Type || is_iterable_coroutine(it)) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

// Frees the C++ frame at most once. `top` is emptied before `destroy()` because destructors of the
// body's locals can run Python code that comes back to this object and must find no frame. The
// owner goes last, since the frame may refer to things it keeps alive until its destructors have
// run.
void destroy_frame(Root* r) {
    if (r->top) {
        auto top = std::exchange(r->top, {});
        r->leaf = {};
        r->leaf_promise = nullptr;
        top.destroy();
    }
    Py_CLEAR(r->owner);
}

// Runs the body from its leaf until it suspends on a Python awaitable or
// the top body finishes; a finished child hands control back to its parent.
void drive(Root* r) {
    // Each turn resumes one frame. Suppose A awaits B and B waits on Python: the leaf is B. When B
    // finishes, the leaf becomes A and the loop resumes it. If A then awaits another Python object
    // and suspends, `leaf.done()` is false and the loop ends.
    for (;;) {
        r->leaf.resume();
        // `resume()` may itself have moved `leaf` down to a newly started child through
        // `await_suspend`, so the field is read again here rather than remembered from before the
        // call.
        if (!r->leaf.done()) return;
        PromiseBase* p = r->leaf_promise;
        if (!p->parent) return;
        // Unlinks the child from its parent before the parent runs, because resuming the parent
        // may destroy the child's frame and `p` with it.
        r->leaf = std::exchange(p->parent, {});
        r->leaf_promise = std::exchange(p->parent_promise, nullptr);
    }
}

// Hands an exception to the iterator being delegated to, as `yield from`
// does. Returns false when it must be raised at the leaf instead (`*exc`
// may then have been replaced by an error of closing the iterator).
bool throw_into_inner(PyObject* inner, PyObject** exc, PySendResult* status, PyObject** out) {
    if (PyErr_GivenExceptionMatches(*exc, PyExc_GeneratorExit)) {
        // The iterator is closed first; an error of closing it is raised at
        // the leaf in place of GeneratorExit.
        PyObject* close = nullptr;
        bool failed = PyObject_GetOptionalAttrString(inner, "close", &close) < 0;
        if (close) {
            PyObject* r = PyObject_CallNoArgs(close);
            failed = r == nullptr;
            Py_XDECREF(r);
            Py_DECREF(close);
        }
        if (failed) {
            Py_DECREF(*exc);
            *exc = PyErr_GetRaisedException();
        }
        return false;
    }
    PyObject* meth = nullptr;
    if (PyObject_GetOptionalAttrString(inner, "throw", &meth) < 0) {
        Py_DECREF(*exc);
        *exc = PyErr_GetRaisedException();
        return false;
    }
    // An iterator without `throw`, such as a plain `__iter__` result, cannot receive the
    // exception. `*exc` is left untouched for the caller to raise at the leaf.
    if (!meth) return false;
    PyObject* res = PyObject_CallOneArg(meth, *exc);
    Py_DECREF(meth);
    // From here the exception counts as delivered. The function returns true with `*exc` null, and
    // the outcome is in `*status`; for PYGEN_ERROR the Python error is still set and the caller
    // fetches it.
    Py_CLEAR(*exc);
    if (res) {
        *status = PYGEN_NEXT;
        *out = res;
    } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        // StopIteration means that the iterator handled the exception and finished. Its `value`
        // becomes the result of the co_await, just as if a send had completed it.
        PyObject* stop = PyErr_GetRaisedException();
        *out = PyObject_GetAttrString(stop, "value");
        Py_DECREF(stop);
        *status = *out ? PYGEN_RETURN : PYGEN_ERROR;
    } else {
        *status = PYGEN_ERROR;
    }
    return true;
}

// How deeply coroutine steps nest inside one another (a coroutine awaiting
// a coroutine ...): bounded like the interpreter's own recursion, so a
// runaway chain raises RecursionError instead of overflowing the C stack.
int step_depth = 0;

// Declared ahead because `advance` wraps it with the depth count. Other code should go through
// `advance`, or nested steps would escape the limit.
PySendResult step(Root* r, PyObject* arg, PyObject* exc, PyObject** out);

// One step: send `arg` (borrowed) or throw `exc` (owned) into a started or
// just-created coroutine. The caller checked that it is not running or done.
PySendResult advance(Root* r, PyObject* arg, PyObject* exc, PyObject** out) {
    // The limit is read only past a shallow depth: reading it costs a
    // thread-state lookup on every step otherwise.
    if (step_depth >= 50 && step_depth >= Py_GetRecursionLimit()) {
        Py_XDECREF(exc);
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while running a coroutine");
        return PYGEN_ERROR;
    }
    ++step_depth;
    PySendResult s = step(r, arg, exc, out);
    --step_depth;
    return s;
}

// Works in two phases. The pending iterator gets the value or exception first; if it yields again,
// the C++ body is not touched. Otherwise its outcome is stored in `transfer` or `error` and the
// body is resumed, where `PyAwait::await_resume` picks it up.
PySendResult step(Root* r, PyObject* arg, PyObject* exc, PyObject** out) {
    // Set before any Python code can run, so that a re-entrant `send`, `throw` or `close` on the
    // same coroutine is rejected rather than resuming a frame that is already executing.
    r->state = State::Running;
    if (r->inner) {
        PySendResult status = PYGEN_ERROR;
        PyObject* res = nullptr;
        bool forwarded = true;
        if (exc)
            forwarded = throw_into_inner(r->inner, &exc, &status, &res);
        else
            status = PyIter_Send(r->inner, arg, &res);
        if (forwarded) {
            // The value goes straight out and `inner` stays in place. If an iterator yields three
            // times before returning, its first value comes from `await_ready`, the next two pass
            // through here, and only the following send resumes the body.
            if (status == PYGEN_NEXT) {
                r->state = State::Suspended;
                *out = res;
                return PYGEN_NEXT;
            }
            // Must be emptied before `drive`: the resumed body may await something else, and
            // `await_ready` then stores a new iterator in `inner` without releasing an old one.
            Py_CLEAR(r->inner);
            if (status == PYGEN_RETURN)
                r->transfer = res;
            else
                r->error = PyErr_GetRaisedException();
        } else {
            // The exception could not be delivered to the iterator, or closing it produced another
            // one. Either way the wait is over and the body gets the exception at its co_await.
            Py_CLEAR(r->inner);
            r->error = exc;
        }
    } else if (exc) {
        r->error = exc;
    }
    drive(r);
    // The body waits on Python again. `await_ready` left the first yielded value in `transfer`,
    // and taking it out leaves the field free for the value sent back later.
    if (!r->top.done()) {
        r->state = State::Suspended;
        *out = std::exchange(r->transfer, nullptr);
        return PYGEN_NEXT;
    }
    // The promise lives inside the frame, so its error or value must be taken out before
    // `destroy_frame` below.
    auto& p = r->top.promise();
    PyObject* error = nullptr;
    PyObject* value = nullptr;
    if (p.error)
        error = exception_object(std::exchange(p.error, {}));
    else
        value = p.value ? p.value->release().ptr() : Py_NewRef(Py_None);
    // Marked Done before the frame goes, so that Python code run by the destructors sees a
    // finished coroutine instead of a running one.
    r->state = State::Done;
    destroy_frame(r);
    if (error) {
        PyErr_SetRaisedException(guard_stop_iteration(error));
        return PYGEN_ERROR;
    }
    *out = value;
    return PYGEN_RETURN;
}

// Guards entry to `advance` and sets the Python error when it refuses. A null `arg` means that
// there is no value to judge, as for `throw`; a coroutine that has not started accepts only null
// or None, since no co_await is there yet to receive anything.
bool check_runnable(Root* r, PyObject* arg) {
    switch (r->state) {
        case State::Running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return false;
        case State::Done:
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return false;
        case State::Created:
            if (arg && arg != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                return false;
            }
            return true;
        default:
            return true;
    }
}

// The interpreter's send slot. Completion comes back as PYGEN_RETURN with the value in `*out`,
// which spares an awaiting caller the creation of a StopIteration; `m_send` and `w_next` build one
// because their protocols require it.
PySendResult am_send(PyObject* self, PyObject* arg, PyObject** out) {
    Root* r = reinterpret_cast<Root*>(self);
    if (!check_runnable(r, arg)) {
        *out = nullptr;
        return PYGEN_ERROR;
    }
    PySendResult s = advance(r, arg, nullptr, out);
    if (s == PYGEN_ERROR) *out = nullptr;
    return s;
}

PyObject* m_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    switch (am_send(self, arg, &out)) {
        case PYGEN_NEXT: return out;
        case PYGEN_RETURN: set_stop_iteration(out); return nullptr;
        default: return nullptr;
    }
}

PyObject* throw_result(PySendResult s, PyObject* out) {
    if (s == PYGEN_NEXT) return out;
    if (s == PYGEN_RETURN) set_stop_iteration(out);
    return nullptr;
}

// The exception that throw(typ[, val[, tb]]) raises, as the interpreter
// builds it (a new reference).
PyObject* thrown_exception(PyObject* const* args, Py_ssize_t n) {
    if (n < 1 || n > 3) {
        PyErr_Format(PyExc_TypeError, n < 1 ? "throw expected at least 1 argument, got %zd"
                                            : "throw expected at most 3 arguments, got %zd",
                     n);
        return nullptr;
    }
    // If warnings are turned into errors, the warning call fails and its exception is raised in
    // place of the one requested.
    if (n > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                              "the (type, exc, tb) signature of throw() is deprecated, "
                              "use the single-arg signature instead.",
                              1) < 0)
        return nullptr;
    PyObject* typ = args[0];
    PyObject* val = n > 1 && args[1] != Py_None ? args[1] : nullptr;
    PyObject* tb = n > 2 && args[2] != Py_None ? args[2] : nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = nullptr;
    if (PyExceptionClass_Check(typ)) {
        // Takes four forms. With ValueError as `typ`, an existing ValueError instance is used as
        // it is, no value gives `ValueError()`, the tuple `(1, 2)` is unpacked into `ValueError(1,
        // 2)`, and another value such as `"x"` gives `ValueError("x")`.
        if (val && PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ)))
            exc = Py_NewRef(val);
        else if (!val)
            exc = PyObject_CallNoArgs(typ);
        else if (PyTuple_Check(val))
            exc = PyObject_Call(typ, val, nullptr);
        else
            exc = PyObject_CallOneArg(typ, val);
        if (!exc) return nullptr;
        // A class can override `__new__` and return something unrelated, so the result of the call
        // is checked before it is used as an exception.
        if (!PyExceptionInstance_Check(exc)) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s",
                         typ, Py_TYPE(exc)->tp_name);
            Py_DECREF(exc);
            return nullptr;
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb && PyException_SetTraceback(exc, tb) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    return exc;
}

PyObject* m_throw(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    Root* r = reinterpret_cast<Root*>(self);
    // The exception is built before the state is checked, so wrong arguments are reported even on
    // a finished coroutine. From then on `exc` is owned here, until it is released, raised or
    // passed to `advance`, which consumes it.
    PyObject* exc = thrown_exception(args, n);
    if (!exc) return nullptr;
    if (!check_runnable(r, nullptr)) {
        Py_DECREF(exc);
        return nullptr;
    }
    if (r->state == State::Created) {
        // Raised before the body's first line: the body never runs.
        r->state = State::Done;
        destroy_frame(r);
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    PyObject* out = nullptr;
    PySendResult s = advance(r, nullptr, exc, &out);
    return throw_result(s, out);
}

// Closing a finished coroutine does nothing, and one that never started just loses its frame. A
// suspended one gets GeneratorExit at its co_await, so that the body's cleanup can run.
PyObject* m_close(PyObject* self, PyObject*) {
    Root* r = reinterpret_cast<Root*>(self);
    switch (r->state) {
        case State::Done: Py_RETURN_NONE;
        case State::Running: PyErr_SetString(PyExc_ValueError, "coroutine already executing"); return nullptr;
        case State::Created:
            r->state = State::Done;
            destroy_frame(r);
            Py_RETURN_NONE;
        default: break;
    }
    PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) return nullptr;
    PyObject* out = nullptr;
    switch (advance(r, nullptr, exc, &out)) {
        // The body caught GeneratorExit and awaited again. The yielded value is dropped and an
        // error raised, but the coroutine remains suspended.
        case PYGEN_NEXT:
            Py_DECREF(out);
            PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
            return nullptr;
        // A body that catches GeneratorExit and returns normally has its return value passed on as
        // the result of `close()`.
        case PYGEN_RETURN: return out;
        default:
            // GeneratorExit coming back out is the normal end of a close and is swallowed; other
            // errors reach the caller.
            if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
                PyErr_Clear();
                Py_RETURN_NONE;
            }
            return nullptr;
    }
}

PyObject* make_wrapper(PyObject* coro);

// Python code gets a separate iterator because the coroutine type itself has no `__next__`, like
// Python's own coroutines. Native bodies skip this step through `awaitable_iter`.
PyObject* am_await(PyObject* self) {
    if (reinterpret_cast<Root*>(self)->inner) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return make_wrapper(self);
}

PyObject* m_await(PyObject* self, PyObject*) { return am_await(self); }

void finalize(PyObject* self) {
    Root* r = reinterpret_cast<Root*>(self);
    // A finalizer can run while another exception is in flight. That one is put aside and restored
    // at the end, and errors raised here are reported as unraisable because there is no caller to
    // receive them.
    PyObject* saved = PyErr_GetRaisedException();
    if (r->state == State::Created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited", r->qualname) < 0)
            PyErr_WriteUnraisable(self);
    } else if (r->state == State::Suspended) {
        PyObject* res = m_close(self, nullptr);
        if (res)
            Py_DECREF(res);
        else
            PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(saved);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    Root* r = reinterpret_cast<Root*>(self);
    // Instances of heap types own a reference to their type, so the collector has to be told about
    // it as well.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(r->inner);
    Py_VISIT(r->transfer);
    Py_VISIT(r->error);
    Py_VISIT(r->owner);
    return 0;
}

int clear(PyObject* self) {
    Root* r = reinterpret_cast<Root*>(self);
    // A running frame is in use on the C stack and must not be destroyed under it. In the other
    // states the frame goes first, which also releases the references held by its locals.
    if (r->state != State::Running) {
        r->state = State::Done;
        destroy_frame(r);
    }
    Py_CLEAR(r->inner);
    Py_CLEAR(r->transfer);
    Py_CLEAR(r->error);
    Py_CLEAR(r->owner);
    return 0;
}

void dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    // A long chain of coroutines, each holding the next, is freed without
    // recursing once per link.
    Py_TRASHCAN_BEGIN(self, dealloc)
    PyObject_ClearWeakRefs(self);
    // Tracked again because the finalizer runs Python code and may resurrect the object, which
    // then has to be visible to the collector. If it stays dead, it is untracked once more before
    // its fields are torn down.
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) == 0) {
        PyObject_GC_UnTrack(self);
        Root* r = reinterpret_cast<Root*>(self);
        // A coroutine that was never awaited still has its frame at this point, since the
        // finalizer only warns about it. For a finished one this call finds no frame to destroy.
        destroy_frame(r);
        Py_CLEAR(r->inner);
        Py_CLEAR(r->transfer);
        Py_CLEAR(r->error);
        // Read before the memory is freed and released afterwards, because the instance held a
        // reference to its heap type.
        PyTypeObject* tp = Py_TYPE(self);
        PyObject_GC_Del(self);
        Py_DECREF(tp);
    }  // else resurrected by its finalizer
    Py_TRASHCAN_END
}

PyObject* g_qualname(PyObject* self, void*) { return PyUnicode_FromString(reinterpret_cast<Root*>(self)->qualname); }
PyObject* g_name(PyObject* self, void*) {
    const char* q = reinterpret_cast<Root*>(self)->qualname;
    // The short name is what follows the last dot: `Outer.run` gives `run`, and a name without a
    // dot is returned whole.
    const char* dot = std::strrchr(q, '.');
    return PyUnicode_FromString(dot ? dot + 1 : q);
}
PyObject* g_running(PyObject* self, void*) { return PyBool_FromLong(reinterpret_cast<Root*>(self)->state == State::Running); }
PyObject* g_suspended(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<Root*>(self)->state == State::Suspended);
}
PyObject* g_await(PyObject* self, void*) {
    PyObject* inner = reinterpret_cast<Root*>(self)->inner;
    return Py_NewRef(inner ? inner : Py_None);
}
// Stands behind `cr_frame`, `cr_code` and `cr_origin`. A C++ body has no Python frame or code
// object, but tools that read these attributes get None instead of an AttributeError.
PyObject* g_none(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* repr(PyObject* self) {
    return PyUnicode_FromFormat("<native_coroutine object %s at %p>", reinterpret_cast<Root*>(self)->qualname, self);
}

// `m_throw` takes an argument array and a count, which is not the PyCFunction signature.
// METH_FASTCALL tells the interpreter to call it that way, so the cast and the flag must stay
// together.
PyMethodDef root_methods[] = {
    {"send", m_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_throw)), METH_FASTCALL,
     "throw(value)\n\nRaise exception in coroutine, return next iterated value or raise StopIteration."},
    {"close", m_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"__await__", m_await, METH_NOARGS, "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef root_getset[] = {
    {"__name__", g_name, nullptr, nullptr, nullptr},
    {"__qualname__", g_qualname, nullptr, nullptr, nullptr},
    {"cr_running", g_running, nullptr, nullptr, nullptr},
    {"cr_suspended", g_suspended, nullptr, nullptr, nullptr},
    {"cr_await", g_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_frame", g_none, nullptr, nullptr, nullptr},
    {"cr_code", g_none, nullptr, nullptr, nullptr},
    {"cr_origin", g_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* make_type(PyType_Spec* spec, const char* abc) {
    PyObject* tp = PyType_FromSpec(spec);
    if (!tp) throw nb::python_error();
    // Registering with the abstract class makes `isinstance(x, collections.abc.Coroutine)` true,
    // which a natively defined type would not get by inheritance.
    if (abc) import_attr("collections.abc", abc).attr("register")(nb::handle(tp));
    return reinterpret_cast<PyTypeObject*>(tp);  // one per module, kept for the process
}

PyTypeObject* root_type() {
    // Built on first use and then shared. If creation throws, the static stays uninitialised and
    // the next call tries again.
    static PyTypeObject* type = [] {
        static PyType_Slot slots[] = {
            {Py_am_await, reinterpret_cast<void*>(am_await)},
            {Py_am_send, reinterpret_cast<void*>(am_send)},
            {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
            {Py_tp_finalize, reinterpret_cast<void*>(finalize)},
            {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(clear)},
            {Py_tp_repr, reinterpret_cast<void*>(repr)},
            {Py_tp_methods, root_methods},
            {Py_tp_getset, root_getset},
            {Py_tp_doc, const_cast<char*>("A coroutine whose body is written in C++.")},
            {0, nullptr},
        };
        static PyType_Spec spec = {"quarlo.native_coroutine", sizeof(Root), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                       Py_TPFLAGS_MANAGED_WEAKREF,
                                   slots};
        return make_type(&spec, "Coroutine");
    }();
    return type;
}

// ---------------------------------------------------------------------------
// What __await__ returns: the iterator that `await` drives.

struct Wrapper {
    // Holds a strong reference to the coroutine and no state of its own. Several wrappers of one
    // coroutine therefore advance the same body, and the state checks are made on the coroutine.
    PyObject_HEAD
    PyObject* coro;
};

PyObject* w_next(PyObject* self) {
    PyObject* out = nullptr;
    switch (am_send(reinterpret_cast<Wrapper*>(self)->coro, Py_None, &out)) {
        case PYGEN_NEXT: return out;
        case PYGEN_RETURN: set_stop_iteration(out); return nullptr;
        default: return nullptr;
    }
}
// Lets an awaiting interpreter frame receive the return value directly. `w_next` serves callers
// that iterate by hand and expect StopIteration.
PySendResult w_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return am_send(reinterpret_cast<Wrapper*>(self)->coro, arg, out);
}
PyObject* w_send(PyObject* self, PyObject* arg) { return m_send(reinterpret_cast<Wrapper*>(self)->coro, arg); }
PyObject* w_throw(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    return m_throw(reinterpret_cast<Wrapper*>(self)->coro, args, n);
}
PyObject* w_close(PyObject* self, PyObject*) { return m_close(reinterpret_cast<Wrapper*>(self)->coro, nullptr); }
int w_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<Wrapper*>(self)->coro);
    return 0;
}
int w_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<Wrapper*>(self)->coro);
    return 0;
}
void w_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<Wrapper*>(self)->coro);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

PyMethodDef wrapper_methods[] = {
    {"send", w_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(w_throw)), METH_FASTCALL, nullptr},
    {"close", w_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* wrapper_type() {
    static PyTypeObject* type = [] {
        static PyType_Slot slots[] = {
            {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
            {Py_tp_iternext, reinterpret_cast<void*>(w_next)},
            {Py_am_send, reinterpret_cast<void*>(w_am_send)},
            {Py_tp_dealloc, reinterpret_cast<void*>(w_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(w_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(w_clear)},
            {Py_tp_methods, wrapper_methods},
            {0, nullptr},
        };
        static PyType_Spec spec = {"quarlo.native_coroutine_wrapper", sizeof(Wrapper), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                   slots};
        return make_type(&spec, nullptr);
    }();
    return type;
}

PyObject* make_wrapper(PyObject* coro) {
    Wrapper* w = PyObject_GC_New(Wrapper, wrapper_type());
    if (!w) return nullptr;
    // The field must be valid before tracking starts, because the collector may traverse the
    // object from then on and the allocation does not zero it.
    w->coro = Py_NewRef(coro);
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

}  // namespace

// ---------------------------------------------------------------------------
// The awaiters

bool PyAwait::await_ready() {
    Root* r = promise_->root;
    PyObject* it = awaitable_iter(awaitable_.ptr());
    // From here the iterator holds what it needs; a temporary operand then
    // stays reachable only through `inner`, which the cycle collector sees.
    awaitable_.reset();
    if (!it) throw nb::python_error();
    PyObject* res = nullptr;
    // The iterator is started at once, while the body is still running. If it returns without
    // yielding, the co_await completes without suspending; if it fails, the exception leaves the
    // co_await expression directly.
    PySendResult s = PyIter_Send(it, Py_None, &res);
    if (s == PYGEN_NEXT) {
        // Ownership of both references moves to the root. `step` will send later values to
        // `inner`, and hands the first yielded value out from `transfer`.
        r->inner = it;
        r->transfer = res;
        return false;
    }
    Py_DECREF(it);
    if (s == PYGEN_RETURN) {
        result_ = res;
        return true;
    }
    throw nb::python_error();
}

// Records the exact frame to resume. With nested bodies this is the innermost one, so a later step
// goes straight to it without passing through its parents.
void PyAwait::await_suspend(std::coroutine_handle<> self) noexcept {
    Root* r = promise_->root;
    r->leaf = self;
    r->leaf_promise = promise_;
}

nb::object PyAwait::await_resume() {
    // `result_` is set only when the iterator finished inside `await_ready`. After a real
    // suspension, `step` has left either an exception in `error` or the iterator's return value in
    // `transfer`.
    if (result_) return nb::steal(std::exchange(result_, nullptr));
    Root* r = promise_->root;
    if (r->error) {
        PyErr_SetRaisedException(std::exchange(r->error, nullptr));
        throw nb::python_error();
    }
    return nb::steal(std::exchange(r->transfer, nullptr));
}

// Runs the child up to its first suspension inside the parent's own resume. The root must be
// passed down first, since the child's awaiters store their state there. A true result means that
// the child has already finished and there is nothing to wait for.
bool start_child(PromiseBase* parent, std::coroutine_handle<> child, PromiseBase* child_promise) {
    child_promise->root = parent->root;
    child.resume();
    return child.done();
}

}  // namespace coro_detail

using coro_detail::Root;

// Wraps a body without running it; the first send does that. The frame moves from `body` to the
// new object, so an `Async` can be wrapped once only, and a second try is reported as reuse.
// `owner` may be an invalid handle when nothing needs to be kept alive.
nb::object coroutine(Async<nb::object> body, const char* qualname, nb::handle owner) {
    if (!body.handle_) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        throw nb::python_error();
    }
    Root* r = PyObject_GC_New(Root, coro_detail::root_type());
    if (!r) throw nb::python_error();
    // Emptying the handle in `body` leaves one owner for the frame. This happens after the
    // allocation has succeeded, so on failure `body` still owns it.
    r->top = std::exchange(body.handle_, {});
    r->leaf = r->top;
    r->leaf_promise = &r->top.promise();
    r->top.promise().root = r;
    r->inner = r->transfer = r->error = nullptr;
    r->owner = owner.is_valid() ? Py_NewRef(owner.ptr()) : nullptr;
    r->qualname = qualname ? qualname : "<native>";
    r->state = coro_detail::State::Created;
    // Tracking comes last, when all the fields that `traverse` reads have been set; the memory
    // arrives uninitialised.
    PyObject_GC_Track(r);
    return nb::steal(reinterpret_cast<PyObject*>(r));
}

// Comparing the exact type is enough, because the type does not allow subclassing.
bool is_coroutine(nb::handle value) { return Py_TYPE(value.ptr()) == coro_detail::root_type(); }

// ---------------------------------------------------------------------------
// async with

namespace {

// A special method looked up on the type and bound, as the interpreter's
// statements do; an empty object when the type has none.
nb::object lookup_special(nb::handle obj, const char* name) {
    PyTypeObject* tp = Py_TYPE(obj.ptr());
    // Looks at the type only, so an `__aenter__` stored on the instance is ignored. The attribute
    // is then bound by hand through its descriptor; one without `__get__` is returned as found.
    PyObject* attr = _PyType_LookupRef(tp, nb::str(name).ptr());
    if (!attr) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
    if (!get) return nb::steal(attr);
    PyObject* bound = get(attr, obj.ptr(), reinterpret_cast<PyObject*>(tp));
    Py_DECREF(attr);
    if (!bound) throw nb::python_error();
    return nb::steal(bound);
}

// Checks before the co_await so that the error names `async with` and the method at fault, rather
// than the general message from `awaitable_iter`. The value passes through unchanged.
nb::object awaitable_from(nb::object value, const char* method) {
    PyTypeObject* tp = Py_TYPE(value.ptr());
    if (!(tp->tp_as_async && tp->tp_as_async->am_await) && tp != &PyCoro_Type &&
        !coro_detail::is_iterable_coroutine(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "'async with' received an object from %s that does not implement __await__: %.100s",
                     method, tp->tp_name);
        throw nb::python_error();
    }
    return value;
}

}  // namespace

Async<nb::object> async_with(nb::object manager, std::function<Async<nb::object>(nb::object)> body) {
    nb::object enter = lookup_special(manager, "__aenter__");
    if (!enter.is_valid()) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the asynchronous context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw nb::python_error();
    }
    // Looked up before `__aenter__` is called, so an object that cannot be exited is never
    // entered.
    nb::object exit = lookup_special(manager, "__aexit__");
    if (!exit.is_valid()) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the asynchronous context manager protocol "
                     "(missed __aexit__ method)",
                     Py_TYPE(manager.ptr())->tp_name);
        throw nb::python_error();
    }
    nb::object value = co_await awaitable_from(enter(), "__aenter__");

    // C++ forbids co_await inside a catch handler. The failure is therefore stored, and
    // `__aexit__` is awaited after the handler has ended.
    std::exception_ptr failure;
    nb::object result;
    try {
        result = co_await body(value);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_await awaitable_from(exit(nb::none(), nb::none(), nb::none()), "__aexit__");
        co_return result;
    }

    // `__aexit__` needs a Python exception even when the body threw a C++ one. The original is
    // kept in `failure` for the rethrow at the end.
    nb::object exc = nb::steal(coro_detail::exception_object(failure));
    PyObject* traceback = PyException_GetTraceback(exc.ptr());
    nb::object tb = traceback ? nb::steal(traceback) : nb::none();
    nb::object answer;
    try {
        answer = co_await awaitable_from(exit(nb::borrow(exc.type()), exc, tb), "__aexit__");
    } catch (nb::python_error& e) {
        // Raised while the body's error was being handled, as in Python.
        PyObject* raised = e.value().ptr();
        // If `__aexit__` raises the same exception again, making it its own context would create a
        // loop. A context that is already present is left alone.
        if (raised != exc.ptr()) {
            PyObject* context = PyException_GetContext(raised);
            if (!context) PyException_SetContext(raised, Py_NewRef(exc.ptr()));
            Py_XDECREF(context);
        }
        throw;
    }
    if (truthy(answer)) co_return nb::object();
    // The stored exception is rethrown rather than its Python form, so a C++ caller awaiting this
    // body can still catch the original C++ type.
    std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------
// Event listeners

namespace {

struct Listener {
    // The object comes from the Python allocator, which runs no C++ constructors. The
    // `std::function` is therefore held by pointer, created in `listener` and deleted in
    // `l_dealloc`. The two strings are not copied and must outlive the object.
    PyObject_HEAD
    std::function<Async<nb::object>(nb::object)>* body;
    const char* qualname;
    const char* parameter;
};

PyObject* l_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    Listener* l = reinterpret_cast<Listener*>(self);
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    Py_ssize_t nk = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    PyObject* value = nullptr;
    if (n > 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes 1 positional argument but %zd were given", l->qualname, n);
        return nullptr;
    }
    // `value` is borrowed from the argument tuple or the keyword dict, both of which last for the
    // whole call; `nb::borrow` takes the body's own reference.
    if (n == 1) value = PyTuple_GET_ITEM(args, 0);
    if (nk) {
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &item)) {
            // Accepts the parameter by name only while it has no value yet. With the parameter
            // named `event`, `f(event=1)` works, whereas `f(1, event=2)` arrives here with `value`
            // already set and is reported as multiple values.
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, l->parameter) == 0 && !value) {
                value = item;
                continue;
            }
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, l->parameter) == 0)
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", l->qualname, l->parameter);
            else
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", l->qualname, key);
            return nullptr;
        }
    }
    if (!value) {
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", l->qualname, l->parameter);
        return nullptr;
    }
    try {
        // The listener is passed as owner because a lambda coroutine keeps its captures in the
        // closure, not in its frame. The closure sits in `*l->body`, so the listener has to live
        // as long as the coroutine, even if the caller drops it at once.
        return coroutine((*l->body)(nb::borrow(value)), l->qualname, self).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (...) {
        // A C++ exception must not cross into the interpreter's C code, so it is translated into a
        // Python error here.
        PyErr_SetRaisedException(coro_detail::exception_object(std::current_exception()));
    }
    return nullptr;
}

// `inspect.signature` uses this attribute when it is present. It reports one parameter that can be
// given by position or by name, which matches what `l_call` accepts.
PyObject* l_signature(PyObject* self, void*) {
    try {
        nb::object inspect = import("inspect");
        nb::object parameter = inspect.attr("Parameter")(reinterpret_cast<Listener*>(self)->parameter,
                                                         inspect.attr("Parameter").attr("POSITIONAL_OR_KEYWORD"));
        return inspect.attr("Signature")(nb::make_tuple(parameter)).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
}
PyObject* l_qualname(PyObject* self, void*) { return PyUnicode_FromString(reinterpret_cast<Listener*>(self)->qualname); }
PyObject* l_name(PyObject* self, void*) {
    const char* q = reinterpret_cast<Listener*>(self)->qualname;
    const char* dot = std::strrchr(q, '.');
    return PyUnicode_FromString(dot ? dot + 1 : q);
}
PyObject* l_repr(PyObject* self) {
    return PyUnicode_FromFormat("<native_listener %s at %p>", reinterpret_cast<Listener*>(self)->qualname, self);
}
int l_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return PyObject_VisitManagedDict(self, visit, arg);
}
int l_clear(PyObject* self) {
    PyObject_ClearManagedDict(self);
    return 0;
}
void l_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    PyObject_ClearManagedDict(self);
    delete reinterpret_cast<Listener*>(self)->body;
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

PyGetSetDef listener_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", l_signature, nullptr, nullptr, nullptr},
    {"__name__", l_name, nullptr, nullptr, nullptr},
    {"__qualname__", l_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Instances need a writable attribute dict, because `inspect.markcoroutinefunction` leaves its
// mark as an attribute on the object. The managed dict flag provides it, and the traverse, clear
// and dealloc functions have to handle it.
PyTypeObject* listener_type() {
    static PyTypeObject* type = [] {
        static PyType_Slot slots[] = {
            {Py_tp_call, reinterpret_cast<void*>(l_call)},
            {Py_tp_repr, reinterpret_cast<void*>(l_repr)},
            {Py_tp_dealloc, reinterpret_cast<void*>(l_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(l_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(l_clear)},
            {Py_tp_getset, listener_getset},
            {Py_tp_doc, const_cast<char*>("An event listener whose calls return native coroutines.")},
            {0, nullptr},
        };
        static PyType_Spec spec = {"quarlo.native_listener", sizeof(Listener), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                       Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF,
                                   slots};
        return coro_detail::make_type(&spec, nullptr);
    }();
    return type;
}

}  // namespace

nb::object listener(std::function<Async<nb::object>(nb::object)> body, const char* qualname, const char* parameter) {
    Listener* l = PyObject_GC_New(Listener, listener_type());
    if (!l) throw nb::python_error();
    // Null until the function is allocated, so that `l_dealloc` can run at any point from here:
    // deleting a null pointer does nothing.
    l->body = nullptr;
    l->qualname = qualname ? qualname : "<listener>";
    l->parameter = parameter ? parameter : "event";
    PyObject_GC_Track(l);
    // The result takes ownership before `new` and the Python call below. If either throws, the
    // half-built listener is released through its normal destructor.
    nb::object result = nb::steal(reinterpret_cast<PyObject*>(l));
    l->body = new std::function<Async<nb::object>(nb::object)>(std::move(body));
    // inspect.iscoroutinefunction(listener) is true, as for an async def.
    import_attr("inspect", "markcoroutinefunction")(result);
    return result;
}

}  // namespace quarlo
