// The native forms of an answer body on its way to report lines: the
// records of the text scan, structured blocks, display blocks, the block
// builder and the renderer. The interpreter-facing methods convert their
// arguments into these forms and back, so every rule lives here once.
#pragma once

#include "text.hpp"

#include <functional>
#include <optional>
#include <vector>

namespace solvair {

template <class C>
using text_t = std::basic_string<C>;
template <class C>
using Row = std::vector<text_t<C>>;

// A record of the Markdown text scan.
template <class C>
struct Record {
    enum Kind { Text, Heading, ListItem, Table } kind;
    text_t<C> text;
    int level = 0;
    std::vector<Row<C>> table;  // header first, then the body rows
};

// A structured block as the builder reads it: the text is its field text,
// the level already read by the heading rule, the row already read for a
// table row (none when it holds no row).
template <class C>
struct Structured {
    enum Type { Heading, Paragraph, ListItem, TableRow, Other } type;
    text_t<C> text;
    long long level = 2;
    std::optional<Row<C>> row;
};

// A display block. `level` is the heading level; `text` of a heading is
// shown as it is, that of any other shape is its field text.
template <class C>
struct Display {
    enum Type { Heading, Text, List, Table } type;
    text_t<C> text;
    long long level = 2;
    std::vector<text_t<C>> items;
    Row<C> header;
    std::vector<Row<C>> rows;
};

template <class C>
using Fit = std::function<Row<C>(Row<C>, size_t)>;


template <class C>
text_t<C> join_cells(const Row<C>& cells) {
    text_t<C> out;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i) out.append({C(' '), C('|'), C(' ')});
        out.append(cells[i]);
    }
    return out;
}

// Fits a row to a width of at least 1: padded with empty cells, or the
// cells from the last place on joined with " | ".
template <class C>
Row<C> fit_row(Row<C> row, size_t width) {
    if (row.size() < width) {
        row.resize(width);
    } else if (row.size() > width) {
        Row<C> rest(std::make_move_iterator(row.begin() + static_cast<std::ptrdiff_t>(width - 1)),
                 std::make_move_iterator(row.end()));
        row.resize(width - 1);
        row.push_back(join_cells(rest));
    }
    return row;
}

// The structured blocks of the text scan's records.
template <class C>
std::vector<Structured<C>> structured_of(std::vector<Record<C>>& records) {
    std::vector<Structured<C>> out;
    out.reserve(records.size());
    for (Record<C>& r : records) {
        switch (r.kind) {
            case Record<C>::Heading:
                out.push_back({Structured<C>::Heading, std::move(r.text), r.level, std::nullopt});
                break;
            case Record<C>::ListItem:
                out.push_back({Structured<C>::ListItem, std::move(r.text), 2, std::nullopt});
                break;
            case Record<C>::Text:
                out.push_back({Structured<C>::Paragraph, std::move(r.text), 2, std::nullopt});
                break;
            case Record<C>::Table:
                // The scan's cells are trimmed already, so they are their own
                // field text, and every row has cells: its joined text, which
                // the builder reads only for a row without cells, is not made.
                for (Row<C>& row : r.table) out.push_back({Structured<C>::TableRow, text_t<C>(1, C('|')), 2, std::move(row)});
                break;
        }
    }
    return out;
}

