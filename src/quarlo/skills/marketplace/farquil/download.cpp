/*
 * Fetches one address with httpx and hands its body back as bytes, held to a size cap. fetch
 * builds a client for each call and hangs check_request on it as a request hook, so a refused
 * address raises out of the send. The answer is opened as a stream: the status is judged first,
 * then read_body weighs the declared length and counts the chunks as they come. Refusals made here
 * go through remote_error, while httpx's own errors pass on unchanged. The clients share one TLS
 * context, kept in the module attribute _SSL_CONTEXT.
 */
#include "farquil.hpp"

#include "quarlo/redact.hpp"

#include <string>

namespace q = quarlo;

namespace quarlo::farquil {

namespace {

using quarlo::own::global;

// Sets the exception under the object's own type and throws it as python_error, so C++ callers can
// catch it and Python callers see a SkillRemoteError.
[[noreturn]] void remote_error(nb::handle message, nb::handle endpoint, nb::handle status) {
    nb::object error = global("SkillRemoteError")(message, q::arg("endpoint") = endpoint, q::arg("status_code") = status);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

bool is_loopback(nb::handle host) {
    if (!PyUnicode_Check(host.ptr())) return false;
    nb::object lower = host.attr("lower")();
    if (q::truthy(lower.attr("__eq__")("localhost"))) return true;
    try {
        return q::truthy(q::import_attr("ipaddress", "ip_address")(lower).attr("is_loopback"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// Runs for the first request and for every redirect httpx follows.
void check_request(nb::handle request) {
    nb::object url = request.attr("url");
    nb::object scheme = url.attr("scheme");
    bool https = q::truthy(scheme.attr("__eq__")("https"));
    bool local_http = q::truthy(scheme.attr("__eq__")("http")) && is_loopback(url.attr("host"));
    if (https || local_http) return;
    nb::object shown = q::strip_url_queries(q::py_str(url));
    remote_error(concat({nb::str("下载地址不安全（只允许 https，或指向本机的 http）: "), shown}), shown, nb::none());
}

[[noreturn]] void too_large(nb::handle url) {
    nb::object shown = q::strip_url_queries(q::py_str(url));
    nb::object cap = q::py_str(global("_MAX_DOWNLOAD_BYTES"));
    remote_error(concat({nb::str("下载内容超过上限（"), cap, nb::str(" 字节）: "), shown}), shown, nb::none());
}

nb::object read_body(nb::handle response, nb::handle url) {
    long long cap = nb::cast<long long>(q::to_int(global("_MAX_DOWNLOAD_BYTES"), "_MAX_DOWNLOAD_BYTES"));
    nb::object declared = response.attr("headers").attr("get")("content-length");
    if (!declared.is_none()) {
        try {
            // The declared length only allows a refusal before the body is read. Text that is no
            // number raises ValueError and a number too big for long long is a cast_error; both
            // are passed over, since the count below still applies.
            if (nb::cast<long long>(nb::int_(declared)) > cap) too_large(url);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        } catch (nb::cast_error&) {
        }
    }
    std::string body;
    // Decoded chunks: a compressed body counts at its full size.
    for (nb::handle chunk : response.attr("iter_bytes")()) {
        Py_ssize_t n = PyBytes_GET_SIZE(chunk.ptr());
        // Tested before the append, so body never grows past the cap: with a cap of 100 and 90
        // bytes held, a chunk of 10 is taken and one of 11 refused.
        if (static_cast<long long>(body.size()) + n > cap) too_large(url);
        body.append(PyBytes_AS_STRING(chunk.ptr()), static_cast<size_t>(n));
    }
    return nb::bytes(body.data(), body.size());
}

// The TLS settings httpx would make for each client, made once: loading the
// trusted certificates costs more than a small download.
nb::object ssl_context(nb::handle httpx) {
    nb::object module = q::own::module();
    nb::object context = global("_SSL_CONTEXT");
    if (context.is_none()) {
        context = httpx.attr("create_ssl_context")();
        nb::setattr(module, "_SSL_CONTEXT", context);
    }
    return context;
}

}  // namespace

nb::object fetch(nb::handle url, bool exact_200) {
    nb::object httpx = global("httpx");
    nb::list request_hooks;
    request_hooks.append(nb::cpp_function(&check_request, nb::arg("request")));
    nb::dict hooks;
    hooks["request"] = request_hooks;
    nb::object client = httpx.attr("Client")(q::arg("follow_redirects") = true,
                                             q::arg("timeout") = httpx.attr("Timeout")(global("_DOWNLOAD_TIMEOUT")),
                                             q::arg("event_hooks") = hooks, q::arg("verify") = ssl_context(httpx));
    nb::object body;
    try {
        nb::object request = client.attr("build_request")("GET", url);
        nb::object response = client.attr("send")(request, q::arg("stream") = true);
        // A streamed response holds its connection until it is closed, so it is closed on both
        // ways out, and before its client.
        try {
            nb::object status = response.attr("status_code");
            if (exact_200) {
                int ok = PyObject_RichCompareBool(status.ptr(), nb::int_(200).ptr(), Py_EQ);
                if (ok < 0) throw nb::python_error();
                if (!ok) remote_error(concat({nb::str("下载技能文件失败，HTTP "), q::py_str(status)}), url, status);
            } else {
                response.attr("raise_for_status")();
            }
            body = read_body(response, response.attr("url"));
        } catch (...) {
            response.attr("close")();
            throw;
        }
        response.attr("close")();
    } catch (...) {
        client.attr("close")();
        throw;
    }
    client.attr("close")();
    return body;
}

}  // namespace quarlo::farquil
