// Provisioning: the module download with its disk check, import from a folder, ensure and purge.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lorsa/_src/weights/impl.hpp"
#include "lorsa/_src/weights/stream.hpp"

namespace lorsa::weights {

namespace {

std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Every name a module's selection turns into a path, checked before anything is touched.
void check_selection(const std::string& module, py::handle model_set, py::handle files) {
    check_component("module name", module);
    check_component("model set", set_name(model_set));
    for (py::handle item : pycall_method(files, "items")) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        check_component("file name", py_str(kv[0]));
        py::object spec = kv[1];
        py::object parts = pycall_method(spec, "get", "parts");
        if (truthy(parts)) {
            for (py::handle part : parts) {
                py::object name = pycall_method(py::reinterpret_borrow<py::object>(part), "get", "name");
                if (!name.is_none()) {
                    check_component("part name", py_str(name));
                }
            }
        }
        py::object archive = pycall_method(spec, "get", "archive");
        if (truthy(archive)) {
            py::object to = pycall_method(archive, "get", "extract_to");
            if (!to.is_none()) {
                check_component("extract_to folder", py_str(to));
            }
        }
    }
}

// Every name the module's files put into its cache folder (files, parts, partial downloads,
// unpack folders and their stamps, the licence notice) belongs to one thing only: a manifest
// in which two of them share a name would have one overwrite or delete the other after it was
// verified. Such a manifest is refused before anything is fetched. Parts of different files
// may share a name (the same part, fetched once).
void check_layout(const std::string& module, py::handle all_files) {
    std::map<std::string, std::string> owner;  // name -> what stands there
    auto claim = [&](const std::string& name, const std::string& what, bool part = false) {
        auto [it, fresh] = owner.emplace(name, what);
        if (fresh || (part && it->second.rfind("a part of ", 0) == 0)) {
            return;
        }
        manifest_error("module " + quoted(module), "gives the name " + quoted(name) + " in its cache folder to " +
                                                       it->second + " and to " + what +
                                                       " (one would overwrite or delete the other)");
    };
    py::object PathType = attr_of(self_module("pathlib"), "PurePosixPath");
    std::vector<std::pair<std::string, py::object>> items;
    for (py::handle item : pycall_method(all_files, "items")) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        items.emplace_back(py_str(kv[0]), py::reinterpret_borrow<py::object>(kv[1]));
    }
    claim("LICENSES.txt", "the licence notice");
    for (const auto& [name, spec] : items) {
        claim(name, "the file " + quoted(name));
    }
    for (const auto& [name, spec] : items) {
        claim(name + ".resume", "the partial download of " + quoted(name));
        py::object parts = pycall_method(spec, "get", "parts");
        if (truthy(parts)) {
            for (py::handle part : parts) {
                py::object pname = pycall_method(py::reinterpret_borrow<py::object>(part), "get", "name");
                if (!pname.is_none()) {
                    claim(py_str(pname), "a part of " + quoted(name), true);
                }
            }
        }
        py::object archive = pycall_method(spec, "get", "archive");
        if (truthy(archive)) {
            py::object to = pycall_method(archive, "get", "extract_to");
            std::string folder = to.is_none() ? std::string() : py_str(to);
            if (to.is_none() && !py_str(attr_of(pycall(PathType, name), "suffix")).empty()) {
                folder = py_str(attr_of(pycall(PathType, name), "stem"));
            }
            if (!folder.empty()) {
                claim(folder, "the folder " + quoted(name) + " is unpacked into");
                claim(folder + ".extracted", "the unpacking stamp of " + quoted(name));
            }
        }
    }
}

// A file without a digest can be used when it is hand-placed, never fetched or imported.
void require_digest(const std::string& module, py::handle name, py::handle spec) {
    py::object sha = pycall_method(py::reinterpret_borrow<py::object>(spec), "get", "sha256");
    if (!truthy(sha)) {
        weights_error("'" + module + "' file " + py_str(name) +
                      " has no sha256 digest in the weights manifest, so it cannot be fetched or imported "
                      "with verification\n        place it by hand at " +
                      py_str(pycall_method(call("search_paths", module, name), "__getitem__", 0)));
    }
}

py::dict archive_spec(py::handle spec) {
    py::dict out(item_of(py::reinterpret_borrow<py::object>(spec), "archive"));
    set_item(out, "sha256", item_of(py::reinterpret_borrow<py::object>(spec), "sha256"));
    return out;
}

