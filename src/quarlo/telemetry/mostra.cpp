// The persistent machine id of telemetry: a random UUID made once, kept in
// the configuration folder and in memory for the life of the process.
#include "quarlo/own_module.hpp"

namespace q = quarlo;

namespace {

using quarlo::own::global;

bool nonempty_text(nb::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0; }

void cache(nb::handle id) { nb::setattr(q::own::module(), "_cached", id); }

nb::object get_mostra() {
    nb::object cached = global("_cached");
    if (nonempty_text(cached)) return cached;
    nb::object file = global("_MOSTRA_FILE");
    // Reading is not guarded: an id file that cannot be read must not be
    // replaced by a new id.
    if (q::truthy(file.attr("exists")())) {
        nb::object text = file.attr("read_text")(q::arg("encoding") = "utf-8").attr("strip")();
        if (PyUnicode_GET_LENGTH(text.ptr()) > 0) {
            cache(text);
            return text;
        }
    }
    nb::object id = q::py_str(q::import_attr("uuid", "uuid4")());
    cache(id);
    try {
        file.attr("parent").attr("mkdir")(q::arg("parents") = true, q::arg("exist_ok") = true);
        q::write_file_atomic(q::fspath(file), q::utf8(id), 0644);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    return id;
}

}  // namespace

NB_MODULE(mostra, m) {
    m.doc() = "Persistent telemetry machine id.";
    m.attr("_MOSTRA_FILE") = q::path_join(q::path(q::import_attr("quarlo.config", "CONFIG_DIR")), "mostra");
    m.attr("_cached") = nb::none();
    m.def("get_mostra", &get_mostra, "The machine id: cached, else read from its file, else made and stored.");
}
