// The Rufus question bank of the installed skill: question_templates.json in
// the skill's data folder, read afresh at every load and turned into the
// host's template and question records. The steps call each other through
// `self`, so a subclass or a test can replace any of them.
#include "quarlo/own_module.hpp"
#include "quarlo/runtime.hpp"

namespace q = quarlo;

namespace {

struct YelmarService {};

constexpr const char* kSkill = "vorn-amazon-rufus";

// operator.attrgetter("position"), the sort key of a template's questions.
PyObject* g_position;

nb::object not_ready_type() { return q::own::global("YelmarNotReadyError"); }

// `raise exc from cause` for an exception object already built.
[[noreturn]] void raise_instance_from(nb::handle exc, nb::handle cause) {
    if (!PyExceptionInstance_Check(exc.ptr())) q::raise(PyExc_TypeError, "exceptions must derive from BaseException");
    PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());  // steals
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

// `item.get(key, default)` on an exact dict.
nb::object get(nb::handle item, const char* key, nb::handle fallback) {
    PyObject* v = PyDict_GetItemString(item.ptr(), key);  // borrowed
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(v ? v : fallback.ptr());
}

// int(value), as the interpreter converts it.
nb::object to_int(nb::handle value) {
    nb::object r = nb::steal(PyNumber_Long(value.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

nb::object call_kw(nb::handle callable, nb::dict kwargs) {
    nb::object r = nb::steal(PyObject_Call(callable.ptr(), nb::tuple().ptr(), kwargs.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

void init(nb::pointer_and_handle<YelmarService> self, nb::handle skills_dir) {
    new (self.p) YelmarService();
    q::require_optional_str(skills_dir, "skills_dir");
    nb::object dir = nb::none();
    if (!skills_dir.is_none() && PyUnicode_GET_LENGTH(skills_dir.ptr()) > 0) dir = q::path(skills_dir).attr("expanduser")();
    nb::setattr(self.h, "skills_dir", dir);
}

nb::object resolve_path(nb::handle self) {
    nb::object base = self.attr("skills_dir");
    if (base.is_none()) base = q::path_join(q::path_join(q::import_attr("pathlib", "Path").attr("cwd")(), ".agents"), "skills");
    return q::path_join(q::path_join(q::path_join(base, kSkill), "data"), "question_templates.json");
}

nb::object not_ready(nb::handle) {
    return not_ready_type()(nb::str("题库未就绪，请先执行 `quarlo skills install vorn-amazon-rufus`，再执行 `quarlo skills upgrade vorn-amazon-rufus`"));
}

nb::object parse_question(nb::handle, nb::handle item) {
    q::require_dict(item, "item");
    nb::dict kwargs;
    kwargs["id"] = to_int(get(item, "id", nb::int_(0)));
    kwargs["text"] = q::py_str(get(item, "text", nb::str("")));
    kwargs["position"] = to_int(get(item, "position", nb::int_(0)));
    return call_kw(q::own::global("Question"), kwargs);
}

nb::object parse_template(nb::handle self, nb::handle item) {
    q::require_dict(item, "item");
    nb::list questions;
    nb::object raw = get(item, "questions", nb::tuple());
    nb::object parse_one = self.attr("_parse_question");
    for (nb::handle element : raw) {
        if (PyDict_Check(element.ptr())) questions.append(parse_one(element));
    }
    // list.sort is stable: equal positions keep the file's order.
    nb::dict by_position;
    by_position["key"] = nb::handle(g_position);
    call_kw(questions.attr("sort"), by_position);
    nb::dict kwargs;
    kwargs["id"] = to_int(get(item, "id", nb::int_(0)));
    kwargs["description"] = q::py_str(get(item, "description", nb::str("")));
    kwargs["preferred_version_index"] = to_int(get(item, "preferred_version_index", nb::int_(0)));
    kwargs["questions"] = questions;
    kwargs["created_at"] = get(item, "created_at", nb::none());
    kwargs["updated_at"] = get(item, "updated_at", nb::none());
    return call_kw(q::own::global("QuestionTemplate"), kwargs);
}

nb::object load_templates(nb::handle self) {
    nb::object path = self.attr("_resolve_question_templates_path")();
    nb::object text;
    try {
        // Bytes decoded strictly: what a text read gives for JSON, without
        // a text stream per load.
        text = path.attr("read_bytes")().attr("decode")("utf-8");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        raise_instance_from(self.attr("_not_ready")(), e.value());
    }
    nb::object json = q::own::global("json");
    nb::object payload;
    try {
        payload = json.attr("loads")(text);
    } catch (nb::python_error& e) {
        if (!e.matches(json.attr("JSONDecodeError"))) throw;
        nb::object message = nb::str("题库 JSON 格式错误: {}").format(q::py_str(path));
        raise_instance_from(not_ready_type()(message), e.value());
    }
    nb::object items = payload.attr("get")("items");
    if (!PyList_Check(items.ptr())) q::raise(not_ready_type(), "题库格式错误：缺少 items 列表");
    nb::list templates;
    nb::object parse_one = self.attr("_parse_template");
    size_t total = 0;
    // A template's parse may run host code; iterate over a snapshot.
    nb::list snapshot = nb::list(items);
    for (nb::handle item : snapshot) {
        nb::object parsed = parse_one(item);
        templates.append(parsed);
        Py_ssize_t n = PyObject_Length(parsed.attr("questions").ptr());
        if (n < 0) throw nb::python_error();
        total += static_cast<size_t>(n);
    }
    if (total == 0) q::raise(not_ready_type(), "题库为空，请执行 `quarlo skills upgrade vorn-amazon-rufus` 同步默认题库");
    return templates;
}

}  // namespace

NB_MODULE(yelmar, m) {
    m.doc() = "Rufus 默认题库读取服务。";
    // Host names, bound when the module loads.
    m.attr("Question") = q::import_attr("quarlo.amazon_rufus.domain.models", "Question");
    m.attr("QuestionTemplate") = q::import_attr("quarlo.amazon_rufus.domain.models", "QuestionTemplate");
    m.attr("YelmarNotReadyError") = q::import_attr("quarlo.amazon_rufus.domain.exceptions", "YelmarNotReadyError");
    m.attr("json") = q::import("json");
    g_position = q::import_attr("operator", "attrgetter")("position").release().ptr();

    nb::class_<YelmarService>(m, "YelmarService", nb::dynamic_attr(), "从已安装 Skill 中读取合并后的默认题目模板。")
        .def("__init__", &init, q::arg("skills_dir") = nb::none())
        .def("load_templates", &load_templates)
        .def("_resolve_question_templates_path", &resolve_path)
        .def("_parse_template", &parse_template, q::arg("item"))
        .def("_parse_question", &parse_question, q::arg("item"))
        .def("_not_ready", &not_ready);
}
