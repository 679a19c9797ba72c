// The archive commands: a (add), c (create), d (delete), e (extract), l (list
// and verify) and x (extract with full paths). The run control calls them
// with the run settings filled in from the command line and the run's file
// set made. Each owns the archive it opens (archive/archive_format.hpp) and
// enters the files it could not do into the run's outcome.
//
// Add, create and delete build the changed archive beside the old one and
// put it in its place only when it is complete (archive/archive_rewrite.hpp); the
// bytes are those that changing the archive in place would give. Each of
// them reads the old archive once, however many members it replaces or
// deletes.
#pragma once

namespace vel {

// a and c (the command setting tells them apart).
void add_create_command();
// d.
void delete_command();
// e, x and l (the command setting tells them apart).
void extract_list_command();

// One driver per command letter, for the dispatch table.
void add_command();
void create_command();
void extract_command();
void list_command();
void extract_paths_command();

}  // namespace vel
