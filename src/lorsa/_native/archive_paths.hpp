// The one guard of archive entries, for weights archives and product packages alike: where an
// entry lands is worked out the way the operating system will resolve it when the files are
// written, one path component at a time, through links already on disk and through the links
// that earlier entries of the same archive create (an overlay); an entry that lands outside
// its folder is refused by the caller. And the one rule for an entry's name.
#pragma once

#include <archive_entry.h>

#include <map>
#include <string>
#include <vector>

namespace lorsa::archive_paths {

// Links an archive will create, by the path where each will stand -> its link text.
using Overlay = std::map<std::string, std::string>;
// Resolved folders below one root, by their text: archives repeat the same folders for
// thousands of members.
using DirCache = std::map<std::string, std::string>;

// The components of a path text between its "/" (empty ones kept).
std::vector<std::string> split(const std::string& path);
// The folder of an absolute path ("/" for a top-level one).
std::string parent_of(const std::string& abs);
// b below a, unless b is absolute.
std::string join(const std::string& a, const std::string& b);

// `path` resolved as os.path.realpath(strict=False) resolves it, with the links of `overlay`
// as if they stood on disk; a relative path is taken from the working folder.
std::string resolve(const std::string& path, const Overlay* overlay);
// resolve(join(base, rel)) for a `base` that is already resolved (the last component of rel
// followed too, when it is a link).
std::string resolve_below(const std::string& base, const std::string& rel, const Overlay* overlay, DirCache* cache);
// Whether the resolved `target` is `root` or below it.
bool inside(const std::string& root, const std::string& target);
// Where an entry named `rel` lands under the resolved folder `root`: its folder resolved,
// its own last component kept (a link entry stands where it is named, it is not followed).
std::string landing(const std::string& root, const std::string& rel, const Overlay* overlay, DirCache* cache);

// An entry's name. A zip archive says which names are UTF-8 (and libarchive converts the
// others from their code page): its UTF-8 form first. A tar archive holds bytes, written to
// disk as they are: its raw form first. The other form only when the first is missing.
inline std::string entry_name(archive_entry* e, bool zip) {
    const char* n = zip ? archive_entry_pathname_utf8(e) : archive_entry_pathname(e);
    if (n == nullptr) {
        n = zip ? archive_entry_pathname(e) : archive_entry_pathname_utf8(e);
    }
    return n != nullptr ? std::string(n) : std::string();
}

}  // namespace lorsa::archive_paths