template <class C>
std::vector<Display<C>> build_blocks(std::vector<Structured<C>>& blocks, const Fit<C>& fit) {
    using D = Display<C>;
    using S = Structured<C>;
    std::vector<D> out;
    std::vector<text_t<C>> pending_list;
    std::vector<Row<C>> pending_table;

    auto flush_list = [&] {
        if (pending_list.empty()) return;
        D d{D::List, {}, 2, std::move(pending_list), {}, {}};
        out.push_back(std::move(d));
        pending_list.clear();
    };
    auto flush_table = [&] {
        if (pending_table.empty()) return;
        if (pending_table.size() == 1) {
            // A lone row is a line of text, its cells joined and not trimmed.
            out.push_back({D::Text, join_cells(pending_table[0]), 2, {}, {}, {}});
        } else {
            D d{D::Table, {}, 2, {}, std::move(pending_table[0]), {}};
            size_t width = d.header.size();
            for (size_t i = 1; i < pending_table.size(); ++i) d.rows.push_back(fit(std::move(pending_table[i]), width));
            out.push_back(std::move(d));
        }
        pending_table.clear();
    };

    for (S& b : blocks) {
        bool empty = b.text.empty();
        // Empty pieces leave no trace: they close neither a list nor a table.
        if (empty && b.type != S::TableRow) continue;
        switch (b.type) {
            case S::Heading:
                flush_list();
                flush_table();
                out.push_back({D::Heading, std::move(b.text), b.level, {}, {}, {}});
                break;
            case S::Paragraph:
                flush_list();
                flush_table();
                out.push_back({D::Text, std::move(b.text), 2, {}, {}, {}});
                break;
            case S::ListItem:
                flush_table();
                pending_list.push_back(std::move(b.text));
                break;
            case S::TableRow:
                flush_list();
                if (b.row) {
                    pending_table.push_back(std::move(*b.row));
                } else if (!empty) {
                    flush_table();
                    out.push_back({D::Text, std::move(b.text), 2, {}, {}, {}});
                }
                break;
            case S::Other:
                break;
        }
    }
    flush_list();
    flush_table();
    return out;
}

// Report lines as str objects; a line given as pieces is put together in
// one reused buffer.
template <class C>
class LineSink {
public:
    nb::list lines;

    void line(const std::vector<text_view<C>>& parts) {
        if (parts.size() == 1) return line(parts[0]);
        buffer_.clear();
        for (auto p : parts) buffer_.append(p);
        line(text_view<C>(buffer_));
    }
    void line(text_view<C> text) { lines.append(to_py_kind(text)); }

private:
    text_t<C> buffer_;
};

// The report lines of display blocks, one empty line between two blocks.
template <class C>
nb::list render(const std::vector<Display<C>>& blocks) {
    using D = Display<C>;
    using V = text_view<C>;
    static const C bar[] = {C('|'), C(' ')}, end_bar[] = {C(' '), C('|')}, sep[] = {C(' '), C('|'), C(' ')};
    static const C dash[] = {C('-'), C(' ')}, rule[] = {C('-'), C('-'), C('-')}, hashes[] = {C('#'), C('#'), C('#'), C('#'), C('#'), C('#'), C(' ')};
    LineSink<C> sink;
    std::vector<V> parts;
    auto table_line = [&](auto cell_at, size_t count) {
        parts.assign(1, V(bar, 2));
        for (size_t i = 0; i < count; ++i) {
            if (i) parts.push_back(V(sep, 3));
            parts.push_back(cell_at(i));
        }
        parts.push_back(V(end_bar, 2));
        sink.line(parts);
    };
    for (const D& b : blocks) {
        if (PyList_GET_SIZE(sink.lines.ptr()) > 0) sink.line(V());
        switch (b.type) {
            case D::Heading: {
                // Marks, a blank and the text, the whole line trimmed: the
                // marks never are white space, so only the text's end goes.
                size_t marks = b.level >= 4 ? 6 : b.level <= -1 ? 1 : static_cast<size_t>(b.level + 2);
                V text = rstrip(V(b.text));
                parts.assign(1, V(hashes, marks));
                if (!text.empty()) {
                    parts.push_back(V(hashes + 6, 1));
                    parts.push_back(text);
                }
                sink.line(parts);
                break;
            }
            case D::List:
                for (const text_t<C>& item : b.items) {
                    parts.assign({V(dash, 2), V(item)});
                    sink.line(parts);
                }
                break;
            case D::Table:
                if (b.header.empty()) break;
                table_line([&](size_t i) { return V(b.header[i]); }, b.header.size());
                table_line([&](size_t) { return V(rule, 3); }, b.header.size());
                for (const Row<C>& row : b.rows) table_line([&](size_t i) { return V(row[i]); }, row.size());
                break;
            case D::Text:
                // Its field text: a lone table row's text is not trimmed before.
                if (V t = trim(V(b.text)); !t.empty()) sink.line(t);
                break;
        }
    }
    return sink.lines;
}

}  // namespace solvair