// WeightsError unless the volume of the module's cache folder (or of its nearest existing
// ancestor) has twice `need` bytes free; a volume that cannot be asked is not checked.
void require_space(py::handle module, long double need, py::handle model_set) {
    py::object probe = call("cache_dir", module, model_set);
    while (!cast_to<bool>(pycall_method(probe, "exists")) && !py_equal(probe, attr_of(probe, "parent"))) {
        probe = attr_of(probe, "parent");
    }
    struct statvfs st {};
    const std::string p = fs_bytes(probe);
    int rc;
    {
        GilRelease nogil;
        rc = ::statvfs(p.c_str(), &st);
    }
    if (rc != 0) {
        return;  // the check is skipped when the volume cannot be asked
    }
    const long double free_bytes = static_cast<long double>(st.f_bavail) * static_cast<long double>(st.f_frsize);
    if (free_bytes < 2.0L * need) {
        const double gib = 1073741824.0;
        weights_error("not enough disk space for '" + py_str(module) + "': need about " +
                      one_decimal(static_cast<double>(2.0L * need) / gib) + "GB free, " +
                      one_decimal(static_cast<double>(free_bytes) / gib) + "GB available at " + py_str(probe) +
                      "\n        (twice the download size - the temporary file and the final one exist together "
                      "while it is being verified)");
    }
}

void check_disk(py::object module, py::object needs, py::object model_set) {
    py::object need = call("module_size", module, needs, model_set);
    if (!truthy(need)) {
        return;
    }
    require_space(module, static_cast<long double>(py_float(need)), model_set);
}

// Temporary files left in the module's cache folder by writers that were killed go before
// the module is provisioned again; the manifest's own names (a part may end in ".part")
// are never taken for one.
void clear_leftovers(py::handle module, py::handle model_set, py::handle cache) {
    std::set<std::string> keep;
    for (py::handle item : pycall_method(call("module_files", module, model_set), "items")) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        keep.insert(fs_bytes(kv[0]));
        py::object parts = pycall_method(py::reinterpret_borrow<py::object>(kv[1]), "get", "parts");
        if (truthy(parts)) {
            for (py::handle part : parts) {
                py::object name = pycall_method(py::reinterpret_borrow<py::object>(part), "get", "name");
                if (!name.is_none()) {
                    keep.insert(fs_bytes(name));
                }
            }
        }
    }
    const std::string folder = fs_bytes(cache);
    GilRelease nogil;
    remove_stale_temporaries(folder, keep);
}

// The opener of a file whose size the manifest does not give: the disk check counts the
// length the reply announces, before the first byte is written.
py::object sized_opener(const std::string& u, py::object module, py::object model_set) {
    return py::cpp_function([u, module, model_set]() {
        py::object stream = call("_request", u);
        NativeSource* native = native_source(stream);
        const long long said = native ? native->length() : -1;
        if (said > 0) {
            require_space(module, static_cast<long double>(said), model_set);
        }
        return stream;
    });
}

// The files of one module to place and its cache folder, worked out once for the whole
// module (the files checked are the files fetched), after the manifest's names are checked
// and the leftovers of dead writers are gone, so that what they held counts as free again.
std::pair<py::object, py::object> module_plan(const std::string& mod, py::object module, py::object model_set,
                                              py::object needs) {
    py::object files = call("module_files_for", module, needs, model_set);
    check_selection(mod, model_set, files);
    check_layout(mod, call("module_files", module, model_set));
    py::object cache = call("cache_dir", module, model_set);
    clear_leftovers(module, model_set, cache);
    return {files, cache};
}

