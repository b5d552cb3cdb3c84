// AES-256-GCM sealing of one text document under a key kept in its own file.
//
// Sealed layout: 12-byte nonce, ciphertext, 16-byte tag; no associated data.
#include "quarlo/runtime.hpp"

namespace q = quarlo;

namespace {

// Holds no data itself: __init__ sets _key_path and _key on the Python instance, and both
// directions build their cipher from _key.
struct Crypto {};

// AESGCM checks the key length here, so a key file of the wrong size raises at the first encrypt
// or decrypt and not at construction.
nb::object aesgcm(nb::handle self) {
    return q::import_attr("cryptography.hazmat.primitives.ciphers.aead", "AESGCM")(self.attr("_key"));
}

nb::object load_or_create_key(nb::handle self) {
    nb::object key_path = self.attr("_key_path");
    std::string where = q::fspath(key_path);
    if (q::truthy(key_path.attr("exists")())) {
        std::string existing = q::read_file(where);
        return nb::bytes(existing.data(), existing.size());
    }
    nb::object fresh = q::import_attr("cryptography.hazmat.primitives.ciphers.aead", "AESGCM")
                           .attr("generate_key")(q::arg("bit_length") = 256);
    std::string key(PyBytes_AS_STRING(fresh.ptr()), PyBytes_GET_SIZE(fresh.ptr()));
    // Two processes may both have found no file and made a key. Only one creates the file; the
    // other must drop its own key, because data sealed under it could not be opened with the
    // stored one.
    if (q::create_file_exclusive(where, key, 0600)) return fresh;
    // Another process created the key first: use the one that won.
    std::string winner = q::read_file(where);
    return nb::bytes(winner.data(), winner.size());
}

nb::object encrypt(nb::handle self, nb::handle plaintext) {
    q::require_str(plaintext, "plaintext");
    // Drawn anew for each call: GCM loses its protection when a nonce repeats under one key.
    nb::object nonce = q::import_attr("os", "urandom")(12);
    nb::object data = nb::steal(PyUnicode_AsUTF8String(plaintext.ptr()));
    if (!data.is_valid()) throw nb::python_error();
    nb::object sealed = aesgcm(self).attr("encrypt")(nonce, data, nb::none());
    // The cipher's output already ends in the tag, so 100 bytes of text give 12 + 100 + 16 = 128
    // bytes.
    nb::object out = nb::steal(PyNumber_Add(nonce.ptr(), sealed.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    return out;
}

nb::object decrypt(nb::handle self, nb::handle ciphertext) {
    q::require_bytes(ciphertext, "ciphertext");
    const char* data = PyBytes_AS_STRING(ciphertext.ptr());
    Py_ssize_t size = PyBytes_GET_SIZE(ciphertext.ptr());
    // Keeps the split inside the buffer: 5 bytes of input give a 5-byte nonce and an empty rest,
    // which AESGCM then refuses with an exception.
    Py_ssize_t split = size < 12 ? size : 12;
    nb::bytes nonce(data, static_cast<size_t>(split));
    nb::bytes rest(data + split, static_cast<size_t>(size - split));
    // Raises when the tag does not match, so no altered text is returned.
    nb::object plain = aesgcm(self).attr("decrypt")(nonce, rest, nb::none());
    nb::object text = nb::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(plain.ptr()), PyBytes_GET_SIZE(plain.ptr()), "strict"));
    if (!text.is_valid()) throw nb::python_error();
    return text;
}

}  // namespace

NB_MODULE(crypto, m) {
    m.doc() = "AES-256-GCM file cipher for the local credential document.";
    nb::class_<Crypto>(m, "Crypto", nb::dynamic_attr(),
                       "Seals and opens text with AES-256-GCM under the key in `key_path`.")
        .def("__init__",
             [](nb::pointer_and_handle<Crypto> self, nb::handle key_path) {
                 new (self.p) Crypto();
                 nb::setattr(self.h, "_key_path", q::path(key_path));
                 // Needs _key_path, which the line above has just set.
                 nb::setattr(self.h, "_key", self.h.attr("_load_or_create_key")());
             },
             q::arg("key_path"))
        .def("_load_or_create_key", &load_or_create_key)
        .def("encrypt", &encrypt, q::arg("plaintext"))
        .def("decrypt", &decrypt, q::arg("ciphertext"));
}
