// The Rufus answer report: the result of one question run rendered as a
// sectioned, Markdown-like text for the terminal.
//
// Each answer body takes one road: its structured blocks, or else its text
// scanned line by line into records that are turned into structured blocks;
// both end in the same block builder and the same renderer. The steps call
// each other through `self`, so a subclass or a test can replace any of
// them. The per-line and per-row helpers are called natively unless one of
// them has been replaced, in which case that one is called through `self`.
#include "model.hpp"

#include <algorithm>
#include <utility>

namespace q = quarlo;
using namespace solvair;

namespace {

// The bound class holds no native data: each step is a free function that takes the instance as
// `self`, and whatever an instance carries lives in its interpreter dictionary. format_data drives
// the work: it finds the questions, asks for one section per answer and joins the sections, while
// format_answer_body picks the native or the interpreter road for the body.
struct AnswerReportFormatter {};

// The interpreter-facing steps read and write text as UCS-4.
using URecord = Record<char32_t>;
using UStructured = Structured<char32_t>;
using UDisplay = Display<char32_t>;
using URow = Row<char32_t>;
using UFit = Fit<char32_t>;

// ---------------------------------------------------------------------------
// Replaceable steps

enum Hook {
    // Each value serves twice, as the index into kHookNames, g_names and g_originals and as the
    // bit number in Hooks::mask. A new step goes before HookCount, with its name at the same place
    // in kHookNames. The steps for questions, sections and links are not listed, because they are
    // called through `self` in every case and need no test.
    NormalizeTextLines,
    ParseHeading,
    ParseListItem,
    ParseTable,
    IsDelimiterRow,
    ParsePipeRow,
    NormalizeStructuredRow,
    NormalizeRowCells,
    BuildAnswerBlocks,
    BuildStructured,
    BuildTextFallback,
    ToStructured,
    RenderBlocks,
    CollapseBlankLines,
    HookCount
};

// The order must match the enum, since a name is found by its Hook value. An entry left out at the
// end would be a null pointer, which the set-up loop of the module would pass to
// PyUnicode_InternFromString.
const char* const kHookNames[HookCount] = {
    "_normalize_text_lines",    "_parse_markdown_heading",         "_parse_markdown_list_item",
    "_parse_markdown_table",    "_is_markdown_delimiter_row",      "_parse_pipe_row",
    "_normalize_structured_row", "_normalize_row_cells",           "_build_answer_blocks",
    "_build_structured_answer_blocks", "_build_text_fallback_blocks", "_to_structured_blocks",
    "_render_blocks",          "_collapse_blank_lines",
};

// The names, interned, and the class's own functions, kept for the life of
// the process.
PyObject* g_names[HookCount];
// Hooks::of compares these by address, so each reference is held for good. If a function were
// freed after someone replaced it on the class, a new object could take the same address and pass
// for the original.
PyObject* g_originals[HookCount];

// Which steps the instance or its class has replaced.
struct Hooks {
    // Bit h is set when step h is replaced. ParsePipeRow has the value 5, so replacing that step
    // alone gives a mask of 32.
    unsigned mask = 0;

    bool replaced(Hook h) const { return (mask >> h) & 1u; }
    bool any() const { return mask != 0; }
    bool any_of(std::initializer_list<Hook> hooks) const {
        for (Hook h : hooks)
            if (replaced(h)) return true;
        return false;
    }

    // Looks up every step once and packs the result, so that the per-line and per-row code tests a
    // bit and not an attribute. The answer is a snapshot: a step replaced after this call is not
    // seen by code that holds the result.
    static Hooks of(nb::handle self) {
        Hooks h;
        // Attributes set on the instance are found in its dictionary, which exists because the
        // class is bound with dynamic_attr. Without a dictionary this call would fail and the
        // error would be passed on.
        nb::object own = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
        if (!own.is_valid()) throw nb::python_error();
        nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
        for (int i = 0; i < HookCount; ++i) {
            int in_own = PyDict_Contains(own.ptr(), g_names[i]);
            if (in_own < 0) throw nb::python_error();
            // A name in the instance dictionary counts as replaced whatever its value is.
            // Otherwise the attribute is read from the type, not from the instance, since an
            // instance would give a new bound method that never has the stored address. A subclass
            // that inherits the step yields the same function object and so counts as not
            // replaced.
            bool replaced = in_own == 1 || nb::getattr(type, g_names[i]).ptr() != g_originals[i];
            if (replaced) h.mask |= 1u << i;
        }
        return h;
    }
};

// ---------------------------------------------------------------------------
// Small helpers

bool is_text(nb::handle value, const char* ascii) {
    // An invalid handle, as for a missing key, or a value that is not a str simply does not match.
    // The comparison raises no exception, so callers can try one name after another.
    return value.is_valid() && PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), ascii) == 0;
}

nb::str concat(std::initializer_list<nb::handle> parts) {
    nb::list items;
    for (nb::handle p : parts) items.append(p);
    return join_text("", items);
}

nb::object value_or_none(nb::handle value) { return value.is_valid() ? nb::borrow(value) : nb::none(); }

// The caller works out `ok`, so the check costs one branch on good input, and the error names the
// argument, the expected type and the value given.
void require_kind(nb::handle value, bool ok, const char* arg, const char* expected) {
    if (!ok) q::raise_type_error(arg, expected, value);
}

// An int clamped to [lo, hi] without overflow for huge values.
long long clamped(nb::handle integer, long long lo, long long hi) {
    int overflow = 0;
    // On overflow the call returns -1 and sets `overflow` to 1 or -1 without raising, so -1 alone
    // does not mean failure and the exception state has to be asked. With the limits -1 and 4, the
    // integer 10**30 becomes 4 and -10**30 becomes -1.
    long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0 || v > hi) return hi;
    if (overflow < 0 || v < lo) return lo;
    return v;
}

// Only lists and tuples pass. A str is iterable too, and without this test row_of would split it
// into one cell per character.
bool is_sequence(nb::handle v) { return v.is_valid() && (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())); }

