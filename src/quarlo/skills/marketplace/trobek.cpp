// The skills client id of this machine, and reports of skill use to the
// marketplace: one request per use, no queue and no retry.
#include "quarlo/own_module.hpp"
#include "quarlo/redact.hpp"

namespace q = quarlo;

namespace {

using quarlo::checked;
using quarlo::concat;
using quarlo::own::global;

// The id the file holds, trimmed; None when there is no file, it cannot be
// read as UTF-8 text, or it holds nothing but white space.
nb::object read_id(nb::handle file) {
    try {
        if (!q::truthy(file.attr("exists")())) return nb::none();
        nb::object text = file.attr("read_text")(q::arg("encoding") = "utf-8").attr("strip")();
        if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return nb::none();
        return text;
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
        return nb::none();
    }
}

// Joins host name, process id and the repr of the current time with hyphens, hashes the text and
// keeps 16 of SHA-1's 40 hex digits. The time goes into the seed, so a second call gives another
// id; only the stored file keeps an id stable.
nb::object new_id() {
    nb::object host = q::import_attr("socket", "gethostname")();
    nb::object pid = q::py_str(q::import_attr("os", "getpid")());
    nb::object seconds = checked(PyObject_Repr(q::import_attr("time", "time")().ptr()));
    nb::object seed = concat({host, nb::str("-"), pid, nb::str("-"), seconds});
    std::string bytes = q::utf8(seed);
    nb::object digest = q::import_attr("hashlib", "sha1")(nb::bytes(bytes.data(), bytes.size())).attr("hexdigest")();
    return checked(PyUnicode_Substring(digest.ptr(), 0, 16));
}

// An ordinary error while making the folder or writing the file is dropped, so the caller still
// gets its id. That id is then not kept, and the next call makes a different one.
void store_id(nb::handle file, nb::handle id) {
    try {
        file.attr("parent").attr("mkdir")(q::arg("parents") = true, q::arg("exist_ok") = true);
        q::write_file_atomic(q::fspath(file), q::utf8(id), 0644);
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
    }
}

// A stored id is returned as it stands, with no check of its length or form. When read_id gives
// None, a new id is made and written over whatever the file held.
nb::object get_client_id() {
    nb::object file = global("_CLIENT_ID_FILE");
    nb::object id = read_id(file);
    if (!id.is_none()) return id;
    id = new_id();
    store_id(file, id);
    return id;
}

// With the microseconds set to 0, isoformat leaves out the fraction, so the text ends at whole
// seconds.
nb::object used_at() {
    return q::utc_now().attr("replace")(q::arg("microsecond") = 0).attr("isoformat")();
}

struct UsageReporter {};

void record(nb::handle, nb::handle identifier, nb::handle client_id) {
    q::require_str(identifier, "identifier");
    q::require_optional_str(client_id, "client_id");
    nb::dict item;
    item["identifier"] = identifier;
    item["used_at"] = used_at();
    // An empty client_id counts as not given, just like None, and the machine's own id takes its
    // place.
    bool given = !client_id.is_none() && PyUnicode_GET_LENGTH(client_id.ptr()) > 0;
    item["client_id"] = given ? nb::borrow(client_id) : global("_get_client_id")();
    nb::object logger = global("_logger");
    // Importing the client's module, building the client and sending all lie inside the try, so a
    // failed import is logged like a failed send. The argument checks and the building of the item
    // come earlier, and their errors reach the caller.
    try {
        nb::object client = q::import_attr("quarlo.skills.marketplace.client", "MarketplaceClient")();
        nb::list items;
        items.append(item);
        client.attr("batch_usage")(items);
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
        nb::object text = q::strip_url_queries(q::py_str(e.value()));
        logger.attr("warning")("使用上报失败: %s — %s", identifier, text);
        return;
    }
    logger.attr("debug")("使用上报成功: %s", identifier);
}

nb::object get_reporter() { return global("_reporter"); }

}  // namespace

NB_MODULE(trobek, m) {
    m.doc() = "Skills client id and usage reports to the marketplace.";
    // The home folder is looked up once, when the module loads; a later change of home does not
    // move the file.
    m.attr("_CLIENT_ID_FILE") = q::path_join(q::path_join(q::import_attr("pathlib", "Path").attr("home")(), ".quarlo"),
                                             "client_id");
    m.attr("_logger") = q::logger("quarlo.skills.marketplace.trobek");
    m.def("_get_client_id", &get_client_id, "The skills client id, made and kept on first use.");
    m.def("get_reporter", &get_reporter, "The module's usage reporter.");
    auto cls = nb::class_<UsageReporter>(m, "UsageReporter", nb::dynamic_attr(), "Reports each skill use at once.")
                   .def(nb::init<>())
                   .def("record", &record, q::arg("identifier"), q::arg("client_id") = nb::none(),
                        "Sends one usage item; a failed send is logged and dropped.");
    m.attr("_reporter") = cls();
}
