// The Rufus answer report: the result of one question run rendered as a
// sectioned, Markdown-like text for the terminal.
//
// Each answer body takes one road: its structured blocks, or else its text
// scanned line by line into records that are turned into structured blocks;
// both end in the same block builder and the same renderer. The steps call
// each other through `self`, so a subclass or a test can replace any of
// them. The per-line and per-row helpers are called natively unless one of
// them has been replaced, in which case that one is called through `self`.
#include "text.hpp"

#include <algorithm>
#include <utility>

namespace q = quarlo;
using namespace solvair;

namespace {

struct AnswerReportFormatter {};

// ---------------------------------------------------------------------------
// Replaceable helpers

enum Hook {
    NormalizeTextLines,
    ParseHeading,
    ParseListItem,
    ParseTable,
    IsDelimiterRow,
    ParsePipeRow,
    NormalizeStructuredRow,
    NormalizeRowCells,
    HookCount
};

const char* const kHookNames[HookCount] = {
    "_normalize_text_lines",    "_parse_markdown_heading", "_parse_markdown_list_item",
    "_parse_markdown_table",    "_is_markdown_delimiter_row", "_parse_pipe_row",
    "_normalize_structured_row", "_normalize_row_cells",
};

// The class's own functions, kept for the life of the process.
PyObject* g_originals[HookCount];

// Which helpers the instance or its class has replaced.
struct Hooks {
    unsigned mask = 0;

    bool replaced(Hook h) const { return (mask >> h) & 1u; }
    bool any_of(std::initializer_list<Hook> hooks) const {
        for (Hook h : hooks)
            if (replaced(h)) return true;
        return false;
    }

    static Hooks of(nb::handle self) {
        Hooks h;
        nb::object own = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
        if (!own.is_valid()) throw nb::python_error();
        nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
        for (int i = 0; i < HookCount; ++i) {
            nb::str name(kHookNames[i]);
            int in_own = PyDict_Contains(own.ptr(), name.ptr());
            if (in_own < 0) throw nb::python_error();
            bool replaced = in_own == 1 || nb::getattr(type, name).ptr() != g_originals[i];
            if (replaced) h.mask |= 1u << i;
        }
        return h;
    }
};

// ---------------------------------------------------------------------------
// Small helpers

bool is_text(nb::handle value, const char* ascii) {
    return value.is_valid() && PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), ascii) == 0;
}

Py_ssize_t length(nb::handle value) {
    Py_ssize_t n = PyObject_Length(value.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

nb::str concat(std::initializer_list<nb::handle> parts) {
    nb::list items;
    for (nb::handle p : parts) items.append(p);
    return join_text("", items);
}

nb::object value_or_none(nb::handle value) { return value.is_valid() ? nb::borrow(value) : nb::none(); }

void require_kind(nb::handle value, bool ok, const char* arg, const char* expected) {
    if (!ok) q::raise_type_error(arg, expected, value);
}

// An int clamped to [lo, hi] without overflow for huge values.
long long clamped(nb::handle integer, long long lo, long long hi) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0 || v > hi) return hi;
    if (overflow < 0 || v < lo) return lo;
    return v;
}

nb::list py_row(const std::vector<view>& cells) {
    nb::list row;
    for (view c : cells) row.append(to_py(c));
    return row;
}

nb::dict record(const char* kind) {
    nb::dict d;
    d["kind"] = kind;
    return d;
}

// ---------------------------------------------------------------------------
// Pipe rows and fitting

nb::object parse_pipe_row(nb::handle, nb::handle line) {
    require_kind(line, PyUnicode_Check(line.ptr()), "line", "str");
    u32 text = to_u32(line);
    auto row = pipe_row(text);
    if (!row) return nb::none();
    return py_row(*row);
}

bool native_delimiter_row(nb::handle cells) {
    Py_ssize_t n = PyList_GET_SIZE(cells.ptr());
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object cell = nb::borrow(PyList_GET_ITEM(cells.ptr(), i));
        if (!PyUnicode_Check(cell.ptr()) || !is_delimiter_cell(to_u32(cell))) return false;
    }
    return true;
}

bool is_markdown_delimiter_row(nb::handle, nb::handle cells) {
    require_kind(cells, PyList_Check(cells.ptr()), "cells", "list");
    return native_delimiter_row(cells);
}