// Text of a value as str() prints it.
u32 printed(nb::handle value) { return to_u32(PyUnicode_Check(value.ptr()) ? nb::borrow(value) : q::py_str(value)); }

// The cells of any iterable, each printed.
URow row_of(nb::handle cells) {
    // Errors raised while iterating or printing a cell propagate. The result owns its text, so the
    // interpreter objects may go away afterwards.
    URow row;
    for (nb::handle c : cells) row.push_back(printed(c));
    return row;
}

// Works for owned strings and for views alike. The cells are copied into new str objects, so the
// list does not depend on the buffer that views point into.
template <class Cells>
nb::list py_row(const Cells& cells) {
    nb::list row;
    for (const auto& c : cells) row.append(to_py(c));
    return row;
}

// ---------------------------------------------------------------------------
// Conversions between the native forms and interpreter objects

template <class C>
nb::dict py_record(const Record<C>& r) {
    nb::dict d;
    switch (r.kind) {
        case Record<C>::Heading:
            d["kind"] = "heading";
            d["level"] = r.level;
            d["text"] = to_py(r.text);
            break;
        case Record<C>::ListItem:
        case Record<C>::Text:
            d["kind"] = r.kind == Record<C>::Text ? "text" : "list_item";
            d["text"] = to_py(r.text);
            break;
        case Record<C>::Table: {
            d["kind"] = "table";
            // The first row is the header and must exist; scan_table ensures this by starting a
            // table with its header. A table without body rows gives an empty "rows" list.
            d["header"] = py_row(r.table[0]);
            nb::list rows;
            for (size_t i = 1; i < r.table.size(); ++i) rows.append(py_row(r.table[i]));
            d["rows"] = rows;
            break;
        }
    }
    return d;
}

nb::dict py_display(const UDisplay& b) {
    nb::dict d;
    switch (b.type) {
        case UDisplay::Heading:
            d["type"] = "heading";
            d["text"] = to_py(b.text);
            d["level"] = b.level;
            break;
        case UDisplay::Text:
            d["type"] = "text";
            d["text"] = to_py(b.text);
            break;
        case UDisplay::List:
            d["type"] = "list";
            d["items"] = py_row(b.items);
            break;
        case UDisplay::Table: {
            d["type"] = "table";
            d["header"] = py_row(b.header);
            nb::list rows;
            for (const URow& r : b.rows) rows.append(py_row(r));
            d["rows"] = rows;
            break;
        }
    }
    return d;
}

nb::list py_displays(const std::vector<UDisplay>& blocks) {
    nb::list out;
    for (const UDisplay& b : blocks) out.append(py_display(b));
    return out;
}

// A display block as the renderer reads an interpreter dictionary.
UDisplay read_display(nb::handle block) {
    // Anything but a dictionary becomes an empty text block. It yields no line of its own, yet it
    // keeps its place in the sequence, so render still puts the separating empty line before it
    // when lines came earlier.
    if (!PyDict_Check(block.ptr())) return UDisplay{UDisplay::Text, {}, 2, {}, {}, {}};
    nb::handle type = dict_get(block, "type");
    if (is_text(type, "heading")) {
        nb::handle level = dict_get(block, "level");
        nb::handle text = dict_get(block, "text");
        // The limits -1 and 4 lose nothing, because render gives one mark for every level up to -1
        // and six marks from 4 on. In between the number of marks is the level plus 2, so the
        // default level 2 shows as "####".
        return {UDisplay::Heading, text.is_valid() ? printed(text) : u32(),
                level.is_valid() && PyLong_Check(level.ptr()) ? clamped(level, -1, 4) : 2, {}, {}, {}};
    }
    if (is_text(type, "list")) {
        nb::handle items = dict_get(block, "items");
        return {UDisplay::List, {}, 2, is_sequence(items) ? row_of(items) : URow(), {}, {}};
    }
    if (is_text(type, "table")) {
        UDisplay d{UDisplay::Table, {}, 2, {}, {}, {}};
        nb::handle header = dict_get(block, "header");
        nb::handle rows = dict_get(block, "rows");
        if (is_sequence(header)) d.header = row_of(header);
        // The container of rows may be a list or a tuple, but a row itself has to be a list; other
        // rows are left out. The rows are not fitted to the header here, so render shows each with
        // as many cells as it has.
        if (is_sequence(rows))
            for (nb::handle r : rows)
                if (PyList_Check(r.ptr())) d.rows.push_back(row_of(r));
        return d;
    }
    return {UDisplay::Text, to_u32(field_text_of(block, "text")), 2, {}, {}, {}};
}

// ---------------------------------------------------------------------------
// Pipe rows and fitting

nb::object parse_pipe_row(nb::handle, nb::handle line) {
    require_kind(line, PyUnicode_Check(line.ptr()), "line", "str");
    // The parsed cells are views into this string, so it has to live until py_row has copied them.
    u32 text = to_u32(line);
    auto row = pipe_row(view(text));
    if (!row) return nb::none();
    return py_row(*row);
}

bool native_delimiter_row(nb::handle cells) {
    Py_ssize_t n = PyList_GET_SIZE(cells.ptr());
    // An empty row has no cell that could fail the test, so it must be refused here or it would
    // count as a delimiter row.
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object cell = nb::borrow(PyList_GET_ITEM(cells.ptr(), i));
        if (!PyUnicode_Check(cell.ptr()) || !is_delimiter_cell(view(to_u32(cell)))) return false;
    }
    return true;
}

bool is_markdown_delimiter_row(nb::handle, nb::handle cells) {
    require_kind(cells, PyList_Check(cells.ptr()), "cells", "list");
    return native_delimiter_row(cells);
}

