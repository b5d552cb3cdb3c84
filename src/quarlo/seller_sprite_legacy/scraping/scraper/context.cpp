// The browser page context: a Playwright driver and one persistent Chromium
// context on the collector's profile folder, around one operation's page.
#include "scraper.hpp"

namespace quarlo::scraper {

namespace {

struct PageContext {};

constexpr const char* kDependencyMessage =
    "缺少 playwright 依赖，请安装 `pip install quarlo` 并执行 `python -m playwright install chromium --no-shell`";

nb::object load_playwright(nb::handle) {
    nb::object api;
    try {
        api = q::import("playwright.async_api");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        q::raise_from(host("SellerSpriteDependencyError"), kDependencyMessage, e);
    }
    // As `from playwright.async_api import async_playwright` reports a name
    // that the module lacks.
    nb::object found = nb::steal(PyObject_GetAttrString(api.ptr(), "async_playwright"));
    if (!found.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError, "cannot import name 'async_playwright' from 'playwright.async_api'");
        throw nb::python_error();
    }
    return found;
}

nb::object browser_page(nb::handle self) {
    nb::object entry = self.attr("_load_playwright")();
    nb::object context = host("_PageContext")(self);
    nb::setattr(context, "async_playwright", entry);
    return context;
}

void init(nb::pointer_and_handle<PageContext> self, nb::handle outer) {
    new (self.p) PageContext();
    nb::setattr(self.h, "outer", outer);
    nb::setattr(self.h, "playwright", nb::none());
    nb::setattr(self.h, "context", nb::none());
    nb::setattr(self.h, "page", nb::none());
    nb::setattr(self.h, "async_playwright", nb::none());
}

// A folder made private (0700) when it is created here; one that exists
// keeps its mode. Two page contexts may race to create it.
void make_private_dir(nb::handle folder) {
    if (q::truthy(folder.attr("is_dir")())) return;
    try {
        folder.attr("mkdir")(nb::arg("mode") = 0700);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_FileExistsError) && q::truthy(folder.attr("is_dir")())) return;
        throw;
    }
    // mkdir's mode passes through the umask, which may take more away.
    q::import_attr("os", "chmod")(folder, 0700);
}

// The profile folder holds the site's session cookies.
void make_profile_dir(nb::handle profile_dir) {
    nb::object folder = q::path(profile_dir);
    nb::object parent = folder.attr("parent");
    parent.attr("parent").attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    make_private_dir(parent);
    make_private_dir(folder);
}

nb::dict launch_options(nb::handle outer) {
    nb::dict options;
    options["user_data_dir"] = q::py_str(outer.attr("profile_dir"));
    options["headless"] = outer.attr("headless");
    options["channel"] = "chromium";
    nb::dict viewport;
    viewport["width"] = 1440;
    viewport["height"] = 900;
    options["viewport"] = viewport;
    options["locale"] = "zh-CN";
    return options;
}

bool is_generator_exit(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (nb::python_error& e) {
        return e.matches(PyExc_GeneratorExit);
    } catch (...) {
        return false;
    }
}

// Awaits a cleanup step whose ordinary error is not the one to report.
// Interruptions still pass.
q::Async<void> quietly(nb::object target, const char* method) {
    try {
        co_await target.attr(method)();
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
    }
}

// After a failed entry: closes what was started; the entry's error stays
// the one that is raised.
q::Async<void> release(nb::object self) {
    nb::object context = self.attr("context");
    if (!context.is_none()) co_await quietly(context, "close");
    nb::object driver = self.attr("playwright");
    if (!driver.is_none()) co_await quietly(driver, "stop");
}

// Starts the driver. A cancellation that comes while the driver process
// starts would leave that process running with nothing to stop it: the
// start finishes under a shield, the new driver is stopped, and only then
// does the cancellation go on.
q::Async<> start_driver(nb::object manager) {
    nb::object asyncio = host("asyncio");
    nb::object starting = asyncio.attr("ensure_future")(manager.attr("start")());
    std::exception_ptr cancelled;
    try {
        co_return co_await asyncio.attr("shield")(starting);
    } catch (nb::python_error& e) {
        if (!e.matches(asyncio.attr("CancelledError"))) throw;
        cancelled = std::current_exception();
    }
    try {
        nb::object driver = co_await starting;
        co_await quietly(driver, "stop");
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
    }
    std::rethrow_exception(cancelled);
}

q::Async<> enter_body(nb::object self) {
    nb::object outer = self.attr("outer");
    nb::object entry = self.attr("async_playwright");
    if (entry.is_none()) entry = outer.attr("_load_playwright")();
    std::exception_ptr failure;
    try {
        nb::object manager = entry();
        nb::object driver = co_await start_driver(manager);
        nb::setattr(self, "playwright", driver);
        make_profile_dir(outer.attr("profile_dir"));
        nb::object launch = driver.attr("chromium").attr("launch_persistent_context");
        nb::object context = co_await call(launch, launch_options(outer));
        nb::setattr(self, "context", context);
        nb::object pages = context.attr("pages");
        nb::object page;
        if (q::truthy(pages)) {
            page = pages[0];
        } else {
            page = co_await context.attr("new_page")();
        }
        nb::setattr(self, "page", page);
        co_return page;
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed entry is never left through __aexit__: nothing it started
    // may outlive it (a driver process per failed call in a long-lived host).
    if (!is_generator_exit(failure)) co_await release(self);
    std::rethrow_exception(failure);
}

nb::object aenter(nb::handle self) { return q::coroutine(enter_body(nb::borrow(self)), "_PageContext.__aenter__"); }

q::Async<> exit_body(nb::object self) {
    std::exception_ptr failure;
    nb::object context = self.attr("context");
    if (!context.is_none()) {
        try {
            co_await context.attr("close")();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The driver is stopped even when closing the context failed; that
    // error still replaces the body's outcome.
    nb::object driver = self.attr("playwright");
    if (!driver.is_none() && !(failure && is_generator_exit(failure))) co_await driver.attr("stop")();
    if (failure) std::rethrow_exception(failure);
    co_return nb::none();
}

nb::object aexit(nb::handle self, nb::handle, nb::handle, nb::handle) {
    return q::coroutine(exit_body(nb::borrow(self)), "_PageContext.__aexit__");
}

}  // namespace

void bind_context(nb::module_& m, nb::handle cls) {
    def(cls, "_load_playwright", &load_playwright, "延迟导入 Playwright，避免未安装时影响其他模块。");
    def(cls, "_browser_page", &browser_page, "创建持久化浏览器上下文。");
    nb::class_<PageContext>(m, "_PageContext", nb::dynamic_attr(),
                            "One operation's browser: the Playwright driver, a persistent Chromium context and its page.")
        .def("__init__", &init, q::arg("outer"))
        .def("__aenter__", &aenter)
        .def("__aexit__", &aexit, q::arg("exc_type"), q::arg("exc"), q::arg("tb"));
}

}  // namespace quarlo::scraper