nb::object normalize_row_cells(nb::handle, nb::handle row, nb::handle width) {
    require_kind(row, PyList_Check(row.ptr()), "row", "list");
    nb::object w_obj = q::to_int(width, "width");
    long long w = clamped(w_obj, 0, PY_SSIZE_T_MAX);
    if (w < 1) q::raise(nb::handle(PyExc_ValueError), "width must be at least 1");
    Py_ssize_t n = PyList_GET_SIZE(row.ptr());
    if (n == w) return nb::borrow(row);
    nb::list out;
    if (n < w) {
        for (Py_ssize_t i = 0; i < n; ++i) out.append(nb::handle(PyList_GET_ITEM(row.ptr(), i)));
        for (Py_ssize_t i = n; i < w; ++i) out.append(nb::str(""));
        return out;
    }
    for (Py_ssize_t i = 0; i < w - 1; ++i) out.append(nb::handle(PyList_GET_ITEM(row.ptr(), i)));
    nb::object rest = nb::steal(PyList_GetSlice(row.ptr(), w - 1, n));
    if (!rest.is_valid()) throw nb::python_error();
    out.append(join_text(" | ", rest));
    return out;
}

nb::object normalize_structured_row_with(nb::handle self, nb::handle block, const Hooks& hooks) {
    require_kind(block, PyDict_Check(block.ptr()), "block", "dict");
    nb::object cells = value_or_none(dict_get(block, "cells"));
    if (PyList_Check(cells.ptr()) && PyList_GET_SIZE(cells.ptr()) > 0) {
        nb::list row;
        for (nb::handle c : cells) row.append(field_text(c));
        return row;
    }
    nb::str text = field_text_of(block, "text", false);
    if (hooks.replaced(ParsePipeRow)) return self.attr("_parse_pipe_row")(text);
    return parse_pipe_row(self, text);
}

nb::object normalize_structured_row(nb::handle self, nb::handle block) {
    return normalize_structured_row_with(self, block, Hooks::of(self));
}

// ---------------------------------------------------------------------------
// Structured blocks to display blocks

nb::object heading_level(nb::handle value) {
    if (!value.is_valid() || !PyLong_Check(value.ptr())) return nb::int_(2);
    return nb::int_(clamped(value, 1, 6));
}

nb::dict text_block(nb::handle text) {
    nb::dict d;
    d["type"] = "text";
    d["text"] = text;
    return d;
}

nb::object build_structured_answer_blocks(nb::handle self, nb::handle structured_blocks) {
    require_kind(structured_blocks, PyList_Check(structured_blocks.ptr()), "structured_blocks", "list");
    Hooks hooks = Hooks::of(self);
    nb::list out, pending_list, pending_table;

    auto flush_list = [&] {
        if (PyList_GET_SIZE(pending_list.ptr()) == 0) return;
        nb::dict d;
        d["type"] = "list";
        d["items"] = pending_list;
        out.append(d);
        pending_list = nb::list();
    };
    auto flush_table = [&] {
        Py_ssize_t n = PyList_GET_SIZE(pending_table.ptr());
        if (n == 0) return;
        nb::handle header(PyList_GET_ITEM(pending_table.ptr(), 0));
        if (n == 1) {
            out.append(text_block(join_text(" | ", header)));
        } else {
            nb::object width = nb::int_(length(header));
            nb::list rows;
            for (Py_ssize_t i = 1; i < n; ++i) {
                nb::handle row(PyList_GET_ITEM(pending_table.ptr(), i));
                rows.append(hooks.replaced(NormalizeRowCells) ? self.attr("_normalize_row_cells")(row, width)
                                                               : normalize_row_cells(self, row, width));
            }
            nb::dict d;
            d["type"] = "table";
            d["header"] = header;
            d["rows"] = rows;
            out.append(d);
        }
        pending_table = nb::list();
    };

    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(structured_blocks.ptr()); ++i) {
        nb::object block = nb::borrow(PyList_GET_ITEM(structured_blocks.ptr(), i));
        if (!PyDict_Check(block.ptr())) continue;
        nb::object type = value_or_none(dict_get(block, "type"));
        nb::str text = field_text_of(block, "text");
        bool empty = PyUnicode_GET_LENGTH(text.ptr()) == 0;
        bool table_row = is_text(type, "table_row");
        // Empty pieces leave no trace: they close neither a list nor a table.
        if (empty && !table_row) continue;
        if (is_text(type, "heading")) {
            flush_list();
            flush_table();
            nb::dict d;
            d["type"] = "heading";
            d["text"] = text;
            d["level"] = heading_level(dict_get(block, "level"));
            out.append(d);
        } else if (is_text(type, "paragraph")) {
            flush_list();
            flush_table();
            out.append(text_block(text));
        } else if (is_text(type, "list_item")) {
            flush_table();
            pending_list.append(text);
        } else if (table_row) {
            flush_list();
            nb::object row = hooks.replaced(NormalizeStructuredRow)
                                 ? self.attr("_normalize_structured_row")(block)
                                 : normalize_structured_row_with(self, block, hooks);
            if (!row.is_none()) {
                pending_table.append(row);
            } else if (!empty) {
                flush_table();
                out.append(text_block(text));
            }
        }
    }
    flush_list();
    flush_table();
    return out;
}