nb::object normalize_row_cells(nb::handle, nb::handle row, nb::handle width) {
    require_kind(row, PyList_Check(row.ptr()), "row", "list");
    // The lower limit is 0 and not 1, so that zero and every negative width, however large, reach
    // the check below and raise ValueError instead of being quietly lifted to 1.
    long long w = clamped(q::to_int(width, "width"), 0, PY_SSIZE_T_MAX);
    if (w < 1) q::raise(nb::handle(PyExc_ValueError), "width must be at least 1");
    // A row that already has the right width is handed back as the same list, its cells neither
    // printed nor copied. Otherwise a new list is made: ["a", "b", "c"] at width 2 becomes ["a",
    // "b | c"], and ["a"] at width 3 becomes ["a", "", ""].
    if (PyList_GET_SIZE(row.ptr()) == w) return nb::borrow(row);
    return py_row(fit_row(row_of(row), static_cast<size_t>(w)));
}

// Gives build_blocks its fitting rule, so that the builder needs no knowledge of the interpreter.
// The second form turns each row into a list, calls the replaced step and prints what comes back.
// It captures `self` without owning it, so it must not outlive the call that received `self`.
UFit fit_for(nb::handle self, const Hooks& hooks) {
    if (!hooks.replaced(NormalizeRowCells)) return fit_row<char32_t>;
    return [self](URow row, size_t width) { return row_of(self.attr("_normalize_row_cells")(py_row(row), width)); };
}

// The row of a structured table row: its cells, else its text by the pipe row rule.
std::optional<URow> structured_row(nb::handle self, nb::handle block, const Hooks& hooks) {
    nb::handle cells = dict_get(block, "cells");
    // Only a list with at least one cell wins over the text. A missing, empty or otherwise typed
    // "cells" value falls through to the pipe row rule.
    if (cells.is_valid() && PyList_Check(cells.ptr()) && PyList_GET_SIZE(cells.ptr()) > 0) {
        // dict_get returns a handle that owns nothing, so the list gets a reference of its own for
        // as long as it is walked.
        nb::object held = nb::borrow(cells);
        URow row;
        for (nb::handle c : held) row.push_back(to_u32(field_text(c)));
        return row;
    }
    nb::str text = field_text_of(block, "text", false);
    // A replaced parser may return any iterable as the row, and None means that the text is no
    // row. In the native case the cells are views into `t` and are copied into owned strings
    // before `t` goes out of scope.
    if (hooks.replaced(ParsePipeRow)) {
        nb::object r = self.attr("_parse_pipe_row")(text);
        if (r.is_none()) return std::nullopt;
        return row_of(r);
    }
    u32 t = to_u32(text);
    auto parts = pipe_row(view(t));
    if (!parts) return std::nullopt;
    return URow(parts->begin(), parts->end());
}

nb::object normalize_structured_row(nb::handle self, nb::handle block) {
    require_kind(block, PyDict_Check(block.ptr()), "block", "dict");
    // The replaced steps are looked up on each call, so a replaced _parse_pipe_row takes effect
    // here too when the method is called by itself.
    auto row = structured_row(self, block, Hooks::of(self));
    if (!row) return nb::none();
    return py_row(*row);
}

// ---------------------------------------------------------------------------
// Structured blocks to display blocks

UStructured::Type structured_type(nb::handle type) {
    if (is_text(type, "heading")) return UStructured::Heading;
    if (is_text(type, "paragraph")) return UStructured::Paragraph;
    if (is_text(type, "list_item")) return UStructured::ListItem;
    if (is_text(type, "table_row")) return UStructured::TableRow;
    // A missing or unknown type ends here, and build_from_interpreter then drops the block. If
    // nothing else is left, answer_blocks turns to the text of the answer.
    return UStructured::Other;
}

// Reads the interpreter's blocks into native ones and leaves the grouping into lists and tables to
// build_blocks. Interpreter code is called from here only where a row step has been replaced,
// either while reading a table row or later through the fitting function.
std::vector<UDisplay> build_from_interpreter(nb::handle self, nb::handle structured_blocks, const Hooks& hooks) {
    std::vector<UStructured> blocks;
    // The size is read again on every pass and each block is held by a reference, because a
    // replaced row step runs interpreter code that may change the list in the meantime.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(structured_blocks.ptr()); ++i) {
        nb::object block = nb::borrow(PyList_GET_ITEM(structured_blocks.ptr(), i));
        if (!PyDict_Check(block.ptr())) continue;
        UStructured s{structured_type(dict_get(block, "type")), to_u32(field_text_of(block, "text")), 2, std::nullopt};
        // A table row stays even without text, since its cells may hold the content. The other
        // empty blocks are dropped, which matches the builder's rule that they close neither a
        // list nor a table.
        if (s.type == UStructured::Other || (s.text.empty() && s.type != UStructured::TableRow)) continue;
        if (s.type == UStructured::Heading) {
            nb::handle level = dict_get(block, "level");
            // bool counts as an integer; anything else is level 2.
            if (level.is_valid() && PyLong_Check(level.ptr())) s.level = clamped(level, 1, 6);
        } else if (s.type == UStructured::TableRow) {
            if (hooks.replaced(NormalizeStructuredRow)) {
                nb::object r = self.attr("_normalize_structured_row")(block);
                if (!r.is_none()) s.row = row_of(r);
            } else {
                s.row = structured_row(self, block, hooks);
            }
        }
        blocks.push_back(std::move(s));
    }
    return build_blocks(blocks, fit_for(self, hooks));
}

nb::object build_structured_answer_blocks(nb::handle self, nb::handle structured_blocks) {
    require_kind(structured_blocks, PyList_Check(structured_blocks.ptr()), "structured_blocks", "list");
    return py_displays(build_from_interpreter(self, structured_blocks, Hooks::of(self)));
}

// ---------------------------------------------------------------------------
// Markdown text fallback

template <class C>
using NativeTable = std::optional<std::pair<Record<C>, size_t>>;

