/*
 * Maps a file type to its pack, unpack and check functions in one switch; type_supported asks that
 * same switch, so a new type needs only a case here.
 */
#include "targets/type_handlers.hpp"

#include "io/command_and_type.hpp"
#include "targets/pc_com.hpp"
#include "targets/lynx.hpp"
#include "targets/pc_exe.hpp"
#include "targets/raw_68000.hpp"
#include "targets/atari_st.hpp"
#include "targets/amiga_hunks.hpp"

namespace vel {

TypeHandlers type_handlers(std::uint16_t file_type, bool is_exe) {
    switch (file_type) {
        // The executable types join here as their packers are built.
        case TYPE_PC:
            if (is_exe) return {pack_exe, unpack_exe, check_exe};
            return {pack_com, unpack_com, check_com};
        case TYPE_LYNX: return {pack_lynx, unpack_lynx, check_lynx};
        case TYPE_68000: return {pack_68000, unpack_68000, check_68000};
        case TYPE_ST: return {pack_st, unpack_st, check_st};
        case TYPE_AMIGA: return {pack_amiga, unpack_amiga, check_amiga};
        // Data files and unknown types get three null pointers, so a caller must test a pointer
        // before calling through it.
        default: return {};
    }
}

bool type_supported(std::uint16_t file_type) {
    if (file_type == TYPE_DATA) return true;
    // Only PC looks at is_exe; asking both ways makes it count only when EXE and COM are each
    // complete.
    TypeHandlers exe = type_handlers(file_type, true);
    TypeHandlers other = type_handlers(file_type, false);
    return exe.pack && exe.unpack && exe.check && other.pack && other.unpack && other.check;
}

}  // namespace vel
