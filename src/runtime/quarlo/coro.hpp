// The coroutine bridge: awaitable operations written as C++20 coroutines.
//
// An awaitable operation is an ordinary binding that checks its arguments
// and then returns `quarlo::coroutine(body(...), "Class.method")`. The body
// is a C++ coroutine returning `quarlo::Async<>`; it runs when the caller
// awaits the returned object, which is one native coroutine type (send,
// throw, close, __await__; registered as collections.abc.Coroutine), so
// `await`, asyncio.run, create_task, gather and wait_for all accept it.
//
//     q::Async<> before_call_body(nb::object self, nb::object tool_name) {
//         nb::object decision = co_await self.attr("store").attr("reserve")(...);
//         co_return decision;
//     }
//     nb::object before_call(nb::handle self, nb::handle tool_name) {
//         q::require_str(tool_name, "tool_name");   // raised by the call itself
//         return q::coroutine(before_call_body(nb::borrow(self), nb::borrow(tool_name)),
//                             "QuotaLimiter.before_call");
//     }
//
// Inside a body:
// - `co_await x` on any Python awaitable delegates like `yield from`: what
//   the awaitable yields goes to the event loop unchanged, its return value
//   is the result, a thrown-in exception (CancelledError included) goes to
//   it first. An awaitable that completes at once (a done future) costs no
//   suspension, and a body that never suspends finishes on its first send.
// - A Python error arrives as nb::python_error holding the original
//   exception object and traceback: catch blocks and destructors run, and
//   letting it escape (or `throw;`) hands the caller that same object.
//   Guards for "ordinary" errors test quarlo::is_ordinary(e), so
//   CancelledError and GeneratorExit pass through.
// - `co_await` on another `Async<T>` runs that body as part of this one (no
//   Python object in between); T is any movable type, or void.
// - `co_await q::async_with(manager, [&](nb::object value) -> q::Async<> {...})`
//   is Python's `async with manager as value:`; see below.
// - close(), or collection of a suspended coroutine, raises GeneratorExit
//   at the suspended co_await, so cleanup runs as it does in Python.
// - Work between two co_awaits runs without giving the event loop back.
//
// A blocking entry point runs one with `q::import_attr("asyncio", "run")(coro)`.
// Coroutines nested through Python objects are bounded by the interpreter's
// recursion limit. Each extension module holds its own copy of the type
// (same name and behaviour), as the runtime is linked into each.
//
// Rules the compiler cannot fully check:
// - Parameters of a body are copied into its frame when the call returns,
//   so take Python objects as nb::object (or nb::str, nb::dict ...) by
//   value: an nb::handle or a reference would dangle. nb::handle and const
//   nb::object parameters are refused at compile time; std::string_view,
//   `const std::string&` and other references are not, so do not use them.
// - C++ forbids co_await inside a catch block: remember the error, leave
//   the handler, then await.
// - g++ 12 mishandles some temporaries inside a co_await expression (a
//   `cond ? a : b` of nb::object was released twice): compute such values
//   into named locals before the statement that awaits.
// - The cycle collector sees what a body is suspended on when the co_await
//   operand is a temporary (`co_await f(...)`), but not the body's named
//   locals and parameters: a reference cycle through those is never freed.
#pragma once