// ---------------------------------------------------------------------------
// Markdown text fallback

nb::object heading_record(view line) {
    auto h = match_heading(line);
    if (!h) return nb::none();
    nb::dict d = record("heading");
    d["level"] = h->level;
    d["text"] = to_py(h->text);
    return d;
}

nb::object list_item_record(view line) {
    auto t = match_list_item(line);
    if (!t) return nb::none();
    nb::dict d = record("list_item");
    d["text"] = to_py(*t);
    return d;
}

using TableResult = std::optional<std::pair<nb::object, size_t>>;

// The table rule over a source of rows: native rows of views, or rows that
// a replaced pipe-row or delimiter helper gives as interpreter lists.
template <class Rows>
TableResult scan_table(Rows& src, long long start) {
    if (start < 0) return std::nullopt;
    size_t s = static_cast<size_t>(start);
    auto header = src.row(s);
    if (!header) return std::nullopt;
    auto delimiter = src.row(s + 1);
    if (!delimiter || !src.is_delimiter(*delimiter)) return std::nullopt;
    nb::list rows;
    size_t j = s + 2;
    for (; j < src.size(); ++j) {
        if (src.blank(j)) break;
        auto row = src.row(j);
        if (!row || src.is_delimiter(*row)) break;
        rows.append(src.to_list(*row));
    }
    nb::dict d = record("table");
    d["header"] = src.to_list(*header);
    d["rows"] = rows;
    return std::make_pair(nb::object(d), j);
}

struct NativeRows {
    const std::vector<view>& lines;

    size_t size() const { return lines.size(); }
    bool blank(size_t i) const { return trim(lines[i]).empty(); }
    std::optional<std::vector<view>> row(size_t i) const {
        return i < lines.size() ? pipe_row(lines[i]) : std::nullopt;
    }
    bool is_delimiter(const std::vector<view>& cells) const {
        if (cells.empty()) return false;
        for (view c : cells)
            if (!is_delimiter_cell(c)) return false;
        return true;
    }
    nb::object to_list(const std::vector<view>& cells) const { return py_row(cells); }
};

struct InterpreterRows {
    nb::handle self;
    const Hooks& hooks;
    nb::handle lines;  // a list

    size_t size() const { return static_cast<size_t>(PyList_GET_SIZE(lines.ptr())); }
    nb::object line(size_t i) const {
        if (i >= size()) return nb::str("");
        return nb::borrow(PyList_GET_ITEM(lines.ptr(), static_cast<Py_ssize_t>(i)));
    }
    bool blank(size_t i) const {
        nb::object l = line(i);
        return !PyUnicode_Check(l.ptr()) || PyUnicode_GET_LENGTH(py_trim(l).ptr()) == 0;
    }
    std::optional<nb::object> row(size_t i) const {
        nb::object l = line(i);
        nb::object r = hooks.replaced(ParsePipeRow)  ? self.attr("_parse_pipe_row")(l)
                       : PyUnicode_Check(l.ptr()) ? parse_pipe_row(self, l)
                                                  : nb::none();
        if (r.is_none()) return std::nullopt;
        return r;
    }
    bool is_delimiter(const nb::object& cells) const {
        if (hooks.replaced(IsDelimiterRow)) return q::truthy(self.attr("_is_markdown_delimiter_row")(cells));
        return PyList_Check(cells.ptr()) && native_delimiter_row(cells);
    }
    nb::object to_list(const nb::object& cells) const { return cells; }
};

nb::object table_result(const TableResult& r) {
    if (!r) return nb::none();
    return nb::make_tuple(r->first, r->second);
}

nb::object parse_markdown_table(nb::handle self, nb::handle lines, nb::handle start_index) {
    require_kind(lines, PyList_Check(lines.ptr()), "lines", "list");
    long long start = clamped(q::to_int(start_index, "start_index"), -1, PY_SSIZE_T_MAX);
    Hooks hooks = Hooks::of(self);
    InterpreterRows rows{self, hooks, lines};
    return table_result(scan_table(rows, start));
}

// Lines of the scan with their recognisers, native or replaced.
struct NativeLines {
    u32 text;
    std::vector<view> lines;

    explicit NativeLines(nb::handle str) : text(to_u32(str)), lines(split_text_lines(text)) {}
    nb::object heading(size_t i) { return heading_record(lines[i]); }
    nb::object list_item(size_t i) { return list_item_record(lines[i]); }
    TableResult table(size_t i) {
        NativeRows rows{lines};
        return scan_table(rows, static_cast<long long>(i));
    }
};

