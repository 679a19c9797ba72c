// The size report of option z: where the bytes of one packed file go. The
// model is built from the packer's own trace (the bits of every item as it
// was written) and the original file; the page is one self-contained HTML
// file beside the packed one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec_params.hpp"
#include "codec/pack_trace.hpp"

namespace vel {

// A named range of the original file: a header, relocations, an image, a hunk.
struct ReportPart {
    std::string name;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    bool in_stream = false;  // the range is packed in a block (else the program's headers carry it)
};

// The same regions packed another way, for the comparison.
struct ReportVariant {
    std::string label;                    // "method 1", "best packing, method 2", ...
    std::uint64_t stream_bytes = 0;       // all blocks, headers not included
    std::vector<std::int32_t> costs;      // bits per byte of the original file, -1 outside the blocks
};

struct ReportChunk {
    std::uint32_t offset = 0;  // in the original file
    std::uint32_t length = 0;
    std::uint32_t table_bits = 0;
    std::uint32_t overhead_bits = 0;
};

struct SizeReport {
    std::string file_name;      // as shown on the file's line
    std::string type_name;      // "DATA", "PC", ...
    std::string options;        // method and options used, as typed
    int method = 1;
    std::uint32_t original_size = 0;
    std::uint32_t packed_size = 0;
    std::uint32_t block_count = 0;
    std::string stub_name;            // the stub in front of a packed program; empty for data and Lynx files
    std::uint32_t stub_bytes = 0;
    std::uint64_t stream_bytes = 0;   // all packed streams
    std::uint64_t table_bits = 0;     // method 1's code tables, all chunks
    std::uint64_t overhead_bits = 0;  // tables, chunk ends, opening flags, padding
    std::uint64_t literal_bits = 0;
    std::uint64_t match_bits = 0;
    std::uint64_t literal_bytes = 0;
    std::uint64_t match_bytes = 0;
    std::uint64_t match_count = 0;
    std::vector<std::uint32_t> stream_lengths;  // each block's stream, in file order
    std::vector<ReportPart> parts;
    std::vector<ReportChunk> chunks;
    // Per byte of the original file: its bits in the packed stream (an item's
    // bits and its chunk's overhead spread over the bytes they cover, whole
    // bits, so that the sum is the streams' length in bits exactly), or -1 for
    // a byte that no block carries.
    std::vector<std::int32_t> costs;
    std::vector<std::uint8_t> kinds;  // 0 outside, 1 literal, 2 match
    std::vector<std::uint64_t> length_histogram;    // matches by bit length of their length: 2, 3-4, 5-8, ...
    std::vector<std::uint64_t> distance_histogram;  // matches by bit length of their distance: 1, 2-3, 4-7, ...
    std::vector<ReportVariant> variants;
    std::vector<std::uint8_t> bytes;  // the original file
};

// Builds the report of a file from its bytes, the trace its packing left and
// the packed file's size. compare packs every block's region again with each
// method, with and without best packing (in memory), for the side-by-side view.
SizeReport build_size_report(const std::string& file_name, int file_type, const std::vector<std::uint8_t>& bytes,
                             const PackTrace& trace, std::uint32_t packed_size, const PackParams& params,
                             const std::string& options, bool compare);

// The page: inline CSS, inline SVG, a data block for programs
// (<script type="application/json" id="vel-report-data">) and a small script
// that adds a hex view; nothing is loaded from outside the file.
std::string size_report_page(const SizeReport& report);

// NAME.html beside the packed file: the packed file's host path with ".html" added.
std::string size_report_path(const std::string& packed_host_path);

}  // namespace vel

namespace vel {

// The pack driver's side of option z for one file: the source's bytes taken
// before packing, and the trace that the packer fills while the job is the
// run's pack_trace.
struct SizeReportJob {
    std::vector<std::uint8_t> original;
    PackTrace trace;
    // The stub the type's packer put in front, as its result names it; empty
    // for none.
    std::string stub_name;
    std::uint32_t stub_bytes = 0;
};

// Writes the page of a packed file beside it (never through a symbolic link);
// false when it cannot be written.
bool write_size_report(const SizeReportJob& job, const std::string& shown_name, const std::string& packed_host_path,
                       std::uint32_t packed_size);

}  // namespace vel