// The table rule over a source of rows: native rows of views, or rows that
// a replaced pipe-row or delimiter helper gives as interpreter lists.
template <class Rows>
auto scan_table(Rows& src, long long start) -> std::optional<std::pair<typename Rows::Table, size_t>> {
    if (start < 0) return std::nullopt;
    size_t s = static_cast<size_t>(start);
    auto header = src.row(s);
    if (!header) return std::nullopt;
    // A table needs a row at the start line and a delimiter row right after it; without both,
    // nothing is consumed and the caller may read the line as something else. The number of cells
    // is not compared here, since build_blocks later fits the body rows to the header.
    auto delimiter = src.row(s + 1);
    if (!delimiter || !src.is_delimiter(*delimiter)) return std::nullopt;
    typename Rows::Table table = src.start_table(std::move(*header));
    size_t j = s + 2;
    for (; j < src.size(); ++j) {
        if (src.blank(j)) break;
        auto row = src.row(j);
        if (!row || src.is_delimiter(*row)) break;
        src.add_row(table, std::move(*row));
    }
    return std::make_pair(std::move(table), j);
}

// Row source for text held natively. Cells stay views while the table is being recognised, and
// become owned strings only once they enter a record, so lines that turn out to be no table cost
// no copies of their cells.
template <class C>
struct NativeRows {
    using Table = Record<C>;
    using V = text_view<C>;
    const std::vector<V>& lines;
    const std::vector<char>* bars = nullptr;  // per line, whether it holds a "|"

    size_t size() const { return lines.size(); }
    bool blank(size_t i) const { return trim(lines[i]).empty(); }
    std::optional<std::vector<V>> row(size_t i) const {
        // Reading past the end gives no row, which lets scan_table ask for line s + 1 without a
        // check of its own. Where the bars are known, a line without "|" is refused before it is
        // parsed.
        if (i >= lines.size() || (bars && !(*bars)[i])) return std::nullopt;
        return pipe_row(lines[i]);
    }
    bool is_delimiter(const std::vector<V>& cells) const {
        if (cells.empty()) return false;
        for (V c : cells)
            if (!is_delimiter_cell(c)) return false;
        return true;
    }
    Record<C> start_table(std::vector<V> header) const {
        Record<C> r{Record<C>::Table, {}, 0, {}};
        r.table.emplace_back(header.begin(), header.end());
        return r;
    }
    void add_row(Record<C>& table, std::vector<V> row) const { table.table.emplace_back(row.begin(), row.end()); }
};

// Row source for lines held as interpreter objects, used by _parse_markdown_table and by the scan
// when a row helper is replaced. It offers the same operations as NativeRows, so both follow the
// one rule in scan_table, but a row here is whatever object the helper returns.
struct InterpreterRows {
    using Table = nb::object;
    nb::handle self;
    const Hooks& hooks;
    nb::handle lines;  // a list

    size_t size() const { return static_cast<size_t>(PyList_GET_SIZE(lines.ptr())); }
    nb::object line(size_t i) const {
        // A line past the end reads as empty text. A replaced _parse_pipe_row can therefore be
        // called with "" when the header stands on the last line.
        if (i >= size()) return nb::str("");
        return nb::borrow(PyList_GET_ITEM(lines.ptr(), static_cast<Py_ssize_t>(i)));
    }
    bool blank(size_t i) const {
        nb::object l = line(i);
        // A line that is not a str counts as blank and ends the table, as no row can be read from
        // it natively.
        return !PyUnicode_Check(l.ptr()) || PyUnicode_GET_LENGTH(py_trim(l).ptr()) == 0;
    }
    std::optional<nb::object> row(size_t i) const {
        nb::object l = line(i);
        // The replaced helper gets the line as it is, even when it is not a str. The native parser
        // would raise for such a line, so it is called for str only and other lines give no row.
        nb::object r = hooks.replaced(ParsePipeRow)  ? self.attr("_parse_pipe_row")(l)
                       : PyUnicode_Check(l.ptr()) ? parse_pipe_row(self, l)
                                                  : nb::none();
        if (r.is_none()) return std::nullopt;
        return r;
    }
    bool is_delimiter(const nb::object& cells) const {
        // A replaced helper may return any object and its truth value decides. The native rule
        // reads list items directly, so a row that is not a list is ruled out first.
        if (hooks.replaced(IsDelimiterRow)) return q::truthy(self.attr("_is_markdown_delimiter_row")(cells));
        return PyList_Check(cells.ptr()) && native_delimiter_row(cells);
    }
    nb::object start_table(nb::object header) const {
        nb::dict d;
        d["kind"] = "table";
        d["header"] = header;
        d["rows"] = nb::list();
        return d;
    }
    void add_row(nb::object& table, nb::object row) const { nb::list(table["rows"]).append(row); }
};

nb::object parse_markdown_table(nb::handle self, nb::handle lines, nb::handle start_index) {
    require_kind(lines, PyList_Check(lines.ptr()), "lines", "list");
    // Every negative start becomes -1, which scan_table refuses, so the method returns None for it
    // and does not count from the end of the list. A start beyond the last line gives None by the
    // native row rule as well.
    long long start = clamped(q::to_int(start_index, "start_index"), -1, PY_SSIZE_T_MAX);
    Hooks hooks = Hooks::of(self);
    InterpreterRows rows{self, hooks, lines};
    auto r = scan_table(rows, start);
    if (!r) return nb::none();
    return nb::make_tuple(r->first, r->second);
}

// Lines of the scan with their recognisers and records: all native, or
// interpreter records where a recogniser has been replaced.
template <class C>
struct NativeLines {
    using Rec = Record<C>;
    using String = text_t<C>;
    using View = text_view<C>;
    // `bars` must stay declared before `lines`. Members are initialised in the order of
    // declaration, and the initialiser of `lines` fills `bars`; in the other order that would
    // write to a vector not yet constructed.
    std::vector<char> bars;
    std::vector<View> lines;