struct InterpreterLines {
    nb::handle self;
    Hooks hooks;
    nb::list py_lines;
    std::vector<u32> texts;
    std::vector<view> lines;

    InterpreterLines(nb::handle self_, const Hooks& h, nb::handle text) : self(self_), hooks(h) {
        if (hooks.replaced(NormalizeTextLines)) {
            nb::object given = self.attr("_normalize_text_lines")(text);
            py_lines = nb::steal<nb::list>(PySequence_List(given.ptr()));
            if (!py_lines.is_valid()) throw nb::python_error();
        } else {
            u32 all = to_u32(text);
            for (view l : split_text_lines(all)) py_lines.append(to_py(l));
        }
        for (nb::handle l : py_lines) texts.push_back(to_u32(PyUnicode_Check(l.ptr()) ? nb::borrow(l) : q::py_str(l)));
        for (const u32& t : texts) lines.emplace_back(t);
    }
    nb::handle py_line(size_t i) { return PyList_GET_ITEM(py_lines.ptr(), static_cast<Py_ssize_t>(i)); }
    nb::object heading(size_t i) {
        if (hooks.replaced(ParseHeading)) return self.attr("_parse_markdown_heading")(py_line(i));
        return heading_record(lines[i]);
    }
    nb::object list_item(size_t i) {
        if (hooks.replaced(ParseListItem)) return self.attr("_parse_markdown_list_item")(py_line(i));
        return list_item_record(lines[i]);
    }
    TableResult table(size_t i) {
        if (hooks.replaced(ParseTable)) {
            nb::object r = self.attr("_parse_markdown_table")(py_lines, i);
            if (r.is_none()) return std::nullopt;
            nb::tuple pair = nb::steal<nb::tuple>(PySequence_Tuple(r.ptr()));
            if (!pair.is_valid()) throw nb::python_error();
            if (PyTuple_GET_SIZE(pair.ptr()) != 2) q::raise(nb::handle(PyExc_ValueError), "a table result is a record and a line index");
            long long next = clamped(q::to_int(pair[1], "index"), 0, PY_SSIZE_T_MAX);
            // The scan always moves forward, whatever a replaced parser says.
            return std::make_pair(nb::object(pair[0]), std::max<size_t>(static_cast<size_t>(next), i + 1));
        }
        if (hooks.any_of({ParsePipeRow, IsDelimiterRow})) {
            InterpreterRows rows{self, hooks, py_lines};
            return scan_table(rows, static_cast<long long>(i));
        }
        NativeRows rows{lines};
        return scan_table(rows, static_cast<long long>(i));
    }
};

template <class Lines>
nb::list scan_text(Lines& src) {
    const std::vector<view>& lines = src.lines;
    nb::list records;
    std::vector<view> paragraph;
    bool verbatim = false;
    // Continuation lines of the last list item gather here and reach its
    // record once, so a long item costs linear time.
    u32 continued;
    bool continuing = false;

    auto settle = [&] {
        if (!continuing) return;
        nb::handle last(PyList_GET_ITEM(records.ptr(), PyList_GET_SIZE(records.ptr()) - 1));
        last["text"] = to_py(trim(continued));
        continuing = false;
    };
    auto append = [&](nb::handle rec) {
        settle();
        records.append(rec);
    };
    auto flush_paragraph = [&] {
        if (paragraph.empty()) return;
        u32 joined;
        for (size_t k = 0; k < paragraph.size(); ++k) {
            if (k) joined.push_back(U'\n');
            joined.append(paragraph[k]);
        }
        paragraph.clear();
        view t = trim(joined);
        if (t.empty()) return;
        nb::dict d = record("text");
        d["text"] = to_py(t);
        append(d);
    };
    auto last_is_list_item = [&] {
        Py_ssize_t n = PyList_GET_SIZE(records.ptr());
        if (n == 0) return false;
        nb::handle last(PyList_GET_ITEM(records.ptr(), n - 1));
        return PyDict_Check(last.ptr()) && is_text(dict_get(last, "kind"), "list_item");
    };

    size_t i = 0;
    while (i < lines.size()) {
        view line = lines[i];
        view t = trim(line);
        if (starts_with(t, U"```")) {
            verbatim = !verbatim;
            paragraph.push_back(rstrip(line));
            ++i;
            continue;
        }
        if (verbatim) {
            paragraph.push_back(rstrip(line));
            ++i;
            continue;
        }
        if (t.empty()) {
            flush_paragraph();
            ++i;
            continue;
        }
        if (nb::object h = src.heading(i); !h.is_none()) {
            flush_paragraph();
            append(h);
            ++i;
            continue;
        }
        if (TableResult table = src.table(i)) {
            flush_paragraph();
            append(table->first);
            i = table->second;
            continue;
        }
        if (nb::object item = src.list_item(i); !item.is_none()) {
            flush_paragraph();
            append(item);
            ++i;
            continue;
        }
        if (is_space(line[0]) && last_is_list_item()) {
            if (!continuing) {
                nb::handle last(PyList_GET_ITEM(records.ptr(), PyList_GET_SIZE(records.ptr()) - 1));
                continued = to_u32(field_text(dict_get(last, "text"), false));
                continuing = true;
            }
            continued.push_back(U' ');
            continued.append(t);
            ++i;
            continue;
        }
        paragraph.push_back(rstrip(line));
        ++i;
    }
    flush_paragraph();
    settle();
    return records;
}

