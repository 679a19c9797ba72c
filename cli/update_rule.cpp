#include "cli/update_rule.hpp"

#include "cli/run_settings.hpp"
#include "codec/packed_format.hpp"
#include "io/output_paths.hpp"
#include "io/path_parts.hpp"
#include "io/stream_helpers.hpp"
#include "cli/run_slots.hpp"

namespace vel {

int update_test() {
    if (settings.target_dir.empty() || settings.file_type != TYPE_DATA || !settings.update) return 0;
    std::string copy_path = directory_part(slots.dest_path) + name_part(slots.source_path);
    StreamPtr copy = try_open_stream(run_names(), copy_path, "rb");
    if (!copy) return 0;
    // The copy is closed on every way out when the pointer goes.
    if (copy->size() <= kPackedHeaderSize) return 0;
    if (!has_magic(read_long_be(*copy))) return 0;
    if (read_long_be(*copy) != totals.unpacked_len) return 0;
    Stamp copy_stamp, source_stamp;
    file_stamp(run_names(), copy_path, copy_stamp);
    // The source's stamp is the one its open found.
    if (have_source_facts(slots))
        source_stamp = slots.source_facts.stamp;
    else
        file_stamp(run_names(), slots.source_path, source_stamp);
    if (stamp_compare(copy_stamp, source_stamp) < 0) return 0;
    totals.packed_len = read_long_be(*copy) + kPackedHeaderSize;
    return 1;
}

}  // namespace vel
