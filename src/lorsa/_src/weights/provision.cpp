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
void check_selection(const std::string& module, const Ref& model_set, const Ref& files) {
    check_component("module name", module);
    check_component("model set", set_name(model_set));
    for (const auto& [name, spec] : items_of(files)) {
        check_component("file name", py_str(name));
        Ref parts = spec.method("get", "parts");
        if (truthy(parts)) {
            for (const Ref& part : parts.elements()) {
                Ref pname = part.method("get", "name");
                if (!pname.is_none()) {
                    check_component("part name", py_str(pname));
                }
            }
        }
        Ref archive = spec.method("get", "archive");
        if (truthy(archive)) {
            Ref to = archive.method("get", "extract_to");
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
void check_layout(const std::string& module, const Ref& all_files) {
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
    Ref PathType = self_module("pathlib").getattr("PurePosixPath");
    std::vector<std::pair<std::string, Ref>> items;
    for (const auto& [key, spec] : items_of(all_files)) {
        items.emplace_back(py_str(key), spec);
    }
    claim("LICENSES.txt", "the licence notice");
    for (const auto& [name, spec] : items) {
        claim(name, "the file " + quoted(name));
    }
    for (const auto& [name, spec] : items) {
        claim(name + ".resume", "the partial download of " + quoted(name));
        Ref parts = spec.method("get", "parts");
        if (truthy(parts)) {
            for (const Ref& part : parts.elements()) {
                Ref pname = part.method("get", "name");
                if (!pname.is_none()) {
                    claim(py_str(pname), "a part of " + quoted(name), true);
                }
            }
        }
        Ref archive = spec.method("get", "archive");
        if (truthy(archive)) {
            Ref to = archive.method("get", "extract_to");
            std::string folder = to.is_none() ? std::string() : py_str(to);
            if (to.is_none() && !py_str(PathType(name).getattr("suffix")).empty()) {
                folder = py_str(PathType(name).getattr("stem"));
            }
            if (!folder.empty()) {
                claim(folder, "the folder " + quoted(name) + " is unpacked into");
                claim(folder + ".extracted", "the unpacking stamp of " + quoted(name));
            }
        }
    }
}

// A file without a digest can be used when it is hand-placed, never fetched or imported.
void require_digest(const std::string& module, const Ref& name, const Ref& spec) {
    Ref sha = spec.method("get", "sha256");
    if (!truthy(sha)) {
        weights_error("'" + module + "' file " + py_str(name) +
                      " has no sha256 digest in the weights manifest, so it cannot be fetched or imported "
                      "with verification\n        place it by hand at " +
                      py_str(call("search_paths", module, name).method("__getitem__", 0)));
    }
}

Dict archive_spec(const Ref& spec) {
    Dict out(spec.item("archive"));  // the manifest's own map, as checked when it was read
    out.set_item("sha256", spec.item("sha256"));
    return out;
}

// WeightsError unless the volume of the module's cache folder (or of its nearest existing
// ancestor) has twice `need` bytes free; a volume that cannot be asked is not checked.
void require_space(const Ref& module, long double need, const Ref& model_set) {
    Ref probe = call("cache_dir", module, model_set);
    while (!probe.method("exists").to<bool>() && !py_equal(probe, probe.getattr("parent"))) {
        probe = probe.getattr("parent");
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

void check_disk(const Ref& module, const Ref& needs, const Ref& model_set) {
    Ref need = call("module_size", module, needs, model_set);
    if (!truthy(need)) {
        return;
    }
    require_space(module, static_cast<long double>(py_float(need)), model_set);
}

// Temporary files left in the module's cache folder by writers that were killed go before
// the module is provisioned again; the manifest's own names (a part may end in ".part")
// are never taken for one.
void clear_leftovers(const Ref& module, const Ref& model_set, const Ref& cache) {
    std::set<std::string> keep;
    for (const auto& [name, spec] : items_of(call("module_files", module, model_set))) {
        keep.insert(fs_bytes(name));
        Ref parts = spec.method("get", "parts");
        if (truthy(parts)) {
            for (const Ref& part : parts.elements()) {
                Ref pname = part.method("get", "name");
                if (!pname.is_none()) {
                    keep.insert(fs_bytes(pname));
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
Ref sized_opener(const std::string& u, const Ref& module, const Ref& model_set) {
    return function_of([u, module, model_set]() {
        Ref stream = call("_request", u);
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
std::pair<Ref, Ref> module_plan(const std::string& mod, const Ref& module, const Ref& model_set, const Ref& needs) {
    Ref files = call("module_files_for", module, needs, model_set);
    check_selection(mod, model_set, files);
    check_layout(mod, call("module_files", module, model_set));
    Ref cache = call("cache_dir", module, model_set);
    clear_leftovers(module, model_set, cache);
    return {files, cache};
}

List download_module(const Ref& module, const Ref& model_set, bool force, bool show, const Ref& needs,
                     bool mirror_first) {
    Ref entry = call("manifest", model_set);
    // The release that holds the mirror copies forms every mirror address.
    for (const char* key : {"repo", "tag"}) {
        if (!truthy(entry.method("get", key))) {
            manifest_error("sets[" + quoted(set_name(model_set)) + "]",
                           std::string("has no '") + key + "' (the release that holds the mirror copies)");
        }
    }
    Ref repo = entry.item("repo");
    Ref tag = entry.item("tag");
    List result = new_list();
    const std::string mod = py_str(module);
    auto [files, cache] = module_plan(mod, module, model_set, needs);  // before the disk check
    call("check_disk", module, needs, model_set);

    Ref HTTPError = self_module("urllib.error").getattr("HTTPError");
    Ref URLError = self_module("urllib.error").getattr("URLError");
    Ref Mismatch = self().getattr("ChecksumMismatch");
    const long long resume_min = py_int(self().getattr("_RESUME_MIN"));

    for (const auto& [name, spec] : items_of(files)) {
        const std::string fname = py_str(name);
        Ref present = first_present(call("search_paths", module, name, model_set));
        const bool has_archive = truthy(spec.method("get", "archive"));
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
        Ref dest = cache.method("joinpath", name);
        List urls = list_of(call("_sources", repo, tag, name, spec, mirror_first));
        Ref origin = spec.method("get", "origin");
        // A size the manifest does not know yet checks nothing: the digest decides, and the
        // disk check counts what the reply says.
        Ref size = spec.method("get", "size");
        const bool has_parts = truthy(spec.method("get", "parts"));
        const bool resumable_size = !size.is_none() && py_int(size) >= resume_min;
        std::vector<std::string> failures;
        bool placed = false;
        size_t i = 0;
        for (const Ref& uh : urls.elements()) {
            const std::string u = py_str(uh);
            const std::string shown = mask_password(u);
            const bool at_origin = !origin.is_none() && py_equal(new_str(u), origin);
            if (show) {
                err_line("  " + fname + "  <- " + shown + "  [" + (at_origin ? "origin" : "mirror") + "]" +
                         (i > 0 ? "  (retrying elsewhere)" : ""));
            }
            ++i;
            Ref callback = show ? call("_progress", name) : none();
            const std::string scheme = scheme_of(u);
            auto failed = caught<PyError>([&] {
                if (has_parts && !at_origin) {
                    const auto slash = u.rfind('/');
                    const std::string base = slash == std::string::npos ? u : u.substr(0, slash);
                    call("_fetch_parts", base, dest, spec, show);
                } else if ((scheme == "http" || scheme == "https") && resumable_size) {
                    call("_place_resumable", u, dest, spec.item("sha256"), size, callback);
                } else {
                    call("_place", size.is_none() ? sized_opener(u, module, model_set) : url_opener(u), dest,
                         spec.item("sha256"), size, callback);
                }
            });
            if (!failed) {
                placed = true;
                break;
            }
            if (failed->matches(HTTPError)) {
                failures.push_back(shown + " -> HTTP " + py_str(error_value(*failed).getattr("code")));
            } else if (failed->matches(URLError)) {
                failures.push_back(shown + " -> " + py_str(error_value(*failed).getattr("reason")));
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

List import_module_files(const Ref& module, const Ref& source, const Ref& model_set, bool force, bool show,
                         const Ref& needs) {
    List out = new_list();
    const std::string mod = py_str(module);
    auto [files, cache] = module_plan(mod, module, model_set, needs);
    Ref src_root = Path(source);
    for (const auto& [name, spec] : items_of(files)) {
        const std::string fname = py_str(name);
        List candidates = new_list();
        candidates.append(src_root.method("joinpath", name));
        candidates.append(src_root.method("joinpath", module, name));
        Ref src = first_present(candidates);
        if (src.is_none()) {
            not_found("'" + mod + "' file not found: " + fname + "\n        looked in: " + py_str(candidates.at(0)) +
                      " \u00b7 " + py_str(candidates.at(1)));
        }
        Ref dest = cache.method("joinpath", name);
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
            Ref opener = function_of([src]() { return open_local(src); });
            Ref callback = show ? call("_progress", name) : none();
            call("_place", opener, dest, spec.item("sha256"), spec.method("get", "size"), callback);
            if (show) {
                err_line("");
            }
            out.append(dest);
        }
        if (truthy(spec.method("get", "archive"))) {
            call("_extract_archive", dest, cache, archive_spec(spec), show);
        }
    }
    call("_write_notices", module, files, cache);
    return out;
}

void ensure(const Ref& module, const Ref& model_set, bool download) {
    std::vector<std::string> missing;
    for (const Ref& name : call("module_files", module, model_set).elements()) {
        if (!call("available", module, name, model_set).to<bool>()) {
            missing.push_back(py_str(name));
        }
    }
    if (missing.empty()) {
        return;
    }
    Ref forbid = self_module("os").getattr("environ").method("get", "LORSA_MODEL_DIR");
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

long long purge(const Ref& modules, const Ref& model_set) {
    // A text is a sequence too: purge("m") would purge one module per character.
    if (modules.is_str() || modules.is_bytes()) {
        throw py::type_error("purge: modules must be a list of module names, not the text " + py_repr(modules));
    }
    const std::string set = set_name(model_set);
    check_component("model set", set);
    const std::vector<Ref> names = (modules.is_none() ? call("known_modules", model_set) : modules).elements();
    // Every name is checked before anything is removed.
    for (const Ref& n : names) {
        check_component("module name", py_str(n));
    }
    long long freed = 0;
    for (const Ref& n : names) {
        Ref d = call("cache_dir", n, model_set);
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

void init_provision(Module& m) {
    m.def("check_disk", &check_disk, py::arg("module"), py::arg("needs") = none(),
          py::arg("model_set") = none(),
          "Refuses (WeightsError) a download when the cache's volume has less than twice its size free.");
    m.def("download_module", &download_module, py::arg("module"), py::arg("model_set") = none(),
          py::arg("force") = false, py::arg("show") = true, py::arg("needs") = none(),
          py::arg("mirror_first") = false,
          "Makes every selected file of a module available: present files are kept, missing ones are "
          "fetched from their sources and verified, archives unpacked, licence notices written.\n\n"
          "A manifest that gives one name in the module's cache folder to two things (a file, a part, an "
          "unpacking folder or stamp, the licence notice) is refused (WeightsError) before anything is fetched.\n\n"
          "Returns one path per selected file, in manifest order.");
    m.def("import_module_files", &import_module_files, py::arg("module"), py::arg("source"),
          py::arg("model_set") = none(), py::arg("force") = false, py::arg("show") = true,
          py::arg("needs") = none(),
          "Fills a module's cache folder from a folder (flat, or with a sub-folder named after the module), "
          "verifying every file; returns the cache paths.\n\n"
          "A manifest whose names collide in the cache folder is refused (WeightsError) before anything is copied.");
    m.def("ensure", &ensure, py::arg("module"), py::arg("model_set") = none(), py::arg("download") = true,
          "Downloads a module's weights when any file is missing, unless downloads are off "
          "(download=False or LORSA_MODEL_DIR set); WeightsNotFound then.");
    m.def("purge", &purge, py::arg("modules") = none(), py::arg("model_set") = none(),
          "Removes module cache folders (every module of the set when none are named); returns the bytes freed.");
}

}  // namespace lorsa::weights