nb::object build_text_fallback_blocks(nb::handle self, nb::handle text) {
    require_kind(text, PyUnicode_Check(text.ptr()), "text", "str");
    Hooks hooks = Hooks::of(self);
    if (hooks.any_of({NormalizeTextLines, ParseHeading, ParseListItem, ParseTable, ParsePipeRow, IsDelimiterRow})) {
        InterpreterLines src(self, hooks, text);
        return scan_text(src);
    }
    NativeLines src(text);
    return scan_text(src);
}

nb::object normalize_text_lines(nb::handle, nb::handle text) {
    require_kind(text, PyUnicode_Check(text.ptr()), "text", "str");
    u32 all = to_u32(text);
    nb::list out;
    for (view l : split_text_lines(all)) out.append(to_py(l));
    return out;
}

nb::object parse_markdown_heading(nb::handle, nb::handle line) {
    require_kind(line, PyUnicode_Check(line.ptr()), "line", "str");
    return heading_record(to_u32(line));
}

nb::object parse_markdown_list_item(nb::handle, nb::handle line) {
    require_kind(line, PyUnicode_Check(line.ptr()), "line", "str");
    return list_item_record(to_u32(line));
}

nb::object to_structured_blocks(nb::handle, nb::handle blocks) {
    require_kind(blocks, PyList_Check(blocks.ptr()), "blocks", "list");
    nb::list out;
    nb::dict none;
    auto text_of = [](nb::handle rec) -> nb::object {
        nb::handle t = dict_get(rec, "text");
        return t.is_valid() ? nb::borrow(t) : nb::object(nb::str(""));
    };
    auto row_block = [&](nb::handle cells) {
        nb::dict d;
        d["type"] = "table_row";
        d["text"] = join_text(" | ", cells);
        d["cells"] = cells;
        out.append(d);
    };
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(blocks.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(blocks.ptr(), i));
        nb::handle rec = PyDict_Check(item.ptr()) ? nb::handle(item) : nb::handle(none);
        nb::handle kind = dict_get(rec, "kind");
        if (is_text(kind, "table")) {
            nb::object header = value_or_none(dict_get(rec, "header"));
            nb::object rows = value_or_none(dict_get(rec, "rows"));
            row_block(PyList_Check(header.ptr()) ? header : nb::object(nb::list()));
            if (!PyList_Check(rows.ptr())) continue;
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(rows.ptr()); ++k) {
                nb::object row = nb::borrow(PyList_GET_ITEM(rows.ptr(), k));
                if (PyList_Check(row.ptr())) row_block(row);
            }
            continue;
        }
        nb::dict d;
        if (is_text(kind, "heading")) {
            d["type"] = "heading";
            d["text"] = text_of(rec);
            nb::handle level = dict_get(rec, "level");
            d["level"] = level.is_valid() ? nb::borrow(level) : nb::object(nb::int_(2));
        } else {
            d["type"] = is_text(kind, "list_item") ? "list_item" : "paragraph";
            d["text"] = text_of(rec);
        }
        out.append(d);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Rendering

nb::str table_line(nb::handle cells) { return concat({nb::str("| "), join_text(" | ", cells), nb::str(" |")}); }

bool is_sequence(nb::handle v) { return v.is_valid() && (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())); }