py::list download_module(py::object module, py::object model_set, bool force, bool show, py::object needs,
                         bool mirror_first) {
    py::object entry = call("manifest", model_set);
    // The release that holds the mirror copies forms every mirror address.
    for (const char* key : {"repo", "tag"}) {
        if (!truthy(pycall_method(entry, "get", key))) {
            manifest_error("sets[" + quoted(set_name(model_set)) + "]",
                           std::string("has no '") + key + "' (the release that holds the mirror copies)");
        }
    }
    py::object repo = item_of(entry, "repo");
    py::object tag = item_of(entry, "tag");
    py::list result;
    const std::string mod = py_str(module);
    auto [files, cache] = module_plan(mod, module, model_set, needs);  // before the disk check
    call("check_disk", module, needs, model_set);

    py::object HTTPError = attr_of(self_module("urllib.error"), "HTTPError");
    py::object URLError = attr_of(self_module("urllib.error"), "URLError");
    py::object Mismatch = attr_of(self(), "ChecksumMismatch");
    const long long resume_min = py_int(attr_of(self(), "_RESUME_MIN"));

    for (py::handle item : pycall_method(files, "items")) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::object name = kv[0];
        py::object spec = kv[1];
        const std::string fname = py_str(name);
        py::object present = first_present(call("search_paths", module, name, model_set));
        const bool has_archive = truthy(pycall_method(spec, "get", "archive"));
        if (!present.is_none() && !force) {
            result.append(present);
            if (show) {
                err_line("  " + fname + "  already present");
            }
            if (has_archive) {
                call("_extract_archive", present, cache, archive_spec(spec), show);
            }
            continue;
        }
        require_digest(mod, name, spec);
        py::object dest = pycall_method(cache, "joinpath", name);
        py::list urls = call("_sources", repo, tag, name, spec, mirror_first);
        py::object origin = pycall_method(spec, "get", "origin");
        // A size the manifest does not know yet checks nothing: the digest decides, and the
        // disk check counts what the reply says.
        py::object size = pycall_method(spec, "get", "size");
        const bool has_parts = truthy(pycall_method(spec, "get", "parts"));
        const bool resumable_size = !size.is_none() && py_int(size) >= resume_min;
        std::vector<std::string> failures;
        bool placed = false;
        size_t i = 0;
        for (py::handle uh : urls) {
            const std::string u = py_str(uh);
            const std::string shown = mask_password(u);
            const bool at_origin = !origin.is_none() && py_equal(py::str(u), origin);
            if (show) {
                err_line("  " + fname + "  <- " + shown + "  [" + (at_origin ? "origin" : "mirror") + "]" +
                         (i > 0 ? "  (retrying elsewhere)" : ""));
            }
            ++i;
            py::object callback = show ? call("_progress", name) : py::none();
            const std::string scheme = scheme_of(u);
            auto failed = caught<py::error_already_set>([&] {
                if (has_parts && !at_origin) {
                    const auto slash = u.rfind('/');
                    const std::string base = slash == std::string::npos ? u : u.substr(0, slash);
                    call("_fetch_parts", base, dest, spec, show);
                } else if ((scheme == "http" || scheme == "https") && resumable_size) {
                    call("_place_resumable", u, dest, item_of(spec, "sha256"), size, callback);
                } else {
                    call("_place", size.is_none() ? sized_opener(u, module, model_set) : url_opener(u), dest,
                         item_of(spec, "sha256"), size, callback);
                }
            });
            if (!failed) {
                placed = true;
                break;
            }
            if (failed->matches(HTTPError)) {
                failures.push_back(shown + " -> HTTP " + py_str(attr_of(failed->value(), "code")));
            } else if (failed->matches(URLError)) {
                failures.push_back(shown + " -> " + py_str(attr_of(failed->value(), "reason")));
            } else if (failed->matches(Mismatch)) {
                failures.push_back(shown + " -> " + error_text(*failed));
            } else {
                throw *failed;
            }
            if (show) {
                err_line("");
            }
        }
        if (!placed) {
            std::string msg = "could not fetch '" + fname + "' from any source:";
            for (const auto& f : failures) {
                msg += "\n        " + f;
            }
            msg += "\n        offline? use `lorsa models import <folder>`";
            weights_error(msg);
        }
        if (has_archive) {
            call("_extract_archive", dest, cache, archive_spec(spec), show);
        }
        if (show) {
            err_line("");
        }
        result.append(dest);
    }
    call("_write_notices", module, files, cache);
    return result;
}

py::list import_module_files(py::object module, py::object source, py::object model_set, bool force, bool show,
                             py::object needs) {
    py::list out;
    const std::string mod = py_str(module);
    auto [files, cache] = module_plan(mod, module, model_set, needs);
    py::object src_root = Path(source);
    for (py::handle item : pycall_method(files, "items")) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::object name = kv[0];
        py::object spec = kv[1];
        const std::string fname = py_str(name);
        py::list candidates;
        candidates.append(pycall_method(src_root, "joinpath", name));
        candidates.append(pycall_method(src_root, "joinpath", module, name));
        py::object src = first_present(candidates);
        if (src.is_none()) {
            not_found("'" + mod + "' file not found: " + fname + "\n        looked in: " + py_str(candidates[0]) +
                      " \u00b7 " + py_str(candidates[1]));
        }
        py::object dest = pycall_method(cache, "joinpath", name);
        if (is_regular_file(fs_bytes(dest)) && !force) {
            out.append(dest);
            if (show) {
                err_line("  " + fname + "  already present");
            }
        } else {
            require_digest(mod, name, spec);
            if (show) {
                err_line("  " + fname + "  <- " + py_str(src));
            }
            py::object opener = py::cpp_function([src]() { return open_local(src); });
            py::object callback = show ? call("_progress", name) : py::none();
            call("_place", opener, dest, item_of(spec, "sha256"), pycall_method(spec, "get", "size"), callback);
            if (show) {
                err_line("");
            }
            out.append(dest);
        }
        if (truthy(pycall_method(spec, "get", "archive"))) {
            call("_extract_archive", dest, cache, archive_spec(spec), show);
        }
    }
    call("_write_notices", module, files, cache);
    return out;
}

