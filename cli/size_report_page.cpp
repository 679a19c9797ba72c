// The size report as a page: one HTML file that needs nothing else. Without
// JavaScript it shows the totals, the parts, a heat map of the original file
// (every cell coloured by the bits per byte its bytes cost), the bits along
// the file, the match histograms, the chunks' tables and the comparison; a
// small script adds a hex view of the cell under the pointer. The figures
// are also carried as JSON for programs and tests.
#include <algorithm>
#include <cstdio>
#include <string>

#include "cli/size_report.hpp"

namespace vel {

namespace {

constexpr std::size_t kMaxCells = 8192;  // heat map cells; larger files group bytes per cell
// Columns and cell size reach the script as data attributes of the map, so a change here needs
// none there.
constexpr int kColumns = 64;
constexpr int kCell = 8;
// Shared by both charts along the file, so that their columns cover the same bytes.
constexpr std::size_t kChartColumns = 640;

// Quotes are replaced too, so the result can stand in an attribute as well as in text.
std::string escape_html(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default:
                // Control characters are shown by their code, a line feed as \x0A. The loop
                // variable is unsigned, so bytes from 0x80 up are not caught here and pass through
                // as part of the page's UTF-8.
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02X", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

std::string escape_json(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string hex(std::uint64_t v, int width = 6) {
    char buf[32];
    // The width is a minimum of digits after 0x: 255 gives 0x0000FF, and a larger number is not
    // cut.
    std::snprintf(buf, sizeof buf, "0x%0*llX", width, static_cast<unsigned long long>(v));
    return buf;
}

// Blue for bytes that cost almost nothing, through green and yellow to red
// for bytes that cost more than they hold.
std::string colour(double bits_per_byte) {
    // Negative is mean_cost's mark for a range that no block carries.
    if (bits_per_byte < 0) return "#c8c8c8";
    static const int stops[][3] = {{13, 71, 161}, {0, 137, 123}, {124, 179, 66}, {253, 216, 53}, {251, 140, 0}, {198, 40, 40}};
    // Each stop is two bits wide, and everything from 10 bits up is the last colour. At 5 bits x
    // is 2.5, halfway between the third and fourth stops, which gives #bcc53b. The script's col
    // function repeats these stops for the hex view, so the two tables must change together.
    double x = std::clamp(bits_per_byte / 2.0, 0.0, 5.0);
    // At x = 5 the index stays 4 and f becomes 1, so that stops[i + 1] is still inside the table.
    const int i = std::min(static_cast<int>(x), 4);
    const double f = x - i;
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<int>(stops[i][0] + f * (stops[i + 1][0] - stops[i][0])),
                  static_cast<int>(stops[i][1] + f * (stops[i + 1][1] - stops[i][1])),
                  static_cast<int>(stops[i][2] + f * (stops[i + 1][2] - stops[i][2])));
    return buf;
}

const char* const kPartColours[] = {"#6a1b9a", "#00838f", "#ef6c00", "#2e7d32", "#ad1457", "#4527a0", "#5d4037", "#0277bd"};

// The colours repeat after eight parts: the ninth looks like the first.
const char* part_colour(std::size_t i) { return kPartColours[i % (sizeof kPartColours / sizeof kPartColours[0])]; }

// Gives the first part that holds the offset, or parts.size() when none does, which callers must
// test before indexing. A part of length 0, such as the BSS entry, never matches.
std::size_t part_of(const SizeReport& r, std::uint64_t offset) {
    for (std::size_t i = 0; i < r.parts.size(); ++i)
        if (offset >= r.parts[i].offset && offset - r.parts[i].offset < r.parts[i].length) return i;
    return r.parts.size();
}

// Mean bits per byte of [from, to), -1 when none of its bytes is carried by a block.
double mean_cost(const std::vector<std::int32_t>& costs, std::size_t from, std::size_t to) {
    std::uint64_t bits = 0, n = 0;
    for (std::size_t i = from; i < to; ++i)
        if (costs[i] >= 0) {
            bits += static_cast<std::uint64_t>(costs[i]);
            ++n;
        }
    return n == 0 ? -1.0 : static_cast<double>(bits) / static_cast<double>(n);
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? "0.00%" : fixed(100.0 * static_cast<double>(part) / static_cast<double>(whole), 2) + "%";
}

void totals_table(std::string& h, const SizeReport& r) {
    // Each block has a header of 18 bytes in front of its stream, which the trace's stream lengths
    // do not include.
    const std::uint64_t block_headers = 18ull * r.block_count;
    const std::uint64_t streams = r.stream_bytes;
    // What is left once streams and block headers are taken off: 1000 packed bytes with two blocks
    // and 900 stream bytes leave 64. The test keeps the unsigned subtraction from wrapping; the
    // figure is then 0.
    const std::uint64_t around = r.packed_size > streams + block_headers ? r.packed_size - streams - block_headers : 0;
    // The three texts go into the page as they are, so a caller must escape whatever comes from
    // outside, as is done for the stub's name and the options.
    const auto row = [&h](const std::string& name, const std::string& value, const std::string& note = "") {
        h += "<tr><th>" + name + "</th><td class=n>" + value + "</td><td>" + note + "</td></tr>\n";
    };
    h += "<table class=totals>\n";
    row("original size", std::to_string(r.original_size) + " bytes");
    // A packed file larger than its original shows a saving of 0.00%, because min stops the
    // difference from going below zero.
    row("packed size", std::to_string(r.packed_size) + " bytes",
        "saving " + (r.original_size ? percent(r.original_size - std::min(r.original_size, r.packed_size), r.original_size)
                                     : std::string("0.00%")));
    // The stub gets its own row only if it fits in the bytes around the blocks, otherwise the
    // second row would wrap; without it these bytes are shown as one figure.
    if (r.stub_bytes != 0 && r.stub_bytes <= around) {
        row("stub", std::to_string(r.stub_bytes) + " bytes", escape_html(r.stub_name) + ", the code that unpacks and starts the program");
        row("program headers and kept bytes", std::to_string(around - r.stub_bytes) + " bytes",
            "the program's headers, relocations and parameters, and bytes kept as they are");
    } else {
        row("beside the blocks", std::to_string(around) + " bytes",
            r.type_name == "DATA" ? "nothing but the blocks" : "the program's headers and records, and bytes kept as they are");
    }
    row("block headers", std::to_string(block_headers) + " bytes", std::to_string(r.block_count) + " block(s) of 18 bytes");
    row("packed streams", std::to_string(streams) + " bytes", std::to_string(streams * 8) + " bits");
    if (r.method == 1) row("code tables (method 1)", fixed(static_cast<double>(r.table_bits) / 8.0, 1) + " bytes", "in " + std::to_string(r.chunks.size()) + " chunk(s)");
    row("literals", fixed(static_cast<double>(r.literal_bits) / 8.0, 1) + " bytes",
        std::to_string(r.literal_bytes) + " bytes sent as they are");
    row("matches", fixed(static_cast<double>(r.match_bits) / 8.0, 1) + " bytes",
        std::to_string(r.match_count) + " matches covering " + std::to_string(r.match_bytes) + " bytes");
    // For method 1 the table bits are part of the overhead and already have a row above, so they
    // are taken off here. The rows for tables, literals, matches and this one then add up without
    // counting any bit twice.
    row("other stream bits", fixed(static_cast<double>(r.overhead_bits - (r.method == 1 ? r.table_bits : 0)) / 8.0, 1) + " bytes",
        "opening flags, chunk ends, padding");
    row("method and options", escape_html(r.options));
    h += "</table>\n";
}

void parts_table(std::string& h, const SizeReport& r) {
    h += "<table class=parts><tr><th></th><th>part</th><th>offset</th><th>length</th><th>packed bits</th><th>bits/byte</th></tr>\n";
    for (std::size_t i = 0; i < r.parts.size(); ++i) {
        const ReportPart& p = r.parts[i];
        std::uint64_t bits = 0;
        // Only positive costs are added, as the -1 of an unpacked byte would turn into a huge
        // unsigned number. The parts must lie inside the file, since their offsets index costs
        // directly.
        for (std::uint32_t k = 0; k < p.length; ++k)
            if (r.costs[p.offset + k] > 0) bits += static_cast<std::uint64_t>(r.costs[p.offset + k]);
        // The mean is over the carried bytes alone, so for a part that is only partly in a block
        // it is higher than bits divided by length. The end is computed as size_t so that it does
        // not wrap at 32 bits.
        const double mean = mean_cost(r.costs, p.offset, std::size_t{p.offset} + p.length);
        h += std::string("<tr><td><span class=sw style=\"background:") + part_colour(i) + "\"></span></td><td>" +
             escape_html(p.name) + "</td><td class=n>" + hex(p.offset) + "</td><td class=n>" + std::to_string(p.length) +
             "</td><td class=n>" + (p.in_stream ? std::to_string(bits) : std::string("not packed")) + "</td><td class=n>" +
             (mean < 0 ? std::string("&ndash;") : fixed(mean, 2)) + "</td></tr>\n";
    }
    h += "</table>\n";
}

void heat_map(std::string& h, const SizeReport& r) {
    const std::size_t n = r.bytes.size();
    // Rounded up so that the map stays within kMaxCells: 20000 bytes take 3 per cell, which makes
    // 6667 cells in 105 rows. An empty file gets 1 per cell and no rows, but the svg element is
    // still written, and the script can find it.
    const std::size_t per_cell = std::max<std::size_t>(1, (n + kMaxCells - 1) / kMaxCells);
    const std::size_t cells = (n + per_cell - 1) / per_cell;
    const std::size_t rows = (cells + kColumns - 1) / kColumns;
    // Room to the left of the cells for the row's offset and the strip of part colours. The script
    // subtracts the same number from the pointer's position.
    const int left = 92;
    const int width = left + kColumns * kCell + 4;
    const std::size_t height = rows * kCell + 4;
    h += "<p>Each cell is " + std::to_string(per_cell) + " byte(s) of the original file, " +
         std::to_string(per_cell * kColumns) + " bytes a row; its colour is the mean bits per byte its bytes cost in the "
         "packed stream. Grey: bytes that no packed block carries. The strip on the left shows the part.</p>\n";
    h += "<div class=legend>";
    // The legend's steps of 2 fall exactly on the stops of colour; the last is marked with a plus
    // because higher costs look the same.
    for (int b = 0; b <= 10; b += 2) h += "<span class=sw style=\"background:" + colour(b) + "\"></span>" + std::to_string(b) + (b == 10 ? "+" : "") + " ";
    h += "bits/byte <span class=sw style=\"background:" + colour(-1) + "\"></span>not packed</div>\n";
    h += "<svg id=heat xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
         std::to_string(height) + "\" data-per-cell=\"" + std::to_string(per_cell) + "\" data-columns=\"" +
         std::to_string(kColumns) + "\" data-cell=\"" + std::to_string(kCell) + "\" data-left=\"" + std::to_string(left) +
         "\" font-family=\"monospace\" font-size=\"8\">\n";
    // Tooltips add a text and a part lookup per cell, so larger maps go without them; the hex view
    // still names the part.
    const bool titles = cells <= 4096;
    for (std::size_t row = 0; row < rows; ++row) {
        const std::size_t y = row * kCell;
        const std::size_t first = row * kColumns * per_cell;
        if (row % 4 == 0)
            h += "<text x=\"0\" y=\"" + std::to_string(y + kCell) + "\">" + hex(first) + "</text>";
        // The strip goes by the row's first byte: a part that begins in mid-row shows from the
        // next row on, and one that lies within a single row may not show at all.
        const std::size_t part = part_of(r, first);
        if (part < r.parts.size())
            h += std::string("<rect x=\"") + std::to_string(left - 8) + "\" y=\"" + std::to_string(y) +
                 "\" width=\"5\" height=\"" + std::to_string(kCell) + "\" fill=\"" + part_colour(part) + "\"/>";
        for (int col = 0; col < kColumns; ++col) {
            const std::size_t cell = row * kColumns + static_cast<std::size_t>(col);
            // The last row can be shorter than the others.
            if (cell >= cells) break;
            const std::size_t from = cell * per_cell;
            // The last cell can hold fewer bytes than the others, and mean_cost must not read past
            // the file's end.
            const std::size_t to = std::min(n, from + per_cell);
            const double mean = mean_cost(r.costs, from, to);
            h += "<rect x=\"" + std::to_string(left + col * kCell) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
                 std::to_string(kCell) + "\" height=\"" + std::to_string(kCell) + "\" fill=\"" + colour(mean) + "\">";
            if (titles) {
                const std::size_t p = part_of(r, from);
                h += "<title>" + hex(from) + (to - from > 1 ? "&ndash;" + hex(to - 1) : std::string()) + ": " +
                     (mean < 0 ? std::string("not packed") : fixed(mean, 2) + " bits/byte") +
                     (p < r.parts.size() ? " (" + escape_html(r.parts[p].name) + ")" : std::string()) + "</title>";
            }
            h += "</rect>";
        }
        h += "\n";
    }
    h += "</svg>\n<pre id=hexview class=hex>Point at a cell to see its bytes (needs JavaScript).</pre>\n";
}

// Bits per byte along the file: literal bytes' and match bytes' shares stacked.
void along_chart(std::string& h, const SizeReport& r) {
    const std::size_t n = r.bytes.size();
    if (n == 0) return;
    // Never more columns than bytes, so each column has at least one.
    const std::size_t columns = std::min(n, kChartColumns);
    const double height = 160;
    const double top = 12.0;  // bits/byte at the top of the chart
    std::vector<double> lit_y(columns), all_y(columns);
    for (std::size_t c = 0; c < columns; ++c) {
        // Integer division shares out the bytes without gaps: with 1000 bytes and 640 columns,
        // column 0 covers byte 0 and column 1 covers bytes 1 and 2.
        const std::size_t from = c * n / columns, to = std::max(from + 1, (c + 1) * n / columns);
        std::uint64_t lb = 0, mb = 0;
        for (std::size_t i = from; i < to; ++i) {
            // Skips bytes outside the blocks as well as those that cost nothing.
            if (r.costs[i] <= 0) continue;
            (r.kinds[i] == 2 ? mb : lb) += static_cast<std::uint64_t>(r.costs[i]);
        }
        // The divisor is the whole column, unpacked bytes included, unlike in mean_cost: a column
        // half outside the blocks shows half the height.
        const double len = static_cast<double>(to - from);
        lit_y[c] = std::min(static_cast<double>(lb) / len, top);
        all_y[c] = std::min(static_cast<double>(lb + mb) / len, top);
    }
    // Both outlines start on the baseline and return to it before closing, so the fill is the area
    // under the curve. SVG counts y downwards, hence height minus the value: 6 bits of 12 give y =
    // 80.
    std::string lit_path = "M0 " + fixed(height, 1);
    std::string all_path = "M0 " + fixed(height, 1);
    for (std::size_t c = 0; c < columns; ++c) {
        lit_path += " L" + std::to_string(c) + " " + fixed(height - lit_y[c] / top * height, 1);
        all_path += " L" + std::to_string(c) + " " + fixed(height - all_y[c] / top * height, 1);
    }
    lit_path += " L" + std::to_string(columns - 1) + " " + fixed(height, 1) + " Z";
    all_path += " L" + std::to_string(columns - 1) + " " + fixed(height, 1) + " Z";
    h += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(columns + 40) + "\" height=\"" +
         fixed(height + 20, 0) + "\" font-family=\"sans-serif\" font-size=\"9\"><g transform=\"translate(30,10)\">";
    // The sum of both shares is drawn first and the literals over it, so the lighter colour left
    // visible is the matches' share. In the other order the sum would cover the literals.
    h += "<path d=\"" + all_path + "\" fill=\"#ef9a9a\"><title>match bytes</title></path>";
    h += "<path d=\"" + lit_path + "\" fill=\"#1565c0\"><title>literal bytes</title></path>";
    // Grid lines at 0, 4, 8 and 12 bits, the last being the top where the curves are cut off.
    for (int b = 0; b <= 12; b += 4) {
        const std::string y = fixed(height - b / top * height, 1);
        h += "<line x1=\"0\" x2=\"" + std::to_string(columns) + "\" y1=\"" + y + "\" y2=\"" + y +
             "\" stroke=\"#0003\"/><text x=\"-26\" y=\"" + y + "\">" + std::to_string(b) + "</text>";
    }
    h += "</g></svg>\n<p class=legend><span class=sw style=\"background:#1565c0\"></span>literal bytes "
         "<span class=sw style=\"background:#ef9a9a\"></span>match bytes (bits per byte of the file, left to right)</p>\n";
}

// Draws one bar per count, scaled to the tallest. The labels must be as many as the counts, and
// they and the title go into the page unescaped.
void bars(std::string& h, const std::vector<std::uint64_t>& counts, const std::vector<std::string>& labels,
          const std::string& title, const char* fill) {
    // Starting from 1 keeps the scaling from dividing by zero when every count is 0.
    std::uint64_t top = 1;
    for (std::uint64_t c : counts) top = std::max(top, c);
    const int w = 26, height = 100;
    h += "<figure><figcaption>" + title + "</figcaption><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
         std::to_string(counts.size() * w + 10) + "\" height=\"" + std::to_string(height + 30) +
         "\" font-family=\"sans-serif\" font-size=\"8\">";
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // Counts of 5 and 20 become bars 25 and 100 high.
        const double bh = static_cast<double>(counts[i]) / static_cast<double>(top) * height;
        h += "<rect x=\"" + std::to_string(i * w + 2) + "\" y=\"" + fixed(height - bh, 1) + "\" width=\"" +
             std::to_string(w - 4) + "\" height=\"" + fixed(bh, 1) + "\" fill=\"" + fill + "\"><title>" + labels[i] +
             ": " + std::to_string(counts[i]) + "</title></rect><text x=\"" + std::to_string(i * w + 2) + "\" y=\"" +
             std::to_string(height + 12) + "\">" + labels[i] + "</text>";
    }
    h += "</svg></figure>\n";
}

void histograms(std::string& h, const SizeReport& r) {
    std::vector<std::uint64_t> lc, dc;
    std::vector<std::string> ll, dl;
    // Slots 0 and 1, lengths below 2, are not drawn. A label is the smallest length of its slot:
    // slot 3 reads 4+ and holds 4 to 7.
    for (std::size_t b = 2; b < r.length_histogram.size(); ++b) {
        lc.push_back(r.length_histogram[b]);
        ll.push_back(std::to_string(1u << (b - 1)) + "+");
    }
    // Distances start at slot 1, which is distance 1. From 1024 on the labels are in K, so slot 11
    // reads 1K and slot 16 reads 32K.
    for (std::size_t b = 1; b < r.distance_histogram.size(); ++b) {
        dc.push_back(r.distance_histogram[b]);
        const std::uint32_t lo = 1u << (b - 1);
        dl.push_back(lo >= 1024 ? std::to_string(lo / 1024) + "K" : std::to_string(lo));
    }
    h += "<div class=row>";
    bars(h, lc, ll, "Matches by length", "#6a1b9a");
    bars(h, dc, dl, "Matches by distance", "#00838f");
    h += "</div>\n";
}

void chunk_chart(std::string& h, const SizeReport& r) {
    if (r.chunks.empty()) return;
    std::vector<std::uint64_t> counts;
    std::vector<std::string> labels;
    // One bar for each of the first 40 chunks; the title says so when there are more.
    for (std::size_t i = 0; i < r.chunks.size() && i < 40; ++i) {
        // Code tables are counted for method 1 only, so the other method shows the chunk's whole
        // overhead.
        counts.push_back(r.method == 1 ? r.chunks[i].table_bits : r.chunks[i].overhead_bits);
        labels.push_back(std::to_string(i + 1));
    }
    bars(h, counts, labels,
         r.method == 1 ? "Code table bits per chunk" + std::string(r.chunks.size() > 40 ? " (first 40)" : "")
                       : "Chunk overhead bits" + std::string(r.chunks.size() > 40 ? " (first 40)" : ""),
         "#ef6c00");
}

void comparison(std::string& h, const SizeReport& r) {
    // Variants exist only when the report was built with compare; otherwise the section is left
    // out, heading and all.
    if (r.variants.empty()) return;
    h += "<h2>Side by side</h2>\n<table class=parts><tr><th>packed with</th><th>packed streams</th><th>bits/byte</th></tr>\n";
    // The mean over the whole file leaves out bytes that no block carries, so this file and its
    // variants are measured on packed bytes alone.
    const auto mean_all = [&r](const std::vector<std::int32_t>& c) { return mean_cost(c, 0, r.bytes.size()); };
    h += "<tr><td>this file (method " + std::to_string(r.method) + ")</td><td class=n>" + std::to_string(r.stream_bytes) +
         "</td><td class=n>" + fixed(mean_all(r.costs), 3) + "</td></tr>\n";
    for (const ReportVariant& v : r.variants)
        h += "<tr><td>" + escape_html(v.label) + "</td><td class=n>" + std::to_string(v.stream_bytes) +
             "</td><td class=n>" + fixed(mean_all(v.costs), 3) + "</td></tr>\n";
    h += "</table>\n";
    const std::size_t n = r.bytes.size();
    const std::size_t columns = std::min(n, kChartColumns);
    const double height = 120, top = 12;
    // One colour for each of the four variants that build_size_report makes; a fifth would take
    // the first colour again, in the curves and in the legend below.
    const char* strokes[] = {"#c62828", "#1565c0", "#2e7d32", "#6a1b9a"};
    h += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(columns + 40) + "\" height=\"" +
         fixed(height + 10, 0) + "\"><g transform=\"translate(30,10)\">";
    for (std::size_t k = 0; k < r.variants.size(); ++k) {
        std::string path;
        for (std::size_t c = 0; c < columns; ++c) {
            const std::size_t from = c * n / columns, to = std::max(from + 1, (c + 1) * n / columns);
            // A column without packed bytes has a mean of -1, which is drawn on the baseline, and
            // anything above 12 bits is held at the top edge.
            const double m = std::clamp(mean_cost(r.variants[k].costs, from, to), 0.0, top);
            path += (c == 0 ? "M" : " L") + std::to_string(c) + " " + fixed(height - m / top * height, 1);
        }
        h += std::string("<path d=\"") + path + "\" fill=\"none\" stroke=\"" + strokes[k % 4] + "\"><title>" +
             escape_html(r.variants[k].label) + "</title></path>";
    }
    h += "</g></svg>\n<p class=legend>";
    for (std::size_t k = 0; k < r.variants.size(); ++k)
        h += std::string("<span class=sw style=\"background:") + strokes[k % 4] + "\"></span>" +
             escape_html(r.variants[k].label) + " ";
    h += "(bits per byte along the file)</p>\n";
}

// Writes one number per byte of the original file, so this is a large share of the page, and each
// variant adds another such list.
void json_costs(std::string& h, const std::vector<std::int32_t>& costs) {
    h += "[";
    for (std::size_t i = 0; i < costs.size(); ++i) {
        if (i) h += ",";
        h += std::to_string(costs[i]);
    }
    h += "]";
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    static const char* const k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Three bytes make four characters of six bits each. Testing i + 2 rather than subtracting
    // from the size keeps files of fewer than two bytes from wrapping the unsigned number.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += k[v & 63];
    }
    // One or two bytes are left: they are filled up with zero bits, and = stands for each missing
    // byte. A single 0x4D becomes TQ==.
    if (i < bytes.size()) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Every text goes through escape_json, while the base64 letters need no escaping. The script reads
// the names bytes, costs and parts, with each part's name, offset and length, so renaming one of
// these means changing both.
void json_block(std::string& h, const SizeReport& r) {
    h += "<script type=\"application/json\" id=\"vel-report-data\">{";
    h += "\"file\":" + escape_json(r.file_name) + ",\"type\":" + escape_json(r.type_name) + ",\"method\":" +
         std::to_string(r.method) + ",\"original_size\":" + std::to_string(r.original_size) +
         ",\"packed_size\":" + std::to_string(r.packed_size) + ",\"stream_bytes\":" + std::to_string(r.stream_bytes) +
         ",\"stream_lengths\":[";
    for (std::size_t i = 0; i < r.stream_lengths.size(); ++i) h += (i ? "," : "") + std::to_string(r.stream_lengths[i]);
    h += "],\"table_bits\":" + std::to_string(r.table_bits) + ",\"parts\":[";
    for (std::size_t i = 0; i < r.parts.size(); ++i)
        h += std::string(i ? "," : "") + "{\"name\":" + escape_json(r.parts[i].name) + ",\"offset\":" +
             std::to_string(r.parts[i].offset) + ",\"length\":" + std::to_string(r.parts[i].length) + ",\"packed\":" +
             (r.parts[i].in_stream ? "true" : "false") + "}";
    h += "],\"variants\":[";
    for (std::size_t i = 0; i < r.variants.size(); ++i) {
        h += std::string(i ? "," : "") + "{\"label\":" + escape_json(r.variants[i].label) +
             ",\"stream_bytes\":" + std::to_string(r.variants[i].stream_bytes) + ",\"costs\":";
        json_costs(h, r.variants[i].costs);
        h += "}";
    }
    h += "],\"costs\":";
    json_costs(h, r.costs);
    h += ",\"bytes\":\"" + base64(r.bytes) + "\"}</script>\n";
}

// The rules for n, sw, legend, row and hex belong to classes that the functions above write into
// their markup; a name changed in one place must be changed in the other.
constexpr const char* kStyle = R"(<style>
body{font:14px/1.4 sans-serif;margin:1.5em;color:#222;max-width:1100px}
h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.6em}
table{border-collapse:collapse;margin:.5em 0}th,td{padding:2px 10px;text-align:left;border-bottom:1px solid #ddd}
td.n{text-align:right;font-family:monospace;white-space:nowrap}
.sw{display:inline-block;width:10px;height:10px;margin:0 3px 0 8px;vertical-align:middle}
.legend{font-size:12px}.row{display:flex;gap:2em;flex-wrap:wrap}figure{margin:0}figcaption{font-size:12px}
.hex{font:12px monospace;background:#f6f6f6;padding:6px;min-height:3em;white-space:pre}
</style>
)";

// The hex view: the bytes of the cell under the pointer, each on the colour
// of its cost. Only an enhancement: everything else works without it.
constexpr const char* kScript = R"(<script>
(function(){
var d=JSON.parse(document.getElementById('vel-report-data').textContent);
var raw=atob(d.bytes),svg=document.getElementById('heat'),out=document.getElementById('hexview');
var per=+svg.dataset.perCell,cols=+svg.dataset.columns,cell=+svg.dataset.cell,left=+svg.dataset.left;
function col(b){if(b<0)return '#c8c8c8';var s=[[13,71,161],[0,137,123],[124,179,66],[253,216,53],[251,140,0],[198,40,40]];
var x=Math.min(Math.max(b/2,0),5),i=Math.min(Math.floor(x),4),f=x-i,c=[0,1,2].map(function(k){return Math.round(s[i][k]+f*(s[i+1][k]-s[i][k]));});
return 'rgb('+c.join(',')+')';}
function part(o){for(var i=0;i<d.parts.length;i++){var p=d.parts[i];if(o>=p.offset&&o<p.offset+p.length)return p.name;}return '';}
svg.addEventListener('mousemove',function(e){var r=svg.getBoundingClientRect(),x=e.clientX-r.left-left,y=e.clientY-r.top;
if(x<0)return;var c=Math.floor(y/cell)*cols+Math.floor(x/cell),from=c*per;if(from>=raw.length)return;
var to=Math.min(raw.length,from+Math.max(per,16));while(out.firstChild)out.removeChild(out.firstChild);
out.appendChild(document.createTextNode(from.toString(16).padStart(6,'0')+'  '+part(from)+'\n'));
for(var i=from;i<to&&i<from+256;i++){var s=document.createElement('span');s.textContent=raw.charCodeAt(i).toString(16).padStart(2,'0')+' ';
s.style.background=col(d.costs[i]);s.style.color=d.costs[i]>=0&&d.costs[i]<3?'#fff':'#000';s.title=(d.costs[i]<0?'not packed':d.costs[i]+' bits');out.appendChild(s);
if((i-from)%32==31)out.appendChild(document.createTextNode('\n'));}});
out.textContent='Point at a cell to see its bytes.';document.body.setAttribute('data-report-ready',String(d.costs.length));
})();
</script>
)";

}  // namespace

std::string size_report_page(const SizeReport& r) {
    std::string h;
    // Only a first guess that spares repeated growth; the string still grows when the lists of
    // costs need more.
    h.reserve(r.bytes.size() * 4 + 65536);
    h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    // The policy lets the page use its own inline style and script but load nothing else, so a
    // stylesheet or script from another file would be refused by the browser.
    h += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
         "script-src 'unsafe-inline'; img-src data:\">\n";
    h += "<title>Size report: " + escape_html(r.file_name) + "</title>\n";
    h += kStyle;
    h += "</head><body>\n<h1>Size report: " + escape_html(r.file_name) + " (" + escape_html(r.type_name) + ")</h1>\n";
    h += "<h2>Totals</h2>\n";
    totals_table(h, r);
    h += "<h2>Parts</h2>\n";
    parts_table(h, r);
    h += "<h2>Heat map</h2>\n";
    heat_map(h, r);
    h += "<h2>Bits along the file</h2>\n";
    along_chart(h, r);
    h += "<h2>Matches and chunks</h2>\n";
    histograms(h, r);
    chunk_chart(h, r);
    comparison(h, r);
    // The data and the heat map must both stand before the script, which runs as soon as it is
    // parsed and looks up vel-report-data, heat and hexview by their ids.
    json_block(h, r);
    h += kScript;
    h += "</body></html>\n";
    return h;
}

}  // namespace vel