nb::object render_blocks(nb::handle, nb::handle blocks) {
    require_kind(blocks, PyList_Check(blocks.ptr()), "blocks", "list");
    nb::list lines;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(blocks.ptr()); ++i) {
        nb::object block = nb::borrow(PyList_GET_ITEM(blocks.ptr(), i));
        if (PyList_GET_SIZE(lines.ptr()) > 0) lines.append(nb::str(""));
        if (!PyDict_Check(block.ptr())) continue;
        nb::handle type = dict_get(block, "type");
        if (is_text(type, "heading")) {
            nb::handle level = dict_get(block, "level");
            long long marks = level.is_valid() && PyLong_Check(level.ptr()) ? clamped(level, -1, 4) + 2 : 4;
            nb::handle text = dict_get(block, "text");
            nb::object shown = !text.is_valid() ? nb::object(nb::str("")) : PyUnicode_Check(text.ptr()) ? nb::borrow(text) : q::py_str(text);
            std::string hashes(static_cast<size_t>(marks < 1 ? 1 : marks), '#');
            lines.append(py_trim(concat({nb::str(hashes.c_str()), nb::str(" "), shown})));
        } else if (is_text(type, "list")) {
            nb::handle items = dict_get(block, "items");
            if (!is_sequence(items)) continue;
            nb::str bullet("- ");
            for (nb::handle item : items) lines.append(concat({bullet, item}));
        } else if (is_text(type, "table")) {
            nb::handle header = dict_get(block, "header");
            if (!is_sequence(header) || length(header) == 0) continue;
            Py_ssize_t width = length(header);
            lines.append(table_line(header));
            nb::list delimiter;
            for (Py_ssize_t k = 0; k < width; ++k) delimiter.append(nb::str("---"));
            lines.append(table_line(delimiter));
            nb::handle rows = dict_get(block, "rows");
            if (!is_sequence(rows)) continue;
            for (nb::handle row : rows)
                if (PyList_Check(row.ptr())) lines.append(table_line(row));
        } else {
            nb::str text = field_text_of(block, "text");
            if (PyUnicode_GET_LENGTH(text.ptr()) > 0) lines.append(text);
        }
    }
    return lines;
}

// ---------------------------------------------------------------------------
// The report

nb::object normalize_question_list(nb::handle, nb::handle raw) {
    nb::list out;
    if (!raw.is_valid() || !PyList_Check(raw.ptr())) return out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(raw.ptr(), i));
        if (PyUnicode_Check(item.ptr())) {
            out.append(py_trim(item));
        } else if (PyDict_Check(item.ptr())) {
            nb::handle chosen = dict_get(item, "question");
            if (!chosen.is_valid() || !q::truthy(chosen)) chosen = dict_get(item, "text");
            out.append(field_text(chosen));
        } else {
            // Kept as a gap, so that every later question keeps its position.
            out.append(nb::str(""));
        }
    }
    return out;
}

bool has_text(nb::handle questions) {
    for (nb::handle q : questions)
        if (q::truthy(q)) return true;
    return false;
}

nb::object extract_questions(nb::handle self, nb::handle data) {
    if (!PyDict_Check(data.ptr())) return nb::list();
    nb::object first = self.attr("_normalize_question_list")(value_or_none(dict_get(data, "questions")));
    if (has_text(first)) return first;
    nb::object upload = value_or_none(dict_get(data, "upload_payload"));
    if (!PyDict_Check(upload.ptr())) return nb::list();
    nb::object records = value_or_none(dict_get(upload, "records"));
    if (!PyList_Check(records.ptr()) || PyList_GET_SIZE(records.ptr()) == 0) return nb::list();
    nb::object head = nb::borrow(PyList_GET_ITEM(records.ptr(), 0));
    if (!PyDict_Check(head.ptr())) return nb::list();
    return self.attr("_normalize_question_list")(value_or_none(dict_get(head, "questions")));
}

nb::object question_at(nb::handle, nb::handle questions, nb::handle index) {
    nb::object i = q::to_int(index, "index");
    long long k = clamped(i, 0, PY_SSIZE_T_MAX);
    if (PyList_Check(questions.ptr()) && k >= 1 && k <= PyList_GET_SIZE(questions.ptr())) {
        nb::object text = nb::borrow(PyList_GET_ITEM(questions.ptr(), k - 1));
        if (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(py_trim(text).ptr()) > 0) return text;
    }
    return concat({nb::str("第 "), q::py_str(i), nb::str(" 题")});
}

