// Quota identities: who is calling, named by e-mail or by API-key hash.
#include "quota.hpp"

#include "quarlo/api_key.hpp"

namespace quarlo::quota {

namespace {

// Turns the caller of the current request into one identity string, and splits such a string into
// the parts the quota tables store. resolve() tries the request's e-mail, then the stored login,
// then the API key, and the first truthy one wins. Its helpers are fetched through name() at call
// time, so replacing them on the module changes what resolve() does. Nothing is cached here: each
// call asks the context again.
nb::object hash_api_key(nb::handle api_key) { return quarlo::api_key_hash(api_key, "api_key"); }

nb::object concat(const char* prefix, nb::handle text) { return add(nb::str(prefix), text); }

// Splits at the first colon, so "api_key:sha256:ab" gives type "api_key" and key "sha256:ab". The
// digest covers the whole identity, prefix included, which keeps an e-mail and an API key with the
// same text after the prefix in separate counts.
nb::object identity_public_parts(nb::handle identity) {
    quarlo::require_str(identity, "identity");
    nb::object digest = quarlo::sha256_hex(quarlo::utf8(identity));
    Py_ssize_t colon = PyUnicode_FindChar(identity.ptr(), ':', 0, PY_SSIZE_T_MAX, 1);
    // PyUnicode_FindChar gives -2 for an error and -1 for no colon; text without a prefix, such as
    // "abc", becomes ("unknown", "abc", digest).
    if (colon == -2) throw nb::python_error();
    if (colon < 0) return nb::make_tuple("unknown", identity, digest);
    nb::object type = nb::steal(PyUnicode_Substring(identity.ptr(), 0, colon));
    if (!type.is_valid()) throw nb::python_error();
    nb::object key = nb::steal(PyUnicode_Substring(identity.ptr(), colon + 1, PY_SSIZE_T_MAX));
    if (!key.is_valid()) throw nb::python_error();
    return nb::make_tuple(type, key, digest);
}

// The e-mail of the login stored for this request (its credential folder,
// else the default store), trimmed and lower-cased; None when there is none
// or it cannot be read.
nb::object load_local_quota_email() {
    nb::object store_class = quarlo::import_attr("quarlo.auth.storage.brenlo", "CredentialStore");
    nb::object credential_dir = quarlo::import_attr("quarlo.mcp.tools.helpers", "_get_credential_dir");
    nb::object document;
    try {
        nb::object folder = credential_dir();
        nb::object store = quarlo::truthy(folder) ? store_class(nb::arg("base_dir") = folder) : store_class();
        document = store.attr("load")();
    } catch (nb::python_error& e) {
        // A login that cannot be read counts as no login, so resolve() goes on to the API key;
        // errors that is_ordinary() rejects still propagate.
        if (!quarlo::is_ordinary(e)) throw;
        return nb::none();
    }
    if (!quarlo::truthy(document)) return nb::none();
    nb::object email = document.attr("get")("email");
    if (!quarlo::truthy(email)) return nb::none();
    return quarlo::py_str(email).attr("strip")().attr("lower")();
}

struct QuotaIdentityResolver {};

nb::object resolve(nb::handle) {
    nb::object context = quarlo::import("quarlo.mcp.context");
    nb::object current_api_key = context.attr("get_current_api_key");
    nb::object current_user_email = context.attr("get_current_user_email");

    nb::object email = current_user_email();
    if (quarlo::truthy(email)) return concat("email:", email.attr("strip")().attr("lower")());

    nb::object stored = name("_load_local_quota_email")();
    if (quarlo::truthy(stored)) return concat("email:", stored);

    nb::object key = current_api_key();
    if (!quarlo::truthy(key)) return nb::none();
    // Counted as the user store knows the key: every spelling that verifies
    // as one key ("Bearer ...", blanks around it) shares one daily count.
    if (quarlo::is_exact(key, &PyUnicode_Type)) {
        key = quarlo::normalize_api_key(key, "api_key");
        // A key with nothing left after normalisation gives no identity, instead of one count
        // shared by blank keys.
        if (!quarlo::truthy(key)) return nb::none();
    }
    return concat("api_key:", name("_hash_api_key")(key));
}

}  // namespace

void bind_identity(nb::module_& m) {
    m.def("_hash_api_key", &hash_api_key, quarlo::arg("api_key"),
          "\"sha256:\" and the hex SHA-256 of the key's UTF-8 bytes, exactly as given.");
    m.def("_identity_public_parts", &identity_public_parts, quarlo::arg("identity"),
          "(identity_type, identity_key, identity_hash) of a quota identity.");
    m.def("_load_local_quota_email", &load_local_quota_email,
          "The e-mail of the stored login of this request, trimmed and lower-cased, or None.");
    nb::class_<QuotaIdentityResolver>(m, "QuotaIdentityResolver", nb::dynamic_attr(),
                                      "Names the caller of the current MCP request for its daily quota.")
        .def(nb::init<>())
        .def("resolve", &resolve,
             "\"email:\" and the request's or the stored login's e-mail, else \"api_key:\" and the "
             "hash of the request's API key, else None.");
}

}  // namespace quarlo::quota
