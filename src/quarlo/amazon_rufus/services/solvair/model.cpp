/*
 * Turns scanned records into lines of Markdown in three passes: records become a flat run of
 * pieces, neighbouring list items and table rows are gathered into display blocks, and the blocks
 * are written out with an empty line between them. Order is kept throughout. Texts and rows are
 * moved from one pass to the next, so the vectors given to the first two passes are spent
 * afterwards.
 */
#include "model.hpp"

namespace solvair {

// Empty cells still get their separators, so later cells keep their column.
u32 join_cells(const Row& cells, std::u32string_view sep) {
    u32 out;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i) out.append(sep);
        out.append(cells[i]);
    }
    return out;
}

// Short rows are padded with empty cells, and long ones fold their surplus into the last cell so
// no text is dropped: at width 3, the cells a, b, c, d, e become a, b and the join of c, d, e. A
// row with cells needs a width of at least 1, because width - 1 is taken.
Row fit_row(Row row, size_t width) {
    if (row.size() < width) {
        row.resize(width);
    } else if (row.size() > width) {
        // The tail has to be moved out before the resize below destroys those cells.
        Row rest(std::make_move_iterator(row.begin() + static_cast<std::ptrdiff_t>(width - 1)),
                 std::make_move_iterator(row.end()));
        row.resize(width - 1);
        row.push_back(join_cells(rest));
    }
    return row;
}

std::vector<Structured> structured_of(std::vector<Record>& records) {
    std::vector<Structured> out;
    // Only a lower bound, since a table adds one piece for each of its rows.
    out.reserve(records.size());
    for (Record& r : records) {
        switch (r.kind) {
            case Record::Heading:
                out.push_back({Structured::Heading, std::move(r.text), r.level, std::nullopt});
                break;
            case Record::ListItem:
                out.push_back({Structured::ListItem, std::move(r.text), 2, std::nullopt});
                break;
            case Record::Text:
                out.push_back({Structured::Paragraph, std::move(r.text), 2, std::nullopt});
                break;
            case Record::Table:
                // The scan's cells are trimmed already, so they are their own
                // field text, and every row has cells: its joined text, which
                // the builder reads only for a row without cells, is not made.
                for (Row& row : r.table) out.push_back({Structured::TableRow, U"|", 2, std::move(row)});
                break;
        }
    }
    return out;
}

// At most one of the two pending groups holds anything at a time, because a list item flushes the
// table before it is added and a row flushes the list.
std::vector<Display> build_blocks(std::vector<Structured>& blocks, const Fit& fit) {
    std::vector<Display> out;
    std::vector<u32> pending_list;
    std::vector<Row> pending_table;

    auto flush_list = [&] {
        if (pending_list.empty()) return;
        Display d{Display::List, {}, 2, std::move(pending_list), {}, {}};
        out.push_back(std::move(d));
        pending_list.clear();
    };
    auto flush_table = [&] {
        if (pending_table.empty()) return;
        if (pending_table.size() == 1) {
            // A lone row is a line of text, its cells joined and not trimmed.
            out.push_back({Display::Text, join_cells(pending_table[0]), 2, {}, {}, {}});
        } else {
            Display d{Display::Table, {}, 2, {}, std::move(pending_table[0]), {}};
            // The first row has been moved into the header, so the width is read there. With rows
            // of 3, 2 and 5 cells, the last two are both fitted to 3.
            size_t width = d.header.size();
            for (size_t i = 1; i < pending_table.size(); ++i) d.rows.push_back(fit(std::move(pending_table[i]), width));
            out.push_back(std::move(d));
        }
        pending_table.clear();
    };

    for (Structured& b : blocks) {
        bool empty = b.text.empty();
        // Empty pieces leave no trace: they close neither a list nor a table.
        if (empty && b.type != Structured::TableRow) continue;
        switch (b.type) {
            case Structured::Heading:
                flush_list();
                flush_table();
                out.push_back({Display::Heading, std::move(b.text), b.level, {}, {}, {}});
                break;
            case Structured::Paragraph:
                flush_list();
                flush_table();
                out.push_back({Display::Text, std::move(b.text), 2, {}, {}, {}});
                break;
            case Structured::ListItem:
                flush_table();
                pending_list.push_back(std::move(b.text));
                break;
            case Structured::TableRow:
                // A row with cells extends the table, and one with only text closes it and stands
                // as a text block. With neither, the list is closed but the table stays open.
                flush_list();
                if (b.row) {
                    pending_table.push_back(std::move(*b.row));
                } else if (!empty) {
                    flush_table();
                    out.push_back({Display::Text, std::move(b.text), 2, {}, {}, {}});
                }
                break;
            // Gives no output and flushes nothing, so list items on either side of it still form
            // one list.
            case Structured::Other:
                break;
        }
    }
    // Groups are otherwise closed only by a following piece, so one that ends the input is written
    // here.
    flush_list();
    flush_table();
    return out;
}

namespace {

u32 table_line(const Row& cells) {
    u32 line = U"| ";
    line.append(join_cells(cells));
    line.append(U" |");
    return line;
}

}  // namespace

std::vector<u32> render(std::vector<Display> blocks) {
    std::vector<u32> lines;
    for (Display& b : blocks) {
        // Added before the block's own lines are known, so a block that yields none still leaves
        // this empty line.
        if (!lines.empty()) lines.emplace_back();
        switch (b.type) {
            case Display::Heading: {
                // The mark count is level + 2, held to 1 through 6: level 2 gives 4 marks and
                // level 4 or more gives 6. Low levels are caught before the cast, where a negative
                // sum would become a huge size.
                size_t marks = b.level >= 4 ? 6 : b.level <= -1 ? 1 : static_cast<size_t>(b.level + 2);
                u32 line(marks, U'#');
                line.push_back(U' ');
                line.append(b.text);
                // t looks into line, so a new string is built from it before line is replaced.
                if (view t = trim(line); t.size() != line.size()) line = u32(t);
                lines.push_back(std::move(line));
                break;
            }
            case Display::List:
                for (const u32& item : b.items) {
                    u32 line = U"- ";
                    line.append(item);
                    lines.push_back(std::move(line));
                }
                break;
            case Display::Table:
                if (b.header.empty()) break;
                lines.push_back(table_line(b.header));
                // Markdown needs as many delimiter cells as header cells, or the lines are not
                // read as a table.
                lines.push_back(table_line(Row(b.header.size(), U"---")));
                for (const Row& row : b.rows) lines.push_back(table_line(row));
                break;
            case Display::Text:
                // Its field text: a lone table row's text is not trimmed before.
                if (view t = trim(b.text); t.size() == b.text.size()) {
                    // With nothing to trim the text can be moved; otherwise only the trimmed part
                    // is copied below.
                    if (!t.empty()) lines.push_back(std::move(b.text));
                } else if (!t.empty()) {
                    lines.emplace_back(t);
                }
                break;
        }
    }
    return lines;
}

}  // namespace solvair