nb::object format_link_items(nb::handle, nb::handle raw_items, nb::handle include_source) {
    nb::list out;
    if (!raw_items.is_valid() || !PyList_Check(raw_items.ptr())) return out;
    bool with_source = q::truthy(include_source);
    auto filled = [](nb::handle s) { return PyUnicode_GET_LENGTH(s.ptr()) > 0; };
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw_items.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(raw_items.ptr(), i));
        if (PyUnicode_Check(item.ptr())) {
            nb::str t = py_trim(item);
            if (filled(t)) out.append(concat({nb::str("- "), t}));
            continue;
        }
        if (!PyDict_Check(item.ptr())) continue;
        nb::str asin = field_text_of(item, "asin");
        nb::handle title_value = dict_get(item, "title");
        if (!title_value.is_valid() || !q::truthy(title_value)) title_value = dict_get(item, "href");
        nb::str title = field_text(title_value);
        nb::str href = field_text_of(item, "href");
        nb::str source = field_text_of(item, "source");
        nb::str description = field_text_of(item, "description");
        nb::list parts;
        if (filled(asin)) parts.append(asin);
        if (filled(title)) parts.append(title);
        nb::str label = join_text(" - ", parts);
        if (with_source && filled(source))
            label = filled(label) ? concat({label, nb::str(" ("), source, nb::str(")")})
                                  : concat({nb::str("("), source, nb::str(")")});
        nb::str indent("  ");
        if (filled(label)) out.append(concat({nb::str("- "), label}));
        if (filled(href)) out.append(concat({indent, href}));
        if (filled(description)) out.append(concat({indent, description}));
    }
    return out;
}

nb::object format_product_links(nb::handle self, nb::handle raw_links) {
    return self.attr("_format_link_items")(raw_links, nb::arg("include_source") = false);
}

nb::object format_recommended_asins(nb::handle self, nb::handle raw_items) {
    return self.attr("_format_link_items")(raw_items, nb::arg("include_source") = true);
}

nb::object build_answer_blocks(nb::handle self, nb::handle text, nb::handle structured_blocks) {
    require_kind(text, PyUnicode_Check(text.ptr()), "text", "str");
    if (structured_blocks.is_valid() && PyList_Check(structured_blocks.ptr()) && PyList_GET_SIZE(structured_blocks.ptr()) > 0) {
        nb::object built = self.attr("_build_structured_answer_blocks")(structured_blocks);
        if (q::truthy(built)) return built;
    }
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return nb::list();
    nb::object records = self.attr("_build_text_fallback_blocks")(text);
    nb::object structured = self.attr("_to_structured_blocks")(records);
    nb::object built = self.attr("_build_structured_answer_blocks")(structured);
    if (q::truthy(built)) return built;
    nb::list out;
    out.append(text_block(py_trim(text)));
    return out;
}

nb::object format_answer_body(nb::handle self, nb::handle, nb::handle answer) {
    nb::dict none;
    nb::handle rec = PyDict_Check(answer.ptr()) ? answer : nb::handle(none);
    nb::str text = field_text_of(rec, "text");
    if (dict_get(rec, "isSuccess").ptr() == Py_False && PyUnicode_GET_LENGTH(text.ptr()) == 0) return nb::list();
    nb::object blocks = self.attr("_build_answer_blocks")(text, value_or_none(dict_get(rec, "blocks")));
    return self.attr("_render_blocks")(blocks);
}

void add_sub_section(nb::list& lines, const char* heading, nb::handle content) {
    lines.append(nb::str(""));
    lines.append(nb::str(heading));
    lines.append(nb::str(""));
    for (nb::handle line : content) lines.append(line);
}

nb::object format_section(nb::handle self, nb::handle index, nb::handle answer, nb::handle question) {
    nb::dict none;
    nb::object rec = PyDict_Check(answer.ptr()) ? nb::borrow(answer) : nb::object(none);
    nb::str number = nb::borrow<nb::str>(q::py_str(index));
    nb::list lines;
    lines.append(concat({nb::str("## 第 "), number, nb::str(" 题："), question}));
    nb::object products = self.attr("_format_product_links")(value_or_none(dict_get(rec, "productLinks")));
    if (q::truthy(products)) add_sub_section(lines, "### 相关产品", products);
    nb::str summary = field_text_of(rec, "summaryText");
    bool has_summary = PyUnicode_GET_LENGTH(summary.ptr()) > 0;
    nb::object body = self.attr("_format_answer_body")(index, rec);
    if (q::truthy(body)) {
        add_sub_section(lines, "### 答案", body);
    } else if (!has_summary) {
        nb::list missing;
        missing.append(concat({nb::str("第 "), number, nb::str(" 题未获取到答案")}));
        add_sub_section(lines, "### 答案", missing);
    }
    nb::object recommended = self.attr("_format_recommended_asins")(value_or_none(dict_get(rec, "recommendedAsins")));
    if (q::truthy(recommended)) add_sub_section(lines, "### 推荐 ASIN", recommended);
    if (has_summary) {
        nb::list content;
        content.append(summary);
        add_sub_section(lines, "### 总结", content);
    }
    return join_text("\n", lines);
}

nb::object collapse_blank_lines_method(nb::handle, nb::handle text) {
    require_kind(text, PyUnicode_Check(text.ptr()), "text", "str");
    u32 all = to_u32(text);
    return to_py(collapse_blank_lines(all));
}

