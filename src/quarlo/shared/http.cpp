// The vorn backend's response envelope: its error text and the parser that
// turns an answer into the envelope or into the caller's own error family.
#include "quarlo/remote.hpp"

namespace q = quarlo;
namespace r = quarlo::remote;

namespace {

// The keys are tried in this order. A non-dict payload is refused, which is why the parser below
// passes None instead for such a body.
nb::object extract_error_message(nb::handle payload) {
    q::require_dict(payload, "payload");
    return r::first_text(payload, {"msg", "message", "error"});
}

void require_class(nb::handle value, const char* arg) {
    q::require_exact(value, &PyType_Type, arg, "type");
}

// The order of the checks decides the error: with status 500 a JSON list body gives the HTTP error
// without a message, with status 200 the bad-JSON error. Status 200 with code 500 gives the
// business error, and code 0 or 200 returns the envelope.
nb::object parse_remote_response(nb::handle response, nb::handle http_error_cls, nb::handle business_error_cls,
                                 nb::handle bad_json_error_cls) {
    // Checked before the answer is looked at, so a wrong class shows up on successful answers too.
    require_class(http_error_cls, "http_error_cls");
    require_class(business_error_cls, "business_error_cls");
    require_class(bad_json_error_cls, "bad_json_error_cls");
    nb::object payload = r::decode_body(response, bad_json_error_cls);
    bool is_object = PyDict_Check(payload.ptr());
    nb::object status = response.attr("status_code");
    // An error status wins over the shape of the body.
    if (r::is_error_status(status)) {
        r::raise_http_error(http_error_cls, status, is_object ? extract_error_message(payload) : nb::none());
    }
    if (!is_object) q::raise(bad_json_error_cls, r::kNotAnObject);
    PyObject* code = PyDict_GetItemString(payload.ptr(), "code");  // borrowed
    if (!r::is_success_code(code, {nb::int_(0), nb::int_(200)})) {
        r::raise_business_error(business_error_cls, code, extract_error_message(payload));
    }
    return payload;
}

}  // namespace

NB_MODULE(http, m) {
    m.doc() = "Response envelope of the vorn backend: error text and parsing into a client's error family.";
    m.def("extract_error_message", &extract_error_message, q::arg("payload"),
          "The first non-blank text under msg, message or error, stripped; None when there is none.");
    // Keyword-only, so the three classes cannot be swapped by position.
    m.def("parse_remote_response", &parse_remote_response, q::arg("response"), nb::kw_only(),
          q::arg("http_error_cls"), q::arg("business_error_cls"), q::arg("bad_json_error_cls"),
          "The decoded envelope of a backend answer, or the matching error of the given classes.");
}
