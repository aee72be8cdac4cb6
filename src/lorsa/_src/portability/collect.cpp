// Product packages: which files of a product folder go into a package, in export order.
#include "lorsa/_src/portability/impl.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace lorsa::portability {

namespace fs = std::filesystem;

namespace {

// Every regular file below `dir` (links to files count as what they point to; linked
// folders are not entered), sorted component by component by character codes. A folder
// that cannot be listed or an entry that cannot be looked at stops the walk: errno and
// the path in `err`/`err_path`. An entry gone since the listing, or a link that leads
// nowhere, is no file and no error.
void walk(const std::string& dir, const std::string& rel, std::vector<Picked>& out, int& err, std::string& err_path) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) {
        err = ec.error_code::value();
        err_path = dir;
        return;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        const std::string full = dir + "/" + n;
        const std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat lst {};
        if (::lstat(full.c_str(), &lst) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            err = errno;
            err_path = full;
            return;
        }
        if (S_ISDIR(lst.st_mode)) {
            walk(full, r, out, err, err_path);
            if (err != 0) {
                return;
            }
            continue;
        }
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0) {
            if (errno == ENOENT || (S_ISLNK(lst.st_mode) && errno == ELOOP)) {
                continue;
            }
            err = errno;
            err_path = full;
            return;
        }
        if (S_ISREG(st.st_mode)) {
            out.push_back({r, full});
        }
    }
}

bool skipped(const std::string& rel, const Ref& skip_dirs) {
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) {
            end = rel.size();
        }
        Ref part = fs_text(rel.substr(start, end - start));
        if (truth(pycall_method(skip_dirs, "__contains__", part))) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

std::vector<Picked> collect(const Ref& product_dir, bool with_images) {
    const std::string root = fs_bytes(product_dir);
    std::vector<Picked> all;
    int err = 0;
    std::string err_path;
    {
        GilRelease nogil;
        walk(root, "", all, err, err_path);
    }
    if (err != 0) {
        raise_os_error(err, err_path);
    }
    if (with_images) {
        return all;
    }
    Ref skip_dirs = attr_of(self(), "_SKIP_DIRS");
    std::vector<Picked> kept;
    for (auto& p : all) {
        if (!skipped(p.rel, skip_dirs)) {
            kept.push_back(std::move(p));
        }
    }
    return kept;
}

List collect_py(Ref product_dir, Ref with_images) {
    Ref base = pathlib_path(product_dir);
    List out = new_list();
    for (const Picked& p : collect(base, truth(with_images))) {
        out.append(pycall_method(base, "joinpath", fs_text(p.rel)));
    }
    return out;
}

}  // namespace lorsa::portability