    // The lines are views into the caller's characters, so the str behind `data` has to outlive
    // this object. The records copy their text and may be kept longer.
    NativeLines(const C* data, size_t n) : lines(split_text_lines(View(data, n), &bars)) {}
    std::optional<Rec> heading(size_t i) const {
        auto h = match_heading(lines[i], true);
        if (!h) return std::nullopt;
        return Rec{Rec::Heading, String(h->text), h->level, {}};
    }
    std::optional<Rec> list_item(size_t i) const {
        auto t = match_list_item(lines[i], true);
        if (!t) return std::nullopt;
        return Rec{Rec::ListItem, String(*t), 0, {}};
    }
    NativeTable<C> table(size_t i) const {
        NativeRows<C> rows{lines, &bars};
        return scan_table(rows, static_cast<long long>(i));
    }
    static Rec paragraph(String t) { return Rec{Rec::Text, std::move(t), 0, {}}; }
    static bool is_list_item(const Rec& r) { return r.kind == Rec::ListItem; }
    static String text_of(const Rec& r) { return r.text; }
    static void set_text(Rec& r, View t) { r.text = String(t); }
};

nb::object py_heading(view line) {
    auto h = match_heading(line);
    if (!h) return nb::none();
    return py_record(URecord{URecord::Heading, u32(h->text), h->level, {}});
}

nb::object py_list_item(view line) {
    auto t = match_list_item(line);
    if (!t) return nb::none();
    return py_record(URecord{URecord::ListItem, u32(*t), 0, {}});
}

// Line source for a scan in which at least one recogniser is replaced. Each line is kept both as
// the interpreter object that a replaced step receives and as UCS-4 text for the native rules. A
// replaced recogniser may return any object as its record, so code that looks into a record checks
// first that it is a dictionary.
struct InterpreterLines {
    using Rec = nb::object;
    using String = u32;
    using View = view;
    nb::handle self;
    Hooks hooks;
    nb::list py_lines;
    std::vector<u32> texts;
    std::vector<view> lines;

    InterpreterLines(nb::handle self_, const Hooks& h, nb::handle text) : self(self_), hooks(h) {
        if (hooks.replaced(NormalizeTextLines)) {
            nb::object given = self.attr("_normalize_text_lines")(text);
            // Any iterable is accepted and copied into a list of our own, so the scan does not
            // follow later changes to the object that the replaced step returned.
            py_lines = nb::steal<nb::list>(PySequence_List(given.ptr()));
            if (!py_lines.is_valid()) throw nb::python_error();
        } else {
            u32 all = to_u32(text);
            for (view l : split_text_lines(view(all))) py_lines.append(to_py(l));
        }
        for (nb::handle l : py_lines) texts.push_back(printed(l));
        // The views are made in a second loop, after `texts` has its final size. A push_back that
        // reallocates moves the strings, and a short string keeps its characters inside the
        // object, so a view taken earlier could dangle.
        for (const u32& t : texts) lines.emplace_back(t);
    }
    nb::handle py_line(size_t i) const { return PyList_GET_ITEM(py_lines.ptr(), static_cast<Py_ssize_t>(i)); }
    static std::optional<nb::object> found(nb::object r) {
        if (r.is_none()) return std::nullopt;
        return r;
    }
    std::optional<nb::object> heading(size_t i) const {
        if (hooks.replaced(ParseHeading)) return found(self.attr("_parse_markdown_heading")(py_line(i)));
        return found(py_heading(lines[i]));
    }
    std::optional<nb::object> list_item(size_t i) const {
        if (hooks.replaced(ParseListItem)) return found(self.attr("_parse_markdown_list_item")(py_line(i)));
        return found(py_list_item(lines[i]));
    }
    std::optional<std::pair<nb::object, size_t>> table(size_t i) const {
        if (hooks.replaced(ParseTable)) {
            nb::object r = self.attr("_parse_markdown_table")(py_lines, i);
            if (r.is_none()) return std::nullopt;
            nb::tuple pair = nb::steal<nb::tuple>(PySequence_Tuple(r.ptr()));
            if (!pair.is_valid()) throw nb::python_error();
            if (PyTuple_GET_SIZE(pair.ptr()) != 2)
                q::raise(nb::handle(PyExc_ValueError), "a table result is a record and a line index");
            long long next = clamped(q::to_int(pair[1], "index"), 0, PY_SSIZE_T_MAX);
            // The scan always moves forward, whatever a replaced parser says.
            return std::make_pair(nb::object(pair[0]), std::max<size_t>(static_cast<size_t>(next), i + 1));
        }
        // With only a row helper replaced the native table rule still runs, over interpreter rows.
        // With neither replaced it runs over the views, and only the finished record is converted.
        if (hooks.any_of({ParsePipeRow, IsDelimiterRow})) {
            InterpreterRows rows{self, hooks, py_lines};
            return scan_table(rows, static_cast<long long>(i));
        }
        NativeRows<char32_t> rows{lines};
        auto r = scan_table(rows, static_cast<long long>(i));
        if (!r) return std::nullopt;
        return std::make_pair(nb::object(py_record(r->first)), r->second);
    }
    static nb::object paragraph(u32 t) { return py_record(URecord{URecord::Text, std::move(t), 0, {}}); }
    static bool is_list_item(const nb::object& r) {
        // Decides whether indented lines may be added to a record. Since it demands a dictionary,
        // set_text is never called on another kind of object.
        return PyDict_Check(r.ptr()) && is_text(dict_get(r, "kind"), "list_item");
    }
    static u32 text_of(const nb::object& r) {
        return PyDict_Check(r.ptr()) ? to_u32(field_text(dict_get(r, "text"), false)) : u32();
    }
    static void set_text(nb::object& r, view t) { r["text"] = to_py(t); }
};