nb::object format_data(nb::handle self, nb::handle data) {
    require_kind(data, PyDict_Check(data.ptr()), "data", "dict");
    nb::object answers = value_or_none(dict_get(data, "answers"));
    if (!PyList_Check(answers.ptr()) || PyList_GET_SIZE(answers.ptr()) == 0) return nb::str("");
    nb::object questions = self.attr("_extract_questions")(data);
    nb::list sections;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(answers.ptr()); ++i) {
        nb::object answer = nb::borrow(PyList_GET_ITEM(answers.ptr(), i));
        nb::object index = nb::int_(i + 1);
        nb::object question = self.attr("_question_at")(questions, index);
        sections.append(self.attr("_format_section")(index, answer, question));
    }
    // Answer texts come from a remote service: no terminal control sequence
    // may reach the user's terminal through the report.
    nb::str joined = without_controls(join_text("\n\n", sections));
    return self.attr("_collapse_blank_lines")(joined);
}

}  // namespace

NB_MODULE(solvair, m) {
    m.doc() = "Amazon Rufus 答案报告格式化服务。";
    nb::class_<AnswerReportFormatter> cls(m, "AnswerReportFormatter", nb::dynamic_attr(),
                                          "将 Rufus 全量结果投影为前端风格的终端报告。");
    cls.def(nb::init<>())
        .def("format_data", &format_data, q::arg("data"), "格式化 manager 返回的完整数据。")
        .def("_extract_questions", &extract_questions, q::arg("data"), "从全量数据中提取题目文本。")
        .def("_normalize_question_list", &normalize_question_list, q::arg("raw_questions"),
             "兼容字符串题目与前端 question item。")
        .def("_question_at", &question_at, q::arg("questions"), q::arg("index"), "读取第 N 题文本，缺失时使用稳定兜底。")
        .def("_format_section", &format_section, q::arg("index"), q::arg("answer"), q::arg("question"),
             "格式化单题 section。")
        .def("_format_product_links", &format_product_links, q::arg("raw_links"), "格式化相关产品。")
        .def("_format_answer_body", &format_answer_body, q::arg("index"), q::arg("answer"),
             "按前端 block 模型格式化答案正文。")
        .def("_build_answer_blocks", &build_answer_blocks, q::arg("text"), q::arg("structured_blocks"),
             "优先使用结构化 blocks，不可渲染时回退解析文本。")
        .def("_format_recommended_asins", &format_recommended_asins, q::arg("raw_items"), "格式化推荐 ASIN。")
        .def("_format_link_items", &format_link_items, q::arg("raw_items"), nb::kw_only(), q::arg("include_source"),
             "兼容字符串链接和前端链接对象。")
        .def("_collapse_blank_lines", &collapse_blank_lines_method, q::arg("text"), "压缩连续空行并清理行尾空白。")
        .def("_render_blocks", &render_blocks, q::arg("blocks"), "将展示块渲染为 Markdown-like 文本。")
        .def("_build_structured_answer_blocks", &build_structured_answer_blocks, q::arg("structured_blocks"),
             "按前端结构化 block 规则组装展示块。")
        .def("_normalize_structured_row", &normalize_structured_row, q::arg("block"), "读取结构化表格行。")
        .def("_normalize_row_cells", &normalize_row_cells, q::arg("row"), q::arg("width"), "补齐或合并表格列。")
        .def("_parse_pipe_row", &parse_pipe_row, q::arg("line"), "解析管道分隔行。")
        .def("_build_text_fallback_blocks", &build_text_fallback_blocks, q::arg("text"), "解析 Markdown-like 文本为中间块。")
        .def("_to_structured_blocks", &to_structured_blocks, q::arg("blocks"), "将中间块转换为前端结构化 block。")
        .def("_normalize_text_lines", &normalize_text_lines, q::arg("text"), "统一换行符。")
        .def("_parse_markdown_heading", &parse_markdown_heading, q::arg("line"), "解析 Markdown 标题。")
        .def("_parse_markdown_list_item", &parse_markdown_list_item, q::arg("line"), "解析 Markdown 列表项。")
        .def("_parse_markdown_table", &parse_markdown_table, q::arg("lines"), q::arg("start_index"),
             "解析带 delimiter 的 Markdown 表格。")
        .def("_is_markdown_delimiter_row", &is_markdown_delimiter_row, q::arg("cells"), "判断是否为 Markdown 表头分隔符。");
    for (int i = 0; i < HookCount; ++i) g_originals[i] = nb::getattr(cls, kHookNames[i]).release().ptr();
}