void ensure(py::object module, py::object model_set, bool download) {
    std::vector<std::string> missing;
    for (py::handle name : call("module_files", module, model_set)) {
        if (!cast_to<bool>(call("available", module, name, model_set))) {
            missing.push_back(py_str(name));
        }
    }
    if (missing.empty()) {
        return;
    }
    py::object forbid = pycall_method(attr_of(self_module("os"), "environ"), "get", "LORSA_MODEL_DIR");
    if (!download || truthy(forbid)) {
        std::string names;
        for (size_t i = 0; i < missing.size(); ++i) {
            names += (i ? ", " : "") + missing[i];
        }
        not_found("'" + py_str(module) + "' weights are missing: " + names +
                  "\n        fix: lorsa models download --module " + py_str(module));
    }
    call("download_module", module, model_set);
}

// Removes everything below (and including) `path` without following links, but for the
// temporary files live writers hold; answers the bytes the file system frees: regular files
// removed whose last link was the one removed.
long long remove_tree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        // A live writer's temporary file stays (its folder with it): the download places it.
        if (files::temp_in_use(path)) {
            return 0;
        }
        // A file that another hard link still holds frees nothing when this name goes.
        const long long size = S_ISREG(st.st_mode) && st.st_nlink == 1 ? static_cast<long long>(st.st_size) : 0;
        return ::unlink(path.c_str()) == 0 ? size : 0;
    }
    long long freed = 0;
    if (DIR* d = ::opendir(path.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") {
                names.push_back(n);
            }
        }
        ::closedir(d);
        for (const auto& n : names) {
            freed += remove_tree(path + "/" + n);
        }
    }
    ::rmdir(path.c_str());
    return freed;
}

long long purge(py::object modules, py::object model_set) {
    // A text is a sequence too: purge("m") would purge one module per character.
    if (py::isinstance<py::str>(modules) || py::isinstance<py::bytes>(modules)) {
        throw py::type_error("purge: modules must be a list of module names, not the text " + py_repr(modules));
    }
    const std::string set = set_name(model_set);
    check_component("model set", set);
    py::list names = modules.is_none() ? py::list(call("known_modules", model_set)) : py::list(modules);
    // Every name is checked before anything is removed.
    for (py::handle n : names) {
        check_component("module name", py_str(n));
    }
    long long freed = 0;
    for (py::handle n : names) {
        py::object d = call("cache_dir", n, model_set);
        const std::string p = fs_bytes(d);
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            // A link in place of the module folder: the link goes, never what it points to.
            if (is_directory(p)) {
                ::unlink(p.c_str());
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            continue;
        }
        long long removed;
        {
            GilRelease nogil;
            removed = remove_tree(p);
        }
        freed += removed;
    }
    return freed;
}

}  // namespace

void init_provision(py::module_& m) {
    m.def("check_disk", &check_disk, py::arg("module"), py::arg("needs") = py::none(),
          py::arg("model_set") = py::none(),
          "Refuses (WeightsError) a download when the cache's volume has less than twice its size free.");
    m.def("download_module", &download_module, py::arg("module"), py::arg("model_set") = py::none(),
          py::arg("force") = false, py::arg("show") = true, py::arg("needs") = py::none(),
          py::arg("mirror_first") = false,
          "Makes every selected file of a module available: present files are kept, missing ones are "
          "fetched from their sources and verified, archives unpacked, licence notices written.\n\n"
          "A manifest that gives one name in the module's cache folder to two things (a file, a part, an "
          "unpacking folder or stamp, the licence notice) is refused (WeightsError) before anything is fetched.\n\n"
          "Returns one path per selected file, in manifest order.");
    m.def("import_module_files", &import_module_files, py::arg("module"), py::arg("source"),
          py::arg("model_set") = py::none(), py::arg("force") = false, py::arg("show") = true,
          py::arg("needs") = py::none(),
          "Fills a module's cache folder from a folder (flat, or with a sub-folder named after the module), "
          "verifying every file; returns the cache paths.\n\n"
          "A manifest whose names collide in the cache folder is refused (WeightsError) before anything is copied.");
    m.def("ensure", &ensure, py::arg("module"), py::arg("model_set") = py::none(), py::arg("download") = true,
          "Downloads a module's weights when any file is missing, unless downloads are off "
          "(download=False or LORSA_MODEL_DIR set); WeightsNotFound then.");
    m.def("purge", &purge, py::arg("modules") = py::none(), py::arg("model_set") = py::none(),
          "Removes module cache folders (every module of the set when none are named); returns the bytes freed.");
}

}  // namespace lorsa::weights