// Reads lines in one forward pass and sorts them into records. The order of the tests matters:
// code fences come first so that nothing inside them is interpreted, then blank lines, headings,
// tables and list items, and what no test claims joins the open paragraph. Paragraph lines wait in
// `paragraph` and list continuations in `continued`, until a later line or the end of the text
// closes them.
template <class Lines>
std::vector<typename Lines::Rec> scan_text(const Lines& src) {
    using Rec = typename Lines::Rec;
    using String = typename Lines::String;
    using View = typename Lines::View;
    const std::vector<View>& lines = src.lines;
    std::vector<Rec> records;
    std::vector<View> paragraph;
    bool verbatim = false;
    // Continuation lines of the last list item gather here and reach its
    // record once, so a long item costs linear time.
    String continued;
    bool continuing = false;

    auto settle = [&] {
        // Writes to the last record, so it has to run before another record is pushed; append sees
        // to that. An item "a" followed by indented lines "b" and "c" ends up as "a b c".
        if (!continuing) return;
        Lines::set_text(records.back(), trim(continued));
        continuing = false;
    };
    auto append = [&](Rec rec) {
        settle();
        records.push_back(std::move(rec));
    };
    auto flush_paragraph = [&] {
        if (paragraph.empty()) return;
        // Starting from the number of lines leaves room for a newline per line, one more than
        // needed. Lines of 3 and 4 characters reserve 9 places and use 8.
        size_t size = paragraph.size();
        for (View l : paragraph) size += l.size();
        String joined;
        joined.reserve(size);
        for (size_t k = 0; k < paragraph.size(); ++k) {
            if (k) joined.push_back(typename String::value_type('\n'));
            joined.append(paragraph[k]);
        }
        paragraph.clear();
        auto t = trim(joined);
        // A paragraph that is only white space gives no record. The trim takes the indent of the
        // first line and the end of the last one, while the indents between them stay.
        if (t.empty()) return;
        if (t.size() != joined.size()) joined = String(t);
        append(Lines::paragraph(std::move(joined)));
    };

    size_t i = 0;
    while (i < lines.size()) {
        View line = lines[i];
        View t = trim(line);
        // A fence line toggles the state and is itself kept as text. It does not flush, so text
        // directly before or after the code shares its paragraph. A fence that is never closed
        // makes everything up to the end of the text verbatim.
        if (starts_with_ascii(t, "```")) {
            verbatim = !verbatim;
            paragraph.push_back(rstrip(line));
            ++i;
            continue;
        }
        if (verbatim) {
            // Blank lines are kept here as well, unlike outside a fence, where they close the
            // paragraph. Only white space at the end of each line is dropped.
            paragraph.push_back(rstrip(line));
            ++i;
            continue;
        }
        if (t.empty()) {
            flush_paragraph();
            ++i;
            continue;
        }
        // The paragraph is flushed only after a recogniser has matched, and before the new record
        // is appended, which keeps the records in the order of the text.
        if (auto h = src.heading(i)) {
            flush_paragraph();
            append(std::move(*h));
            ++i;
            continue;
        }
        if (auto table = src.table(i)) {
            flush_paragraph();
            append(std::move(table->first));
            // The table has consumed several lines, so the scan goes on at the index it returned.
            // That index is beyond `i` on every road, which the loop needs in order to end.
            i = table->second;
            continue;
        }
        if (auto item = src.list_item(i)) {
            flush_paragraph();
            append(std::move(*item));
            ++i;
            continue;
        }
        // line[0] exists because the trimmed line is not empty. An indented line that is itself a
        // heading, table or list item was taken by the tests above and does not reach this point.
        if (is_space(line[0]) && !records.empty() && Lines::is_list_item(records.back())) {
            if (!continuing) {
                continued = Lines::text_of(records.back());
                continuing = true;
            }
            continued.push_back(typename String::value_type(' '));
            continued.append(t);
            ++i;
            continue;
        }
        paragraph.push_back(rstrip(line));
        ++i;
    }
    flush_paragraph();
    // Lines may have gathered for the last item with no later record to trigger the write, so
    // without this call they would be lost.
    settle();
    return records;
}

nb::object build_text_fallback_blocks(nb::handle self, nb::handle text) {
    require_kind(text, PyUnicode_Check(text.ptr()), "text", "str");
    Hooks hooks = Hooks::of(self);
    nb::list out;
    // These are the steps that can change the scan. One replaced step among them moves the whole
    // scan to interpreter lines; replacing any other step leaves it native.
    if (hooks.any_of({NormalizeTextLines, ParseHeading, ParseListItem, ParseTable, ParsePipeRow, IsDelimiterRow})) {
        InterpreterLines src(self, hooks, text);
        for (nb::object& r : scan_text(src)) out.append(r);
        return out;
    }
    // The scan runs on the characters in the width the str stores them in, and the lambda is
    // instantiated for each width. The lines point into the str, while the records own their text
    // and are converted before the lambda returns.
    with_width(text, [&](const auto* data, size_t n) {
        NativeLines<std::remove_cvref_t<decltype(*data)>> src(data, n);
        for (const auto& r : scan_text(src)) out.append(py_record(r));
    });
    return out;
}

nb::object normalize_text_lines(nb::handle, nb::handle text) {
    require_kind(text, PyUnicode_Check(text.ptr()), "text", "str");
    u32 all = to_u32(text);
    return py_row(split_text_lines(view(all)));
}

nb::object parse_markdown_heading(nb::handle, nb::handle line) {
    require_kind(line, PyUnicode_Check(line.ptr()), "line", "str");
    // The temporary string lives until the end of the full expression, so the view passed on is
    // valid during the call, and py_heading copies the text into its record.
    return py_heading(to_u32(line));
}

nb::object parse_markdown_list_item(nb::handle, nb::handle line) {
    require_kind(line, PyUnicode_Check(line.ptr()), "line", "str");
    return py_list_item(to_u32(line));
}

