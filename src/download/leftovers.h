// The temporary files that killed or failed runs left behind: removed when a run of the same batch
// starts, so that they do not pile up in the batch folder.
//
// Threads: walks and removes on the file system (it may block on a slow disk): run it on the
// blocking pool. Failures: none reported; an entry that cannot be read or removed stays.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace arv::download {

// Removes the files below `folder` whose names are temporary names of a transfer. `recursive`
// walks the subfolders too (links are never followed). Folders of other runs that are in progress
// (`busy`) are left alone, and nothing is removed when `folder` lies inside one of them: their
// temporary files are in use. Answers the number of files removed.
std::size_t remove_leftover_partials(const std::filesystem::path& folder, bool recursive,
                                     const std::vector<std::filesystem::path>& busy);

}  // namespace arv::download
