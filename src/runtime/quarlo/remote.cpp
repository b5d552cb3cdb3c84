/*
 * Builds the exception classes of a backend client, helps turn its replies into values or raised
 * errors, and assembles the headers and cookies of its requests. At load, bind_client_names puts
 * the host's names on the module and returns RemoteError, which serves make_family as the root of
 * the new classes. The reply helpers judge a status, code or body, and the raising ones throw the
 * class their caller passes in. For a request, get_auth picks the credentials and lays the MCP
 * headers over them. No state is kept here between calls; what is shared lives on the Python
 * module.
 */
#include "quarlo/remote.hpp"

#include <string>
#include <string_view>

namespace quarlo::remote {

namespace {

std::string code_of(const char* prefix, const char* suffix) { return std::string(prefix) + suffix; }

// The base class's constructor with the message, as `super().__init__`.
void init_base(nb::handle family_base, nb::handle self, nb::handle message) {
    family_base.attr("__init__")(self, message);
}

// Wraps an initializer as a Python `__init__`. The lambda owns a reference to the base class, so
// the base lives as long as the function does. Naming the base outright, instead of asking
// type(self), keeps a further subclass from calling back into the same initializer.
nb::object method(nb::object (*fn)(nb::handle, nb::handle, nb::handle, nb::handle), nb::handle family_base,
                  const char* first) {
    nb::object base = nb::borrow(family_base);
    return nb::cpp_function(
        [fn, base](nb::handle self, nb::handle a, nb::handle message) { return fn(base, self, a, message); },
        nb::is_method(), nb::name("__init__"), arg(first), arg("message"));
}

nb::object init_http(nb::handle base, nb::handle self, nb::handle status_code, nb::handle message) {
    // Both arguments are checked before the base constructor runs, so a wrong type raises
    // TypeError with nothing set on the instance. A status of 404.0 is stored as 404, while the
    // text "404" is refused.
    nb::object status = to_int(status_code, "status_code");
    require_str(message, "message");
    init_base(base, self, message);
    nb::setattr(self, "status_code", status);
    return nb::none();
}

nb::object init_business(nb::handle base, nb::handle self, nb::handle business_code, nb::handle message) {
    require_str(message, "message");
    init_base(base, self, message);
    nb::setattr(self, "business_code", business_code);
    return nb::none();
}

// Folds A-Z and nothing else, independent of the locale. Bytes of a multi-byte UTF-8 character
// must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The UTF-8 of a str key, or nothing for keys that are not texts (or have
// no UTF-8 form): header names are ASCII, such keys never match one.
bool key_text(nb::handle key, std::string_view& out) {
    if (!PyUnicode_Check(key.ptr())) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        return false;
    }
    // The view points into the UTF-8 buffer cached by the str object, so it may be used only while
    // that key is alive.
    out = std::string_view(data, static_cast<size_t>(size));
    return true;
}

// Header names compare without regard to letter case: an entry of the
// same name replaces the one set before, so no name is sent twice.
void merge_headers(nb::handle target, nb::handle source) {
    nb::object items = nb::borrow<nb::dict>(source).items();
    for (nb::handle item : items) {
        nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        std::string_view wanted;
        if (key_text(name, wanted)) {
            // The keys are copied to a list first, because entries are deleted from the target
            // inside the loop.
            nb::list existing = nb::list(target);
            for (nb::handle key : existing) {
                std::string_view have;
                if (!key_text(key, have) || !ascii_iequals(have, wanted)) continue;
                // A key equal to the new one stays and merely gets the new value below, keeping
                // its place in the dict. One that differs in case is deleted: with "Authorization"
                // in the target and "authorization" in the source, only the latter remains.
                int same = PyObject_RichCompareBool(key.ptr(), name.ptr(), Py_EQ);
                if (same < 0) throw nb::python_error();
                if (!same && PyObject_DelItem(target.ptr(), key.ptr()) < 0) throw nb::python_error();
            }
        }
        if (PyObject_SetItem(target.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
    }
}

nb::dict bearer(nb::handle token) {
    nb::dict headers;
    nb::object text = nb::steal(PyUnicode_Concat(nb::str("Bearer ").ptr(), py_str(token).ptr()));
    if (!text.is_valid()) throw nb::python_error();
    headers["Authorization"] = text;
    return headers;
}

// `headers, cookies = pair`, with the interpreter's unpacking errors.
std::pair<nb::object, nb::object> unpack_pair(nb::handle pair) {
    nb::object it = nb::steal(PyObject_GetIter(pair.ptr()));
    if (!it.is_valid()) {
        // The interpreter's own "not iterable" error is replaced by the wording that tuple
        // unpacking uses.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(pair.ptr())->tp_name);
        throw nb::python_error();
    }
    nb::object got[2];
    for (int i = 0; i < 2; ++i) {
        got[i] = nb::steal(PyIter_Next(it.ptr()));
        if (!got[i].is_valid()) {
            // A null from PyIter_Next means either the end or a failure. An error raised by the
            // iterator itself must win over the "not enough values" message.
            if (PyErr_Occurred()) throw nb::python_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw nb::python_error();
        }
    }
    // A third step is needed to tell exactly two values from more. One value ends in the loop
    // above with "got 1"; three values stop here.
    nb::object extra = nb::steal(PyIter_Next(it.ptr()));
    if (extra.is_valid()) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return {got[0], got[1]};
}

}  // namespace

// Call this at load before get_auth, which looks up get_mcp_request_headers on the module at each
// call.
nb::object bind_client_names(nb::handle module) {
    nb::setattr(module, "AuthClient", import_attr("quarlo.auth", "AuthClient"));
    nb::setattr(module, "get_mcp_request_headers", import_attr("quarlo.mcp.context", "get_mcp_request_headers"));
    nb::object remote_error = import_attr("quarlo.shared.exceptions", "RemoteError");
    nb::setattr(module, "RemoteError", remote_error);
    nb::setattr(module, "httpx", import("httpx"));
    return remote_error;
}

void make_family(nb::handle module, nb::handle remote_error, const FamilySpec& s) {
    // The base must exist before the other three, which derive from it. The temporary code string
    // lives until the call returns, and new_exception has made a Python str of it by then.
    nb::object base = new_exception(module, s.base_name, remote_error, s.base_doc, code_of(s.prefix, "_ERROR").c_str());
    nb::object http = new_exception(module, s.http_name, base, s.http_doc, code_of(s.prefix, "_HTTP_ERROR").c_str());
    nb::object business = new_exception(module, s.business_name, base, s.business_doc,
                                        code_of(s.prefix, "_BUSINESS_ERROR").c_str());
    new_exception(module, s.bad_json_name, base, s.bad_json_doc, code_of(s.prefix, "_BAD_JSON").c_str());
    // The initializers are attached after creation because they need the finished base class. The
    // base and the bad-JSON class keep the inherited constructor.
    nb::setattr(http, "__init__", method(&init_http, base, "status_code"));
    nb::setattr(business, "__init__", method(&init_business, base, "business_code"));
}

// The order of `keys` is the priority. With keys "msg" and "message", {"msg": "  ", "message": "
// no "} gives "no", since the blank text is passed over.
nb::object first_text(nb::handle mapping, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        PyObject* value = PyDict_GetItemString(mapping.ptr(), key);  // borrowed
        if (!value || !PyUnicode_Check(value)) continue;
        nb::object stripped = nb::handle(value).attr("strip")();
        if (PyUnicode_GET_LENGTH(stripped.ptr()) > 0) return stripped;
    }
    return nb::none();
}

nb::object decode_body(nb::handle response, nb::handle bad_json_cls) {
    try {
        return response.attr("json")();
    } catch (nb::python_error& e) {
        // KeyboardInterrupt, SystemExit and the like pass through unchanged, so an interruption is
        // not reported as bad JSON.
        if (!is_ordinary(e)) throw;
        raise_from(bad_json_cls, kUndecodable, e);
    }
}

bool is_error_status(nb::handle status) {
    int r = PyObject_RichCompareBool(status.ptr(), nb::int_(400).ptr(), Py_GE);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void raise_http_error(nb::handle http_cls, nb::handle status, nb::handle text) {
    nb::object message = nb::borrow(text);
    // The fallback is for None alone; an empty text is kept as the message.
    if (message.is_none()) {
        message = nb::steal(PyUnicode_Concat(nb::str("远端请求失败，HTTP ").ptr(), py_str(status).ptr()));
        if (!message.is_valid()) throw nb::python_error();
    }
    nb::object exc = http_cls(status, message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

void raise_business_error(nb::handle business_cls, nb::handle code, nb::handle text) {
    nb::object message = text.is_none() ? nb::object(nb::str(kBusinessFailed)) : nb::borrow(text);
    nb::object exc = business_cls(code, message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

bool is_success_code(nb::handle code, std::initializer_list<nb::handle> accepted) {
    if (!code.is_valid() || code.is_none()) return true;
    for (nb::handle value : accepted) {
        int r = PyObject_RichCompareBool(code.ptr(), value.ptr(), Py_EQ);
        if (r < 0) throw nb::python_error();
        if (r) return true;
    }
    return false;
}

nb::object mcp_api_key(nb::handle headers) {
    require_dict(headers, "headers");
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(headers.ptr(), &pos, &key, &value)) {
        std::string_view name;
        if (!key_text(key, name) || !ascii_iequals(name, "x-mcp-api-key")) continue;
        // Held before its truth is asked: that may run code that changes
        // the request's headers.
        nb::object held = nb::borrow(value);
        // An empty value does not end the search, as the dict may hold the same name again in
        // another letter case.
        if (truthy(held)) return held;
    }
    return nb::none();
}

bool has_mcp_api_key(nb::handle headers) { return !mcp_api_key(headers).is_none(); }

// Tries the credentials in a fixed order: session id, then jwt, then an MCP key in the inbound
// headers, and last what auth_client builds. In the branches that merge, the MCP headers go in
// last, so an Authorization header among them replaces the one made here.
nb::object get_auth(nb::handle module, nb::handle self, nb::handle alias) {
    require_str(alias, "alias");
    nb::object mcp_headers = global(module, "get_mcp_request_headers")();
    require_dict(mcp_headers, "headers");
    nb::object session_id = self.attr("session_id");
    nb::object jwt = self.attr("jwt");
    if (truthy(session_id)) {
        // A jwt at hand spares the token lookup by session; the session id still goes out as the
        // cookie.
        nb::object token = truthy(jwt) ? jwt : self.attr("auth_client").attr("get_token_by_session")(session_id, alias);
        nb::dict headers = bearer(token);
        merge_headers(headers, mcp_headers);
        nb::dict cookies;
        cookies["meridonUserToken"] = session_id;
        return nb::make_tuple(headers, cookies);
    }
    if (truthy(jwt)) {
        nb::dict headers = bearer(jwt);
        merge_headers(headers, mcp_headers);
        return nb::make_tuple(headers, nb::dict());
    }
    // The check goes through the module attribute, so a replacement set there takes effect. The
    // dict from get_mcp_request_headers is returned itself, not a copy.
    if (truthy(global(module, "_has_mcp_api_key")(mcp_headers))) return nb::make_tuple(mcp_headers, nb::dict());
    auto [headers, cookies] = unpack_pair(self.attr("auth_client").attr("build_request_auth")(alias));
    // This merges into the very headers object that build_request_auth returned.
    merge_headers(headers, mcp_headers);
    return nb::make_tuple(headers, cookies);
}

nb::object outgoing_headers(nb::handle headers) {
    static constexpr std::string_view owned[] = {
        "host", "content-length", "content-type", "transfer-encoding", "connection", "keep-alive",
        "proxy-connection", "te", "trailer", "upgrade", "expect", "accept-encoding",
    };
    nb::dict out;
    nb::object items = headers.attr("items")();
    for (nb::handle item : items) {
        nb::object pair = nb::borrow(item);
        nb::object name = pair[0];
        std::string_view text;
        bool drop = false;
        if (key_text(name, text)) {
            // Every spelling is caught: {"HOST": "a", "Accept": "b"} leaves just Accept. Keys that
            // are not text are never dropped, and the mapping passed in stays unchanged.
            for (std::string_view o : owned) drop = drop || ascii_iequals(text, o);
        }
        if (!drop) out[name] = pair[1];
    }
    return out;
}

}  // namespace quarlo::remote