nb::object to_structured_blocks(nb::handle, nb::handle blocks) {
    require_kind(blocks, PyList_Check(blocks.ptr()), "blocks", "list");
    nb::list out;
    // An item that is not a dictionary is read as this empty one, so it has no kind and becomes a
    // paragraph with empty text. It is declared outside the loop because `rec` is a handle and
    // does not keep it alive.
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
            // The header comes out first and as an ordinary table row, since build_blocks takes
            // the first of several adjacent rows as the header. A header that is not a list
            // becomes a row without cells, while a body row that is not a list is left out.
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
            // Any kind other than table, heading and list_item, a missing one included, becomes a
            // paragraph, so unknown records keep their text.
            d["type"] = is_text(kind, "list_item") ? "list_item" : "paragraph";
            d["text"] = text_of(rec);
        }
        out.append(d);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Rendering

nb::object render_blocks(nb::handle, nb::handle blocks) {
    require_kind(blocks, PyList_Check(blocks.ptr()), "blocks", "list");
    std::vector<UDisplay> display;
    // All blocks are read into native form before the first line is made, so render itself works
    // without looking at the caller's dictionaries.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(blocks.ptr()); ++i)
        display.push_back(read_display(nb::borrow(PyList_GET_ITEM(blocks.ptr(), i))));
    return render(display);
}

// ---------------------------------------------------------------------------
// The answer block dispatcher, on either road: through the instance's
// steps with interpreter objects, or natively when no step is replaced.

struct InterpreterRoad {
    using Blocks = nb::object;
    nb::handle self;

    // Each step goes through `self`, so a replacement is used wherever it stands in the chain.
    // Text takes three calls: scan to records, records to structured blocks, and then the same
    // builder that the structured road uses.
    Blocks structured(nb::handle blocks) const { return self.attr("_build_structured_answer_blocks")(blocks); }
    Blocks from_text(nb::handle text) const {
        nb::object records = self.attr("_build_text_fallback_blocks")(text);
        return structured(self.attr("_to_structured_blocks")(records));
    }
    static bool empty(const Blocks& b) { return !q::truthy(b); }
    static Blocks nothing() { return nb::list(); }
    static Blocks text_block(nb::handle text) {
        nb::list out;
        out.append(py_display(UDisplay{UDisplay::Text, to_u32(py_trim(text)), 2, {}, {}, {}}));
        return out;
    }
};

// The native road ends in report lines; `any` tells whether display blocks
// came out, since blocks may render to no line at all.
struct Rendered {
    bool any = false;
    nb::list lines;
};

template <class C>
Rendered rendered(std::vector<Display<C>> blocks) {
    Rendered r;
    // Blocks and lines can differ. A single table row whose only cell is empty builds one text
    // block that renders to no line; judged by its lines, that answer would be taken as empty and
    // read again from its text.
    r.any = !blocks.empty();
    r.lines = render(blocks);
    return r;
}

// Chosen by format_answer_body only when no step is replaced. It offers the same operations as
// InterpreterRoad, so answer_blocks can decide for both, but it goes straight to report lines and
// creates no display dictionaries.
struct NativeRoad {
    using Blocks = Rendered;
    nb::handle self;
    const Hooks& hooks;

    Blocks structured(nb::handle blocks) const { return rendered(build_from_interpreter(self, blocks, hooks)); }
    // The text is read in the width its str is stored in.
    Blocks from_text(nb::handle text) const {
        return with_width(text, [](const auto* data, size_t n) {
            using C = std::remove_cvref_t<decltype(*data)>;
            NativeLines<C> src(data, n);
            auto records = scan_text(src);
            auto blocks = structured_of(records);
            // The records never become interpreter objects on this path. The plain fitting rule
            // can be given directly, because this road is taken only without replaced steps.
            return rendered(build_blocks(blocks, Fit<C>(fit_row<C>)));
        });
    }
    static bool empty(const Blocks& b) { return !b.any; }
    static Blocks nothing() { return {}; }
    static Blocks text_block(nb::handle text) {
        return rendered(std::vector<UDisplay>{UDisplay{UDisplay::Text, to_u32(py_trim(text)), 2, {}, {}, {}}});
    }
};

template <class Road>
typename Road::Blocks answer_blocks(const Road& road, nb::handle text, nb::handle structured_blocks) {
    // Structured blocks win only if something is built from them. A list that holds nothing but
    // unknown types builds nothing, and the answer is then read from its text.
    if (structured_blocks.is_valid() && PyList_Check(structured_blocks.ptr()) && PyList_GET_SIZE(structured_blocks.ptr()) > 0) {
        auto built = road.structured(structured_blocks);
        if (!Road::empty(built)) return built;
    }
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return Road::nothing();
    auto built = road.from_text(text);
    if (!Road::empty(built)) return built;
    // Reached when the text is not empty but the scan found nothing to show in it. The trimmed
    // text then becomes a single block.
    return Road::text_block(text);
}

nb::object build_answer_blocks(nb::handle self, nb::handle text, nb::handle structured_blocks) {
    require_kind(text, PyUnicode_Check(text.ptr()), "text", "str");
    return answer_blocks(InterpreterRoad{self}, text, structured_blocks);
}

nb::object format_answer_body(nb::handle self, nb::handle, nb::handle answer) {
    nb::dict none;
    nb::handle rec = PyDict_Check(answer.ptr()) ? answer : nb::handle(none);
    nb::str text = field_text_of(rec, "text");
    // The comparison is with the False object itself, so a missing flag, None or 0 does not count
    // as failure. A failed answer without text has no body even if it carries blocks; a failed
    // answer with text is shown like any other.
    if (dict_get(rec, "isSuccess").ptr() == Py_False && PyUnicode_GET_LENGTH(text.ptr()) == 0) return nb::list();
    nb::object blocks = value_or_none(dict_get(rec, "blocks"));
    Hooks hooks = Hooks::of(self);
    // Any replaced step, even one that plays no part in the body, sends the answer through `self`.
    // Both roads return a list of report lines, so format_section need not know which one was
    // taken.
    if (!hooks.any()) return answer_blocks(NativeRoad{self, hooks}, text, blocks).lines;
    return self.attr("_render_blocks")(self.attr("_build_answer_blocks")(text, blocks));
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
            // "text" is used when "question" is missing or false in the interpreter's sense, such
            // as None or "". The result keeps one entry per input item, because question_at finds
            // a question by its position.
            if (!chosen.is_valid() || !q::truthy(chosen)) chosen = dict_get(item, "text");
            out.append(field_text(chosen));
        } else {
            // Kept as a gap, so that every later question keeps its position.
            out.append(nb::str(""));
        }
    }
    return out;
}

