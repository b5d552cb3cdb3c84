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

using Row = std::vector<u32>;

// A record of the Markdown text scan.
struct Record {
    enum Kind { Text, Heading, ListItem, Table } kind;
    u32 text;
    int level = 0;
    std::vector<Row> table;  // header first, then the body rows
};

// A structured block as the builder reads it: the text is its field text,
// the level already read by the heading rule, the row already read for a
// table row (none when it holds no row).
struct Structured {
    enum Type { Heading, Paragraph, ListItem, TableRow, Other } type;
    u32 text;
    long long level = 2;
    std::optional<Row> row;
};

// A display block. `level` is the heading level; `text` of a heading is
// shown as it is, that of any other shape is its field text.
struct Display {
    enum Type { Heading, Text, List, Table } type;
    u32 text;
    long long level = 2;
    std::vector<u32> items;
    Row header;
    std::vector<Row> rows;
};

// Fits a row to a width of at least 1: padded with empty cells, or the
// cells from the last place on joined with " | ".
Row fit_row(Row row, size_t width);
u32 join_cells(const Row& cells, std::u32string_view sep = U" | ");

// The structured blocks of the text scan's records.
std::vector<Structured> structured_of(std::vector<Record>& records);

using Fit = std::function<Row(Row, size_t)>;
std::vector<Display> build_blocks(std::vector<Structured>& blocks, const Fit& fit);

std::vector<u32> render(std::vector<Display> blocks);

}  // namespace solvair
