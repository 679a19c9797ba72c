/*
 * Gives each status a fixed text name and reports the library's version; the names are string
 * literals, so a caller never frees them.
 */
#include "vel/vel.hpp"

namespace vel::lib {

const char* status_name(Status status) {
    switch (status) {
        case Status::ok: return "ok";
        case Status::overlay: return "overlay";
        case Status::storing: return "storing";
        case Status::cant_pack: return "cant_pack";
        case Status::already_packed: return "already_packed";
        case Status::packed_crc_error: return "packed_crc_error";
        case Status::unpacked_crc_error: return "unpacked_crc_error";
        case Status::not_packed: return "not_packed";
        case Status::overlay_hunk: return "overlay_hunk";
        case Status::unexpected_hunk: return "unexpected_hunk";
        case Status::key_required: return "key_required";
        case Status::wrong_key: return "wrong_key";
        case Status::bad_options: return "bad_options";
        case Status::failed: return "failed";
    }
    // Other calls cast plain integers to Status, so a value outside the list can arrive here and
    // still gets a printable name.
    return "unknown";
}

const char* version() { return VEL_LIBRARY_VERSION; }

}  // namespace vel::lib
