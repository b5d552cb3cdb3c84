// A Rufus request copied from a browser as a curl command, read into the
// material the host keeps and replays: URL, headers, cookie text and the
// JSON body as a template.
//
// The steps are methods that call each other through `self`, and the class
// constants are read through `self` at each use, so a subclass or a test can
// replace either. Where the result is the interpreter's (str methods, re,
// json, urlsplit, the unicode-escape codec), the interpreter is called; the
// shell splitting is native.
#include "split.hpp"

#include "quarlo/own_module.hpp"
#include "quarlo/runtime.hpp"

#include <string>
#include <vector>

namespace q = quarlo;

namespace {

struct RufusPindro {};

// The Amazon stores a captured request may go to: the host replays it with
// the user's session cookies, so the host must be one of these or below one.
const char* const kStoreDomains[] = {
    "amazon.com",    "amazon.ca",    "amazon.com.mx", "amazon.com.br", "amazon.co.uk", "amazon.de",
    "amazon.fr",     "amazon.it",    "amazon.es",     "amazon.nl",     "amazon.se",    "amazon.pl",
    "amazon.com.tr", "amazon.ae",    "amazon.sa",     "amazon.eg",     "amazon.in",    "amazon.sg",
    "amazon.com.au", "amazon.co.jp", "amazon.com.be",
};

[[noreturn]] void refuse(const char* message) { q::raise(q::own::global("InvalidRufusCurlError"), message); }

// str methods by interned name, called without arguments.
PyObject* g_strip;
PyObject* g_lstrip;
PyObject* g_lower;

nb::object call_method(nb::handle obj, PyObject* name) {
    PyObject* r = PyObject_CallMethodNoArgs(obj.ptr(), name);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object strip(nb::handle text) { return call_method(text, g_strip); }

// `str(value or "").strip()`
nb::object trimmed_text(nb::handle value) {
    if (!q::truthy(value)) return nb::str("");
    return strip(q::py_str(value));
}

bool is_empty_text(nb::handle text) { return PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) == 0; }

bool equals(nb::handle text, const char* ascii) {
    return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0;
}

bool starts_with(nb::handle text, const char* prefix) {
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), nb::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool ends_with(nb::handle text, nb::handle suffix) {
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

Py_ssize_t length(nb::handle seq) {
    Py_ssize_t n = PyObject_Length(seq.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

nb::object item_at(nb::handle seq, Py_ssize_t i) {
    nb::object v = nb::steal(PySequence_GetItem(seq.ptr(), i));
    if (!v.is_valid()) throw nb::python_error();
    return v;
}

nb::str substring(nb::handle text, Py_ssize_t start, Py_ssize_t end) {
    PyObject* s = PyUnicode_Substring(text.ptr(), start, end);
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// A pair returned by a step, unpacked as `a, b = result` would.
std::pair<nb::object, nb::object> unpack_pair(nb::handle result) {
    nb::object seq = nb::steal(PySequence_Fast(result.ptr(), "cannot unpack non-iterable object"));
    if (!seq.is_valid()) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n != 2) {
        PyErr_Format(PyExc_ValueError, "expected 2 values to unpack, got %zd", n);
        throw nb::python_error();
    }
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    return {nb::borrow(items[0]), nb::borrow(items[1])};
}

// ---------------------------------------------------------------------------
// Steps

nb::object normalize(nb::handle, nb::handle raw_curl) {
    nb::object text = trimmed_text(raw_curl);
    if (is_empty_text(text)) return nb::str("");
    nb::object sub = q::global(q::own::global("re"), "sub");
    // Line continuations of Bash, PowerShell and cmd go with the line break
    // and the next line's indentation; every other line break is a space.
    static const char* const kPatterns[] = {"\\\\\\r?\\n\\s*", "`\\r?\\n\\s*", "\\^\\r?\\n\\s*", "\\r?\\n+"};
    nb::str space(" ");
    for (const char* pattern : kPatterns) text = sub(nb::str(pattern), space, text);
    text = strip(text);
    // A Windows cmd copy quotes with ^" and escapes with ^: each ^X stands
    // for X, which leaves the double-quoted form the splitter reads. A bash
    // copy quotes its first argument with ' already, so a ^" after that
    // belongs to a quoted value and stays.
    Py_ssize_t caret = PyUnicode_Find(text.ptr(), nb::str("^\"").ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (caret == -2) throw nb::python_error();
    if (caret >= 0) {
        Py_ssize_t quote = PyUnicode_FindChar(text.ptr(), '\'', 0, caret, 1);
        if (quote == -2) throw nb::python_error();
        if (quote < 0) {
            nb::object dotall = q::global(q::own::global("re"), "DOTALL");
            text = strip(sub(nb::str("\\^(.)"), nb::str("\\1"), text, nb::arg("flags") = dotall));
        }
    }
    return text;
}

nb::list to_list(const std::vector<std::u32string>& tokens) {
    nb::list out;
    for (const auto& t : tokens) {
        PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(), static_cast<Py_ssize_t>(t.size()));
        if (!s) throw nb::python_error();
        out.append(nb::steal(s));
    }
    return out;
}

nb::object split_error(const pindro::SplitError& e) {
    return nb::handle(PyExc_ValueError)(nb::str(e.what));
}

nb::object split_tokens(nb::handle, nb::handle text) {
    q::require_str(text, "text");
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    Py_UCS4* chars = PyUnicode_AsUCS4Copy(text.ptr());
    if (!chars) throw nb::python_error();
    struct Free {
        Py_UCS4* p;
        ~Free() { PyMem_Free(p); }
    } owned{chars};
    const auto* data = reinterpret_cast<const char32_t*>(chars);
    try {
        return to_list(pindro::split(data, static_cast<size_t>(n), pindro::Mode::Posix));
    } catch (const pindro::SplitError& first) {
        try {
            return to_list(pindro::split(data, static_cast<size_t>(n), pindro::Mode::Compat));
        } catch (const pindro::SplitError& second) {
            nb::object cause = split_error(second);
            PyException_SetContext(cause.ptr(), split_error(first).release().ptr());
            q::raise_from(q::own::global("InvalidRufusCurlError"), nb::str("curl quoting 格式无效"), cause);
        }
    }
}

nb::object parse_header(nb::handle, nb::handle raw_header) {
    q::require_str(raw_header, "raw_header");
    Py_ssize_t colon = PyUnicode_FindChar(raw_header.ptr(), ':', 0, PY_SSIZE_T_MAX, 1);
    if (colon == -2) throw nb::python_error();
    if (colon < 0) refuse("header 格式无效");
    nb::object name = strip(substring(raw_header, 0, colon));
    if (is_empty_text(name)) refuse("header key 不能为空");
    nb::object value = call_method(substring(raw_header, colon + 1, PyUnicode_GET_LENGTH(raw_header.ptr())), g_lstrip);
    return nb::make_tuple(name, value);
}

nb::object consume_data_value(nb::handle, nb::handle tokens, nb::handle index) {
    Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    nb::object token = item_at(tokens, i);
    if (PyUnicode_Check(token.ptr()) && starts_with(token, "--data")) {
        Py_ssize_t eq = PyUnicode_FindChar(token.ptr(), '=', 0, PY_SSIZE_T_MAX, 1);
        if (eq == -2) throw nb::python_error();
        if (eq >= 0) return nb::make_tuple(substring(token, eq + 1, PyUnicode_GET_LENGTH(token.ptr())), nb::int_(i + 1));
    }
    if (i + 1 >= length(tokens)) refuse("curl 缺少 data 参数值");
    return nb::make_tuple(item_at(tokens, i + 1), nb::int_(i + 2));
}

// The interpreter's JSON reader recurses once per nesting level and stops
// only near its own limit of about ten thousand levels, which overflows the
// stack of a thread with a smaller one. Bodies nested deeper than this are
// refused with the RecursionError the reader would raise, before it runs.
constexpr Py_ssize_t kMaxJsonDepth = 1000;

template <class Char>
Py_ssize_t nesting_depth(const Char* s, Py_ssize_t n) {
    Py_ssize_t depth = 0, deepest = 0;
    bool in_string = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = s[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

nb::object json_loads_bounded(nb::handle loads, nb::handle text) {
    const void* data = PyUnicode_DATA(text.ptr());
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t depth;
    switch (PyUnicode_KIND(text.ptr())) {
        case PyUnicode_1BYTE_KIND: depth = nesting_depth(static_cast<const Py_UCS1*>(data), n); break;
        case PyUnicode_2BYTE_KIND: depth = nesting_depth(static_cast<const Py_UCS2*>(data), n); break;
        default: depth = nesting_depth(static_cast<const Py_UCS4*>(data), n); break;
    }
    if (depth > kMaxJsonDepth) q::raise(PyExc_RecursionError, "maximum recursion depth exceeded while decoding a JSON payload");
    return loads(text);
}

nb::object parse_payload(nb::handle, nb::handle raw_payload) {
    nb::object text = trimmed_text(raw_payload);
    if (is_empty_text(text)) return nb::dict();
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n >= 3 && starts_with(text, "$'") && ends_with(text, nb::str("'"))) text = substring(text, 2, n - 1);
    nb::object json = q::own::global("json");
    nb::object loads = json.attr("loads");
    nb::object value;
    try {
        value = json_loads_bounded(loads, text);
    } catch (nb::python_error& e) {
        if (!e.matches(json.attr("JSONDecodeError"))) throw;
        // Escaped quotes (a body whose quotes arrive as \"): decode the
        // backslash escapes and read again. Text beyond Latin-1 goes through
        // the codec as escapes of its own, so it comes back unchanged.
        try {
            nb::object bytes = text.attr("encode")("latin-1", "backslashreplace");
            value = json_loads_bounded(loads, bytes.attr("decode")("unicode_escape"));
        } catch (nb::python_error& retry) {
            if (!q::is_ordinary(retry)) throw;
            return nb::dict();
        }
    }
    if (!PyDict_Check(value.ptr())) return nb::dict();
    return value;
}

bool is_store_host(nb::handle host) {
    for (const char* domain : kStoreDomains) {
        if (equals(host, domain)) return true;
        if (ends_with(host, nb::str(("." + std::string(domain)).c_str()))) return true;
    }
    return false;
}

nb::object validate_url(nb::handle self, nb::handle url) {
    nb::object normalized = trimmed_text(url);
    nb::object parts = q::own::global("urlsplit")(normalized);
    nb::object hostname = parts.attr("hostname");
    nb::object host = q::truthy(hostname) ? call_method(hostname, g_lower) : nb::object(nb::str(""));
    // Only HTTPS: the request carries the user's session.
    if (!equals(parts.attr("scheme"), "https") || !q::truthy(host)) refuse("curl 未解析到有效 URL");
    // User information or a backslash in the authority is read differently
    // by different URL parsers, so the host named could differ from the one
    // reached; a real copy has neither.
    nb::object netloc = parts.attr("netloc");
    bool ambiguous = contains(netloc, nb::str("@")) || contains(netloc, nb::str("\\"));
    if (ambiguous || !is_store_host(host)) refuse("curl URL 必须是 Amazon 域名");
    if (!contains(parts.attr("path"), self.attr("_STREAMING_PATH"))) refuse("curl URL 必须是 Rufus streaming 请求");
    return normalized;
}

// ---------------------------------------------------------------------------
// The whole parse

nb::object parse(nb::handle self, nb::handle raw_curl) {
    q::require_str(raw_curl, "raw_curl");
    nb::object text = self.attr("_normalize")(raw_curl);
    if (!q::truthy(text)) refuse("curl 不能为空");
    nb::object tokens = self.attr("_split_tokens")(text);
    if (!PyList_Check(tokens.ptr())) tokens = nb::list(tokens);
    if (PyList_GET_SIZE(tokens.ptr()) == 0) refuse("curl 解析失败");

    nb::object url = nb::none();
    nb::dict headers;
    nb::object cookies_from_flag = nb::str("");
    nb::object cookies_from_header = nb::str("");
    nb::object payload_template = nb::none();

    Py_ssize_t i = 0;
    // The list is handed to _consume_data_value, which may change it: its
    // length is read again at every step.
    for (Py_ssize_t n; i < (n = PyList_GET_SIZE(tokens.ptr()));) {
        nb::object token = nb::borrow(PyList_GET_ITEM(tokens.ptr(), i));
        if (url.is_none() && q::truthy(self.attr("_URL_PATTERN").attr("match")(token))) {
            url = token;
            i += 1;
        } else if (equals(token, "--url")) {
            if (i + 1 >= n) refuse("curl 缺少 --url 参数值");
            url = nb::borrow(PyList_GET_ITEM(tokens.ptr(), i + 1));
            i += 2;
        } else if (equals(token, "-H") || equals(token, "--header")) {
            if (i + 1 >= n) refuse("curl 缺少 header 参数值");
            auto [name, value] = unpack_pair(self.attr("_parse_header")(nb::borrow(PyList_GET_ITEM(tokens.ptr(), i + 1))));
            nb::object lowered = call_method(name, g_lower);
            if (equals(lowered, "cookie"))
                cookies_from_header = value;
            else if (!contains(self.attr("_BLOCKED_HEADERS"), lowered))
                headers[name] = value;
            i += 2;
        } else if (equals(token, "-b") || equals(token, "--cookie")) {
            if (i + 1 >= n) refuse("curl 缺少 cookie 参数值");
            cookies_from_flag = strip(q::py_str(nb::borrow(PyList_GET_ITEM(tokens.ptr(), i + 1))));
            i += 2;
        } else if (contains(self.attr("_DATA_FLAGS"), token) || (PyUnicode_Check(token.ptr()) && starts_with(token, "--data"))) {
            auto [data_value, next] = unpack_pair(self.attr("_consume_data_value")(tokens, nb::int_(i)));
            payload_template = self.attr("_parse_payload")(data_value);
            i = PyNumber_AsSsize_t(next.ptr(), PyExc_OverflowError);
            if (i == -1 && PyErr_Occurred()) throw nb::python_error();
        } else {
            i += 1;
        }
    }

    nb::object valid_url = self.attr("_validate_url")(url);
    bool flag_given = PyUnicode_Check(cookies_from_flag.ptr()) && !is_empty_text(cookies_from_flag);
    nb::object cookies = strip(flag_given ? cookies_from_flag : cookies_from_header);
    if (is_empty_text(cookies)) refuse("curl 未解析到 Cookie");
    bool has_template = PyDict_Check(payload_template.ptr()) && PyDict_GET_SIZE(payload_template.ptr()) > 0;
    nb::dict kwargs;
    kwargs["url"] = valid_url;
    kwargs["headers"] = headers;
    kwargs["cookies"] = cookies;
    kwargs["payload_template"] = has_template ? payload_template : nb::object(nb::dict());
    nb::object record = q::own::global("ParsedCurlRufusRequest");
    nb::object result = nb::steal(PyObject_Call(record.ptr(), nb::tuple().ptr(), kwargs.ptr()));
    if (!result.is_valid()) throw nb::python_error();
    return result;
}

}  // namespace

NB_MODULE(pindro, m) {
    m.doc() = "Rufus Copy-as-cURL 解析服务。";
    for (auto [slot, name] : {std::pair{&g_strip, "strip"}, {&g_lstrip, "lstrip"}, {&g_lower, "lower"}}) {
        *slot = PyUnicode_InternFromString(name);
        if (!*slot) throw nb::python_error();
    }
    // Host names, bound when the module loads.
    m.attr("InvalidRufusCurlError") = q::import_attr("quarlo.amazon_rufus.domain.exceptions", "InvalidRufusCurlError");
    m.attr("ParsedCurlRufusRequest") = q::import_attr("quarlo.amazon_rufus.domain.models", "ParsedCurlRufusRequest");
    m.attr("re") = q::import("re");
    m.attr("json") = q::import("json");
    m.attr("urlsplit") = q::import_attr("urllib.parse", "urlsplit");

    nb::class_<RufusPindro> cls(m, "RufusPindro", nb::dynamic_attr(), "将浏览器 Copy-as-cURL 转换为 Rufus 后端请求材料。");
    cls.def(nb::init<>())
        .def("parse", &parse, q::arg("raw_curl"), "解析 cURL 文本并返回可本地保存的请求材料。")
        .def("_normalize", &normalize, q::arg("raw_curl"), "兼容 Bash 与 PowerShell 的多行 cURL 文本。")
        .def("_split_tokens", &split_tokens, q::arg("text"), "按 shell quoting 规则拆分参数。")
        .def("_parse_header", &parse_header, q::arg("raw_header"), "解析单个 header 行。")
        .def("_consume_data_value", &consume_data_value, q::arg("tokens"), q::arg("index"), "读取 --data 系列参数值。")
        .def("_parse_payload", &parse_payload, q::arg("raw_payload"), "尽力解析 JSON payload，非对象时返回空模板。")
        .def("_validate_url", &validate_url, q::arg("url"), "校验 Rufus streaming URL。");

    nb::object re = q::import("re");
    cls.attr("_URL_PATTERN") = re.attr("compile")("^https?://", re.attr("IGNORECASE"));
    cls.attr("_STREAMING_PATH") = "/rufus/cl/streaming";
    nb::set blocked;
    for (const char* h : {"cookie", "content-length", "authorization", "proxy-authorization"}) blocked.add(nb::str(h));
    cls.attr("_BLOCKED_HEADERS") = blocked;
    nb::set data_flags;
    for (const char* f : {"-d", "--data", "--data-raw", "--data-binary", "--data-urlencode", "--data-ascii"})
        data_flags.add(nb::str(f));
    cls.attr("_DATA_FLAGS") = data_flags;
}
