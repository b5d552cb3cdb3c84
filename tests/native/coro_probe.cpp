// Bodies written on the coroutine bridge, for the runtime's own tests and
// benchmark.
#include "quarlo/coro.hpp"

#include <stdexcept>
#include <string>

namespace q = quarlo;

namespace {

// Appends "cleanup" to a log when the body's frame goes away.
struct Cleanup {
    nb::object log;
    ~Cleanup() {
        nb::error_scope keep;  // may run while an error is on its way out
        // A destructor must not throw, so a failed append is dropped here; the scope then restores
        // the error it had set aside.
        if (PyList_Append(log.ptr(), nb::str("cleanup").ptr()) < 0) PyErr_Clear();
    }
};

q::Async<> immediate(nb::object value) { co_return value; }

q::Async<> await_one(nb::object awaitable) { co_return co_await awaitable; }

// Awaits strictly one after another, so results stand in input order and an error leaves the later
// awaitables untouched. An empty input gives an empty list.
q::Async<> await_each(nb::object awaitables) {
    nb::list results;
    for (nb::handle a : awaitables) results.append(co_await a);
    co_return results;
}

// Awaits one object n times and keeps the last result, or None when n is 0 or less. The object
// must allow repeated awaits, which a plain Python coroutine does not.
q::Async<> await_same(nb::object awaitable, long n) {
    nb::object last = nb::none();
    for (long i = 0; i < n; ++i) last = co_await awaitable;
    co_return last;
}

// Calls the factory on each round, so single-use awaitables such as coroutines work here, unlike
// in await_same.
q::Async<> await_calls(nb::object factory, long n) {
    for (long i = 0; i < n; ++i) co_await factory();
    co_return nb::int_(n);
}

q::Async<> sleep_zero(long n) {
    // Looked up once before the loop, so each round costs only the call and the await.
    nb::object sleep = q::import_attr("asyncio", "sleep");
    nb::object zero = nb::int_(0);
    for (long i = 0; i < n; ++i) co_await sleep(zero);
    co_return nb::none();
}

// Reports what the body saw: its result, or the error in its catch block.
q::Async<> guarded(nb::object awaitable, nb::object log) {
    // Declared outside the try block, so it is destroyed last: the log gets "returned" or "caught"
    // first and "cleanup" after it.
    Cleanup cleanup{log};
    try {
        nb::object result = co_await awaitable;
        log.attr("append")(nb::make_tuple("returned", result));
        co_return result;
    } catch (nb::python_error& e) {
        log.attr("append")(nb::make_tuple("caught", e.value()));
        throw;
    }
}

// Catches ordinary errors and goes on; CancelledError and GeneratorExit pass.
q::Async<> recovering(nb::object awaitable, nb::object then) {
    nb::object caught = nb::none();
    try {
        co_await awaitable;
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
        // Takes its own reference, because the exception object must outlive e and the handler.
        caught = nb::borrow(e.value());
    }
    // C++ forbids co_await inside a catch handler, so the second await has to come after it. The
    // first item of the result is None when nothing was caught.
    nb::object after = co_await then;
    co_return nb::make_tuple(caught, after);
}

// Each level is a separate C++ coroutine that adds 1 to the one below: depth 2 returns 0, then 1,
// then 2. The depth must not be negative, as only 0 ends the recursion.
q::Async<long> child_depth(nb::object awaitable, int depth) {
    if (depth == 0) {
        co_await awaitable;
        co_return 0;
    }
    long below = co_await child_depth(awaitable, depth - 1);
    co_return below + 1;
}

// Throws only after the await has finished, so an error from the awaitable itself comes out first
// and the C++ exception is never reached.
q::Async<void> child_raises(nb::object awaitable) {
    co_await awaitable;
    throw std::out_of_range("child index out of range");
}

q::Async<> nested(nb::object awaitable, int depth) {
    long levels = co_await child_depth(awaitable, depth);
    co_return nb::int_(levels);
}

q::Async<> nested_raise(nb::object awaitable) {
    try {
        co_await child_raises(awaitable);
    } catch (const std::out_of_range& e) {
        co_return nb::str(e.what());
    }
    co_return nb::none();
}

q::Async<> nested_many(long n) {
    long total = 0;
    nb::object done = nb::none();
    // A child of depth 0 returns 0 and the + 1 applies to that result, so the total equals the
    // number of rounds: n = 3 gives 3.
    for (long i = 0; i < n; ++i) total += co_await child_depth(q::import_attr("asyncio", "sleep")(0), 0) + 1;
    co_return nb::int_(total);
}

// Without an awaitable the error is thrown before any await, otherwise after it. An unknown kind
// returns None. The kind is taken by value so that the coroutine frame owns the text.
q::Async<> raise_cpp(std::string kind, nb::object awaitable) {
    if (!awaitable.is_none()) co_await awaitable;
    if (kind == "runtime") throw std::runtime_error("native failure");
    if (kind == "value") throw nb::value_error("bad value");
    // StopIteration is also how a Python coroutine hands over its return value, so as an error it
    // must not be mistaken for a normal end.
    if (kind == "stop") q::raise(nb::handle(PyExc_StopIteration), "stopped");
    co_return nb::none();
}

q::Async<> on_exit(nb::object awaitable, nb::object mode, nb::object log) {
    try {
        co_await awaitable;
    } catch (nb::python_error& e) {
        // Only GeneratorExit is swallowed; every other Python error goes on to the caller.
        if (!e.matches(PyExc_GeneratorExit)) throw;
        log.attr("append")("GeneratorExit");
    }
    // Reached after a swallowed GeneratorExit and after a normal finish alike. The "await" mode
    // suspends again after the exit, which Python answers with RuntimeError for its own
    // coroutines.
    if (mode.equal(nb::str("return"))) co_return nb::int_(7);
    if (mode.equal(nb::str("await"))) co_await q::import_attr("asyncio", "sleep")(0);
    if (mode.equal(nb::str("raise"))) q::raise(nb::handle(PyExc_KeyError), "after exit");
    co_return nb::none();
}

q::Async<> with_manager(nb::object manager, nb::object awaitable, nb::object log) {
    // Capturing by reference works because awaitable and log live in the outer frame, which stays
    // suspended at this co_await until the inner body is done.
    nb::object result = co_await q::async_with(manager, [&](nb::object value) -> q::Async<> {
        log.attr("append")(nb::make_tuple("entered", value));
        co_return co_await awaitable;
    });
    // An invalid object is told apart from None here: a body that returned None gives ("result",
    // None), not ("suppressed", None).
    co_return result.is_valid() ? nb::make_tuple("result", result) : nb::make_tuple("suppressed", nb::none());
}

// The log is captured by value because this function returns before the listener is called. The
// sleep between the two entries lets other tasks run between "start" and "done".
nb::object make_listener(nb::object log) {
    return q::listener(
        [log](nb::object response) -> q::Async<> {
            log.attr("append")(nb::make_tuple("start", response));
            co_await q::import_attr("asyncio", "sleep")(0);
            log.attr("append")(nb::make_tuple("done", response));
            co_return nb::none();
        },
        "Probe._capture", "response");
}

}  // namespace

