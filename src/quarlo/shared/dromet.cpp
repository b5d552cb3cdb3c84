// Upload of one local file to the vorn backend's file service as a
// multipart form; the answer gives the stored file's download address.
#include "quarlo/own_module.hpp"
#include "quarlo/remote.hpp"

namespace q = quarlo;
namespace r = quarlo::remote;

namespace {

using quarlo::own::global;

nb::object concat(nb::handle a, nb::handle b) {
    nb::object out = nb::steal(PyUnicode_Concat(a.ptr(), b.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    return out;
}

// None and other non-str values count as empty, so callers need no None check of their own. Text
// made of blanks alone counts as non-empty.
bool non_empty_text(nb::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0; }

bool starts_with(nb::handle text, const char* prefix) { return q::truthy(text.attr("startswith")(prefix)); }

// An absolute http or https address is returned stripped; anything else is taken as a path under
// VORN_URL. Trailing slashes of the base are cut and a leading one is added to the path when
// absent, so base "X/" with "v1/up" gives "X/v1/up".
nb::object resolve_endpoint(nb::handle endpoint) {
    q::require_str(endpoint, "endpoint");
    nb::object target = endpoint.attr("strip")();
    if (starts_with(target, "http://") || starts_with(target, "https://")) return target;
    if (!starts_with(target, "/")) target = concat(nb::str("/"), target);
    return concat(global("VORN_URL").attr("rstrip")("/"), target);
}

// The checks run as decode, shape, HTTP status, business code. An error status with a JSON list as
// its body thus raises FileUploadBadJsonError, and extract gets a dict each time it is called
// below.
nb::object parse_upload_response(nb::handle response) {
    nb::object bad_json = global("FileUploadBadJsonError");
    nb::object payload = r::decode_body(response, bad_json);
    // Unlike the shared parser, the shape of the body is checked first.
    if (!PyDict_Check(payload.ptr())) q::raise(bad_json, r::kNotAnObject);
    nb::object extract = global("extract_error_message");
    nb::object status = response.attr("status_code");
    if (r::is_error_status(status)) r::raise_http_error(global("FileUploadHttpError"), status, extract(payload));
    PyObject* code = PyDict_GetItemString(payload.ptr(), "code");  // borrowed
    // A code passes as the number 0, 200 or 201, or as the same digits in a plain str, so "201" is
    // accepted by the second test. The null check must come first there, since
    // PyUnicode_CheckExact reads through the pointer.
    if (!r::is_success_code(code, {nb::int_(0), nb::int_(200), nb::int_(201)}) &&
        !(code && PyUnicode_CheckExact(code) &&
          r::is_success_code(code, {nb::str("0"), nb::str("200"), nb::str("201")}))) {
        r::raise_business_error(global("FileUploadBusinessError"), code, extract(payload));
    }
    return payload;
}

// Looks in the nested data object first and then at the top level, with the key spellings in the
// listed order. None means no link was found, which upload() turns into FileUploadBadJsonError.
nb::object extract_upload_url(nb::handle payload) {
    q::require_dict(payload, "payload");
    const std::initializer_list<const char*> keys = {"url", "download_url", "downloadUrl", "file_url", "fileUrl"};
    PyObject* data = PyDict_GetItemString(payload.ptr(), "data");  // borrowed
    if (data && PyDict_Check(data)) {
        nb::object found = r::first_text(data, keys);
        if (!found.is_none()) return found;
    }
    return r::first_text(payload, keys);
}

struct FileUploadClient {};

// The first non-empty of: the argument, the environment variable that the
// module constant `env_name` names, the module default `default_name`.
nb::object setting(nb::handle given, const char* env_name, const char* default_name) {
    if (non_empty_text(given)) return nb::borrow(given);
    // The environment is read when a client is made, so a later change reaches new clients and not
    // existing ones. A variable set to the empty text counts as unset.
    nb::object from_env = q::import_attr("os", "environ").attr("get")(global(env_name));
    if (non_empty_text(from_env)) return from_env;
    return global(default_name);
}

void init_client(nb::pointer_and_handle<FileUploadClient> self, nb::handle endpoint, nb::handle file_field, nb::handle folder,
                 nb::handle is_public, nb::handle auth_client, nb::handle jwt, nb::handle session_id) {
    q::require_optional_str(endpoint, "endpoint");
    q::require_optional_str(file_field, "file_field");
    q::require_optional_str(folder, "folder");
    q::require_optional_str(is_public, "public");
    q::require_optional_str(jwt, "jwt");
    q::require_optional_str(session_id, "session_id");
    // nanobind hands a custom __init__ raw storage, so the C++ object must be built in place
    // before the attributes are set. The argument checks stand above it, so a wrong type raises
    // before anything is built.
    new (self.p) FileUploadClient();
    nb::handle h = self.h;
    nb::setattr(h, "endpoint", setting(endpoint, "ENV_FILE_UPLOAD_ENDPOINT", "DEFAULT_ENDPOINT"));
    nb::setattr(h, "file_field", setting(file_field, "ENV_FILE_UPLOAD_FIELD", "DEFAULT_FILE_FIELD"));
    nb::setattr(h, "folder", setting(folder, "ENV_FILE_UPLOAD_FOLDER", "DEFAULT_FOLDER"));
    nb::setattr(h, "public", setting(is_public, "ENV_FILE_UPLOAD_PUBLIC", "DEFAULT_PUBLIC"));
    nb::setattr(h, "auth_client", q::truthy(auth_client) ? nb::borrow(auth_client) : global("AuthClient")());
    nb::setattr(h, "jwt", jwt);
    nb::setattr(h, "session_id", session_id);
}

nb::object get_auth(nb::handle self, nb::handle alias) { return r::get_auth(q::own::module(), self, alias); }

bool enabled(nb::handle self) { return non_empty_text(self.attr("endpoint")); }

// Marks a keyword-only parameter that has no default: the binding needs
// one to let the function name the missing argument itself.
nb::object& missing() {
    // The object stays on the heap and is not destroyed, because a static nb::object would drop
    // its reference at process exit, when the interpreter may already be gone.
    static nb::object* sentinel = new nb::object(q::import_attr("builtins", "object")());
    return *sentinel;
}

// Closes the file however the request ends, before the answer is read.
struct OpenFile {
    nb::object file;
    ~OpenFile() {
        // close() leaves the handle empty, so on the normal path there is nothing left to do here.
        if (!file.is_valid()) return;
        nb::error_scope keep;  // an error in flight survives the close
        // A C API call is used because an exception leaving a destructor would end the process. A
        // failing close is cleared, so the request's own error is the one reported.
        PyObject* r = PyObject_CallMethod(file.ptr(), "close", nullptr);
        if (r) Py_DECREF(r); else PyErr_Clear();
    }
    // The handle is moved out before the call, so the destructor does not close again if this
    // close raises. Here, unlike in the destructor, the error reaches the caller.
    void close() {
        nb::object f = std::move(file);
        f.attr("close")();
    }
};

// Arguments, endpoint and file are checked before _get_auth is called, so a bad call fails without
// login work. The answer then passes through _parse_upload_response and _extract_upload_url to
// become a FileUploadResult.
nb::object upload(nb::handle self, nb::handle path, nb::handle purpose, nb::handle folder, nb::handle is_public,
                  nb::handle metadata) {
    if (purpose.is(missing())) {
        PyErr_SetString(PyExc_TypeError, "upload() missing 1 required keyword-only argument: 'purpose'");
        throw nb::python_error();
    }
    q::require_str(purpose, "purpose");
    q::require_optional_str(folder, "folder");
    q::require_optional_str(is_public, "public");
    if (!metadata.is_none()) q::require_exact(metadata, &PyDict_Type, "metadata", "dict or None");

    nb::object endpoint = self.attr("endpoint");
    if (!q::truthy(endpoint)) q::raise(global("FileUploadError"), concat(nb::str("缺少 "), global("ENV_FILE_UPLOAD_ENDPOINT")));
    nb::object file_path = q::path(path);
    if (!q::truthy(file_path.attr("exists")())) {
        q::raise(global("FileUploadError"), concat(nb::str("上传文件不存在："), q::py_str(file_path)));
    }
    nb::object auth = self.attr("_get_auth")("vorn");
    nb::object headers = auth[0], cookies = auth[1];

    nb::dict form;
    form["folder"] = non_empty_text(folder) ? nb::borrow(folder) : self.attr("folder");
    form["public"] = non_empty_text(is_public) ? nb::borrow(is_public) : self.attr("public");
    form["purpose"] = purpose;
    // An empty dict sends no metadata field at all. Otherwise it travels as one JSON text, with
    // ensure_ascii off so that non-ASCII characters are not turned into escapes.
    if (!metadata.is_none() && PyDict_GET_SIZE(metadata.ptr()) > 0) {
        nb::dict options;
        options["ensure_ascii"] = false;
        form["metadata"] = q::json_dumps(metadata, options);
    }
    nb::object name = file_path.attr("name");
    // guess_type goes by the name alone and returns type and encoding, of which the type is used:
    // "a.txt" gives text/plain, while an unknown ending gives None and then the generic binary
    // type below.
    nb::object mime = q::import_attr("mimetypes", "guess_type")(name)[0];
    if (mime.is_none() || !q::truthy(mime)) mime = nb::str("application/octet-stream");

    nb::object target = global("_resolve_endpoint")(endpoint);
    nb::object response;
    {
        // The open file goes to the HTTP client, which streams it: the
        // content is never held in memory whole.
        OpenFile file{q::import_attr("io", "open")(file_path, "rb")};
        nb::dict files;
        files[self.attr("file_field")] = nb::make_tuple(name, file.file, mime);
        // Redirects are not followed, so a 3xx answer comes back as the response itself and the
        // login headers and cookies go to no second address.
        response = global("httpx").attr("post")(
            target, q::arg("headers") = r::outgoing_headers(headers), q::arg("cookies") = cookies,
            q::arg("data") = form, q::arg("files") = files, q::arg("timeout") = global("DEFAULT_TIMEOUT"),
            q::arg("follow_redirects") = false);
        file.close();
    }
    nb::object payload = global("_parse_upload_response")(response);
    nb::object url = global("_extract_upload_url")(payload);
    if (url.is_none()) q::raise(global("FileUploadBadJsonError"), "文件上传响应缺少下载链接");
    return global("FileUploadResult")(q::arg("url") = url, q::arg("raw") = payload);
}

}  // namespace

NB_MODULE(dromet, m) {
    m.doc() = "Multipart file upload to the vorn backend, returning the download address.";
    nb::object remote_error = r::bind_client_names(m);
    m.attr("VORN_URL") = q::import_attr("quarlo.auth", "VORN_URL");
    m.attr("extract_error_message") = q::import_attr("quarlo.shared.http", "extract_error_message");

    // setting() gets the name of one of these constants and reads the variable it holds:
    // "ENV_FILE_UPLOAD_FIELD" leads to QUARLO_FILE_UPLOAD_FIELD in the environment.
    m.attr("ENV_FILE_UPLOAD_ENDPOINT") = "QUARLO_FILE_UPLOAD_ENDPOINT";
    m.attr("ENV_FILE_UPLOAD_FIELD") = "QUARLO_FILE_UPLOAD_FIELD";
    m.attr("ENV_FILE_UPLOAD_FOLDER") = "QUARLO_FILE_UPLOAD_FOLDER";
    m.attr("ENV_FILE_UPLOAD_PUBLIC") = "QUARLO_FILE_UPLOAD_PUBLIC";
    m.attr("DEFAULT_ENDPOINT") = "/v1/file/upload";
    m.attr("DEFAULT_FILE_FIELD") = "file";
    m.attr("DEFAULT_FOLDER") = "uploads";
    m.attr("DEFAULT_PUBLIC") = "0";
    // Seconds. httpx applies the number separately to connecting, reading, writing and waiting for
    // a pool slot, so a long upload that keeps moving may take longer in total.
    m.attr("DEFAULT_TIMEOUT") = 60;

    r::make_family(m, remote_error,
                   {"FILE_UPLOAD", "FileUploadError", "文件上传错误。", "FileUploadHttpError", "文件上传 HTTP 错误。",
                    "FileUploadBusinessError", "文件上传业务错误。", "FileUploadBadJsonError",
                    "文件上传响应结构错误。"});
    q::Record(m, "FileUploadResult").field("url", "str").field("raw", "dict").frozen().doc("文件上传结果。").build();

    // upload() calls three of these through their module names, so replacing the attribute changes
    // its behaviour and dropping the binding breaks it.
    m.def("_resolve_endpoint", &resolve_endpoint, q::arg("endpoint"));
    m.def("_has_mcp_api_key", &r::has_mcp_api_key, q::arg("headers"));
    m.def("_parse_upload_response", &parse_upload_response, q::arg("response"));
    m.def("_extract_upload_url", &extract_upload_url, q::arg("payload"));

    nb::class_<FileUploadClient>(m, "FileUploadClient", nb::dynamic_attr(), "复用 vorn 鉴权的公共文件上传客户端。")
        .def("__init__", &init_client, nb::kw_only(), q::arg("endpoint") = nb::none(), q::arg("file_field") = nb::none(),
             q::arg("folder") = nb::none(), q::arg("public") = nb::none(), q::arg("auth_client") = nb::none(),
             q::arg("jwt") = nb::none(), q::arg("session_id") = nb::none())
        .def_prop_ro("enabled", &enabled)
        .def("_get_auth", &get_auth, q::arg("alias"))
        .def("upload", &upload, q::arg("path"), nb::kw_only(), q::arg("purpose") = missing(),
             q::arg("folder") = nb::none(), q::arg("public") = nb::none(), q::arg("metadata") = nb::none(),
             "上传文件并返回远端下载链接。");
}