#include "quarlo/runtime.hpp"

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace quarlo {

template <class T = nb::object>
class Async;

// The native coroutine object running `body`. `qualname` (a string literal,
// kept by pointer) names it in repr and task names, as __qualname__ does.
// `owner`, when given, is kept alive until the body's frame is gone: pass
// the object whose state a lambda body captures by reference.
nb::object coroutine(Async<nb::object> body, const char* qualname, nb::handle owner = nb::handle());

namespace coro_detail {

struct Root;  // the Python coroutine object

struct PromiseBase {
    Root* root = nullptr;
    // The awaiting body, while this one runs as its child.
    std::coroutine_handle<> parent;
    PromiseBase* parent_promise = nullptr;
    std::exception_ptr error;
};

// co_await on a Python awaitable.
class PyAwait {
public:
    PyAwait(PromiseBase* promise, nb::object awaitable)
        : promise_(promise), awaitable_(std::move(awaitable)) {}
    PyAwait(const PyAwait&) = delete;
    PyAwait& operator=(const PyAwait&) = delete;
    ~PyAwait() { Py_XDECREF(result_); }
    bool await_ready();
    void await_suspend(std::coroutine_handle<> self) noexcept;
    nb::object await_resume();

private:
    PromiseBase* promise_;
    nb::object awaitable_;
    PyObject* result_ = nullptr;
};

// co_await on a child body: it runs at once, and the awaiting body
// suspends only when the child does.
template <class U>
class ChildAwait {
public:
    ChildAwait(PromiseBase* promise, Async<U>& child) : promise_(promise), child_(child) {}
    bool await_ready();
    void await_suspend(std::coroutine_handle<> self) noexcept {
        child_.handle_.promise().parent = self;
        child_.handle_.promise().parent_promise = promise_;
    }
    U await_resume();

private:
    PromiseBase* promise_;
    Async<U>& child_;
};

template <class... A>
constexpr bool safe_parameters() {
    return ((!(std::is_base_of_v<nb::handle, std::remove_cvref_t<A>> &&
               (std::is_same_v<std::remove_cvref_t<A>, nb::handle> ||
                std::is_const_v<std::remove_reference_t<A>>))) && ...);
}

struct PromiseCommon : PromiseBase {
    template <class... A>
    PromiseCommon(A&...) {
        static_assert(safe_parameters<A...>(),
                      "take Python objects in a coroutine body as nb::object by value: "
                      "a handle or a const reference would dangle once the call returns");
    }
    PromiseCommon() = default;
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }

    PyAwait await_transform(nb::handle awaitable) { return PyAwait(this, nb::borrow(awaitable)); }
    PyAwait await_transform(nb::object awaitable) { return PyAwait(this, std::move(awaitable)); }
    template <class X>
        requires(std::is_convertible_v<X, nb::object> && !std::is_base_of_v<nb::handle, std::remove_cvref_t<X>>)
    PyAwait await_transform(X&& accessor) {
        return PyAwait(this, nb::object(std::forward<X>(accessor)));
    }
    template <class U>
    ChildAwait<U> await_transform(Async<U>&& child) { return ChildAwait<U>(this, child); }
};

template <class T>
struct Promise : PromiseCommon {
    using PromiseCommon::PromiseCommon;
    std::optional<T> value;
    Async<T> get_return_object();
    template <class V>
    void return_value(V&& v) { value.emplace(std::forward<V>(v)); }
};

template <>
struct Promise<void> : PromiseCommon {
    using PromiseCommon::PromiseCommon;
    Async<void> get_return_object();
    void return_void() noexcept {}
};

// Runs a child to its first suspension; true when it finished.
bool start_child(PromiseBase* parent, std::coroutine_handle<> child, PromiseBase* child_promise);

}  // namespace coro_detail

// The return type of a coroutine body (T: any movable type, or void).
// Move-only; owns its frame.
template <class T>
class [[nodiscard]] Async {
public:
    using promise_type = coro_detail::Promise<T>;

    Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Async& operator=(Async&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    ~Async() {
        if (handle_) handle_.destroy();
    }

private:
    explicit Async(std::coroutine_handle<promise_type> h) : handle_(h) {}
    std::coroutine_handle<promise_type> handle_;
    friend promise_type;
    template <class U> friend class coro_detail::ChildAwait;
    friend nb::object coroutine(Async<nb::object> body, const char* qualname, nb::handle owner);
};

// True for an object of the native coroutine type of this module.
bool is_coroutine(nb::handle value);

// `async with manager as value: <body>`. __aenter__ and __aexit__ are
// looked up on the manager's type as the interpreter does. A body error
// reaches __aexit__ as (type, exception, traceback); a true answer
// suppresses it, and the result is then an empty nb::object (is_valid()
// false); otherwise the same error goes on. A body that returns gives its
// result after __aexit__(None, None, None). An error of __aexit__ replaces
// the body's outcome, with the body's error as its __context__. The body may
// capture by reference: it is kept until it finishes.
Async<nb::object> async_with(nb::object manager, std::function<Async<nb::object>(nb::object)> body);

// An event-listener callable for emitters such as Playwright's `page.on`
// and `remove_listener` (pyee): inspect.signature shows the one parameter
// `parameter`, inspect.iscoroutinefunction is true, attributes can be set on
// it, and each call `listener(x)` returns a new native coroutine running
// `body(x)`. Every coroutine it made keeps the listener, and so a lambda
// body's captures, alive until that coroutine is gone.
nb::object listener(std::function<Async<nb::object>(nb::object)> body, const char* qualname,
                    const char* parameter = "event");

// ---------------------------------------------------------------------------

namespace coro_detail {

template <class T>
Async<T> Promise<T>::get_return_object() {
    return Async<T>(std::coroutine_handle<Promise>::from_promise(*this));
}

inline Async<void> Promise<void>::get_return_object() {
    return Async<void>(std::coroutine_handle<Promise>::from_promise(*this));
}

template <class U>
bool ChildAwait<U>::await_ready() {
    auto h = child_.handle_;
    if (!h || h.done()) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        throw nb::python_error();
    }
    return start_child(promise_, h, &h.promise());
}

template <class U>
U ChildAwait<U>::await_resume() {
    auto& p = child_.handle_.promise();
    if (p.error) std::rethrow_exception(std::exchange(p.error, {}));
    if constexpr (!std::is_void_v<U>) return std::move(*p.value);
}

}  // namespace coro_detail

}  // namespace quarlo