NB_MODULE(coro_probe, m) {
    m.def("immediate", [](nb::object v) { return q::coroutine(immediate(v), "immediate"); }, q::arg("value"));
    m.def("await_one", [](nb::object a) { return q::coroutine(await_one(a), "await_one"); }, q::arg("awaitable"));
    m.def("await_each", [](nb::object a) { return q::coroutine(await_each(a), "await_each"); }, q::arg("awaitables"));
    m.def("await_same",
          [](nb::object a, nb::handle n) {
              // The count is converted while the call is made, before the coroutine is created, so
              // a bad n raises at the call and not at the await. A float such as 2.9 counts as 2.
              return q::coroutine(await_same(a, nb::cast<long>(q::to_int(n, "n"))), "await_same");
          },
          q::arg("awaitable"), q::arg("n"));
    m.def("await_calls",
          [](nb::object f, nb::handle n) {
              return q::coroutine(await_calls(f, nb::cast<long>(q::to_int(n, "n"))), "await_calls");
          },
          q::arg("factory"), q::arg("n"));
    m.def("sleep_zero",
          [](nb::handle n) { return q::coroutine(sleep_zero(nb::cast<long>(q::to_int(n, "n"))), "sleep_zero"); },
          q::arg("n"));
    m.def("guarded", [](nb::object a, nb::object log) { return q::coroutine(guarded(a, log), "Probe.guarded"); },
          q::arg("awaitable"), q::arg("log"));
    m.def("recovering", [](nb::object a, nb::object t) { return q::coroutine(recovering(a, t), "recovering"); },
          q::arg("awaitable"), q::arg("then"));
    m.def("nested",
          [](nb::object a, int depth) { return q::coroutine(nested(a, depth), "nested"); },
          q::arg("awaitable"), q::arg("depth"));
    m.def("nested_raise", [](nb::object a) { return q::coroutine(nested_raise(a), "nested_raise"); },
          q::arg("awaitable"));
    m.def("nested_many", [](long n) { return q::coroutine(nested_many(n), "nested_many"); }, q::arg("n"));
    m.def("raise_cpp",
          [](nb::handle kind, nb::object a) {
              q::require_str(kind, "kind");
              return q::coroutine(raise_cpp(q::utf8(kind), a), "raise_cpp");
          },
          q::arg("kind"), q::arg("awaitable") = nb::none());
    m.def("on_exit",
          [](nb::object a, nb::object mode, nb::object log) { return q::coroutine(on_exit(a, mode, log), "on_exit"); },
          q::arg("awaitable"), q::arg("mode"), q::arg("log"));
    m.def("checked",
          [](nb::handle text) {
              // Checked outside the coroutine body, so a wrong type raises TypeError from the call
              // itself, even if the result is never awaited.
              q::require_str(text, "text");
              return q::coroutine(immediate(nb::borrow(text)), "checked");
          },
          q::arg("text"));
    m.def("with_manager",
          [](nb::object mgr, nb::object a, nb::object log) {
              return q::coroutine(with_manager(mgr, a, log), "with_manager");
          },
          q::arg("manager"), q::arg("awaitable"), q::arg("log"));
    m.def("listener", &make_listener, q::arg("log"));
    m.def("is_coroutine", [](nb::handle v) { return q::is_coroutine(v); }, q::arg("value"));
}