// A list made up of gaps alone counts as no questions at all, which lets extract_questions go on
// to its second source.
bool has_text(nb::handle questions) {
    for (nb::handle q : questions)
        if (q::truthy(q)) return true;
    return false;
}

nb::object extract_questions(nb::handle self, nb::handle data) {
    if (!PyDict_Check(data.ptr())) return nb::list();
    // The top-level questions are preferred, and the uploaded payload is read only if none of them
    // has text. Of its records only the first is looked at. Any link in that chain with the wrong
    // type gives an empty list, and question_at then falls back to numbered titles.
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
    // The index counts from 1, so entry k - 1 is read and 0 is out of range. Clamping keeps huge
    // integers from raising.
    if (PyList_Check(questions.ptr()) && k >= 1 && k <= PyList_GET_SIZE(questions.ptr())) {
        nb::object text = nb::borrow(PyList_GET_ITEM(questions.ptr(), k - 1));
        if (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(py_trim(text).ptr()) > 0) return text;
    }
    // Prints the integer as it was given, not the clamped one: an index of -3 shows "第 -3 题".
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
        // Without a title the link itself serves as one, so an item that has only a link shows it
        // twice, in the label and on the indented line below.
        if (!title_value.is_valid() || !q::truthy(title_value)) title_value = dict_get(item, "href");
        nb::str title = field_text(title_value);
        nb::str href = field_text_of(item, "href");
        nb::str source = field_text_of(item, "source");
        nb::str description = field_text_of(item, "description");
        nb::list parts;
        if (filled(asin)) parts.append(asin);
        if (filled(title)) parts.append(title);
        nb::str label = join_text(" - ", parts);
        // For the id "A", the title "T" and the source "S" the line is "- A - T (S)"; without the
        // source flag it is "- A - T". If id and title are both missing, the label is the source
        // alone in brackets.
        if (with_source && filled(source))
            label = filled(label) ? concat({label, nb::str(" ("), source, nb::str(")")})
                                  : concat({nb::str("("), source, nb::str(")")});
        nb::str indent("  ");
        // Each line depends on its own value only. An item without a label but with a description
        // gives just the indented line, and one with no usable value gives nothing.
        if (filled(label)) out.append(concat({nb::str("- "), label}));
        if (filled(href)) out.append(concat({indent, href}));
        if (filled(description)) out.append(concat({indent, description}));
    }
    return out;
}

nb::object format_product_links(nb::handle self, nb::handle raw_links) {
    // Called through `self`, so replacing _format_link_items changes the product links and the
    // recommendations together. The flag has to go by keyword, because the method is bound as
    // keyword-only.
    return self.attr("_format_link_items")(raw_links, nb::arg("include_source") = false);
}

nb::object format_recommended_asins(nb::handle self, nb::handle raw_items) {
    return self.attr("_format_link_items")(raw_items, nb::arg("include_source") = true);
}

void add_sub_section(nb::list& lines, const char* heading, nb::handle content) {
    // The leading empty line separates the part from whatever precedes it. Callers test their
    // content first, since a heading would be written even above an empty list.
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
    // Read before the body although it is shown last, because the note about a missing answer
    // depends on it: the note appears only when there is neither a body nor a summary.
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
    return collapse_blank_lines(text);
}

nb::object format_data(nb::handle self, nb::handle data) {
    require_kind(data, PyDict_Check(data.ptr()), "data", "dict");
    nb::object answers = value_or_none(dict_get(data, "answers"));
    // Without answers the report is empty text, and the questions are not even looked up, so
    // questions alone produce no sections.
    if (!PyList_Check(answers.ptr()) || PyList_GET_SIZE(answers.ptr()) == 0) return nb::str("");
    nb::object questions = self.attr("_extract_questions")(data);
    nb::list sections;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(answers.ptr()); ++i) {
        nb::object answer = nb::borrow(PyList_GET_ITEM(answers.ptr(), i));
        // Sections count from 1, as question_at expects. The same number appears in the heading
        // and picks the question, so an answer is matched to its question by position.
        nb::object index = nb::int_(i + 1);
        nb::object question = self.attr("_question_at")(questions, index);
        sections.append(self.attr("_format_section")(index, answer, question));
    }
    // Answer texts come from a remote service: no terminal control sequence
    // may reach the user's terminal through the report.
    nb::str joined = join_text("\n\n", sections);
    // The replaced step receives text that has already passed through without_controls, and what
    // it returns is the report. The steps are looked up here, after all sections are made, so a
    // replacement made while formatting still counts.
    if (Hooks::of(self).replaced(CollapseBlankLines)) return self.attr("_collapse_blank_lines")(without_controls(joined));
    return collapse_blank_lines(joined, true);
}

}  // namespace

NB_MODULE(solvair, m) {
    m.doc() = "Amazon Rufus 答案报告格式化服务。";
    // dynamic_attr gives every instance a dictionary. Steps can then be replaced on a single
    // instance, and Hooks::of relies on that dictionary being there.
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
    // Has to run after all the methods are defined, because it reads the finished function objects
    // back from the class. They are the reference by which Hooks::of later recognises a
    // replacement, so a step named in kHookNames but not bound fails here, when the module is
    // imported.
    for (int i = 0; i < HookCount; ++i) {
        g_names[i] = PyUnicode_InternFromString(kHookNames[i]);
        if (!g_names[i]) throw nb::python_error();
        g_originals[i] = nb::getattr(cls, g_names[i]).release().ptr();
    }
}
