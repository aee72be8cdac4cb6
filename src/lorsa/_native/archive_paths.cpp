/*
 * Works out where a path really leads once symbolic links are followed, counting both the links on
 * disk and those in an overlay that do not stand there yet. The resolving functions cut a path
 * into components and feed them to walk(), which keeps the root as an empty string until as_path()
 * turns it into "/". A caller gets an entry's place from landing() or a link's target from
 * resolve_below(), then asks inside() whether it stays under a folder. That last check compares
 * text only, so both of its paths must be resolved first. Nothing here changes the disk.
 */
#include "lorsa/_native/archive_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <deque>

namespace lorsa::archive_paths {

// Empty parts are kept: "/a//b/" gives "", "a", "", "b", "". walk() skips them, so they do no harm
// there.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    // With `<=`, a path that ends in a slash still yields its last, empty part.
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        out.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return out;
}

// "/a/b" gives "/a"; "/a", "/" and a name without a slash all give "/".
std::string parent_of(const std::string& abs) {
    const auto slash = abs.rfind('/');
    return (slash == std::string::npos || slash == 0) ? std::string("/") : abs.substr(0, slash);
}

// An absolute `b` replaces `a`, and an empty `b` leaves a trailing slash: "/a" and "" give "/a/".
std::string join(const std::string& a, const std::string& b) {
    if (!b.empty() && b[0] == '/') {
        return b;
    }
    if (a.empty() || a.back() == '/') {
        return a + b;
    }
    return a + "/" + b;
}

namespace {

std::string cwd() {
    // When getcwd fails, for example because the folder was removed, relative paths are taken from
    // the root.
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

// Follows `pending` path components from the resolved folder `start` ("" is the root):
// links on disk (and those in `overlay`, keyed by the path where they will stand) are
// followed, "." and ".." are resolved, and the rest is kept as text. The same walk as
// os.path.realpath(strict=False).
std::string walk(std::string resolved, std::deque<std::string> pending, const Overlay* overlay) {
    // Counted over the whole walk, not for each component, so that links pointing at each other
    // come to an end.
    int hops = 0;
    while (!pending.empty()) {
        std::string c = pending.front();
        pending.pop_front();
        if (c.empty() || c == ".") {
            continue;
        }
        // `resolved` holds no unfollowed link here, so cutting its text is right: if /a links to
        // /x/y, "/a/.." gives /x, not the root. Above the root it stays at the root.
        if (c == "..") {
            const auto slash = resolved.rfind('/');
            resolved = slash == std::string::npos ? std::string() : resolved.substr(0, slash);
            continue;
        }
        const std::string candidate = resolved + "/" + c;
        std::string link;
        bool is_link = false;
        // The overlay is asked before the disk and wins over what stands there. Its keys must have
        // their folder part already resolved, as `candidate` has, or they are not found.
        if (overlay) {
            auto it = overlay->find(candidate);
            if (it != overlay->end()) {
                link = it->second;
                is_link = true;
            }
        }
        if (!is_link) {
            struct stat st {};
            if (::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                char buf[PATH_MAX];
                const ssize_t n = ::readlink(candidate.c_str(), buf, sizeof buf - 1);
                if (n >= 0) {
                    link.assign(buf, static_cast<size_t>(n));
                    is_link = true;
                }
            }
        }
        // A name that is missing or no link is kept as text. Only links raise the count, and from
        // the 41st on a link is kept as a plain name too.
        if (!is_link || ++hops > 40) {
            resolved = candidate;
            continue;
        }
        // An absolute target starts again from the root; a relative one goes on from the folder
        // that holds the link.
        if (!link.empty() && link[0] == '/') {
            resolved.clear();
        }
        auto parts = split(link);
        // Pushed in reverse so that the target's parts come out in order, before what was left:
        // target "x/y" with "z" pending gives x, y, z.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            pending.push_front(*it);
        }
    }
    return resolved;
}

std::deque<std::string> components(const std::string& path) {
    std::deque<std::string> out;
    for (auto& c : split(path)) {
        out.push_back(c);
    }
    return out;
}

std::string as_path(const std::string& resolved) { return resolved.empty() ? std::string("/") : resolved; }

}  // namespace

std::string resolve(const std::string& path_in, const Overlay* overlay) {
    const std::string path = path_in.empty() || path_in[0] != '/' ? join(cwd(), path_in) : path_in;
    return as_path(walk(std::string(), components(path), overlay));
}

// resolve(join(base, rel)) for a `base` that is already resolved.
std::string resolve_below(const std::string& base, const std::string& rel, const Overlay* overlay, DirCache* cache) {
    if (!rel.empty() && rel[0] == '/') {
        return resolve(rel, overlay);
    }
    std::string r = rel;
    // Without this, "a/b/" would have an empty last name and "a/b" would be cached as its folder.
    while (!r.empty() && r.back() == '/') {
        r.pop_back();
    }
    const auto slash = r.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : r.substr(0, slash);
    const std::string last = slash == std::string::npos ? r : r.substr(slash + 1);
    const std::string start = base == "/" ? std::string() : base;
    std::string dres;
    if (dir.empty()) {
        dres = start;
    } else if (cache && cache->count(dir)) {
        // The key is the folder's text alone, so one cache serves one `base`, and an entry goes
        // stale if the overlay later gains a link on that folder's way.
        dres = (*cache)[dir];
    } else {
        dres = walk(start, components(dir), overlay);
        if (cache) {
            (*cache)[dir] = dres;
        }
    }
    return as_path(walk(dres, std::deque<std::string>{last}, overlay));
}

bool inside(const std::string& root, const std::string& target) {
    if (target == root) {
        return true;
    }
    // The added slash keeps "/data2" from counting as inside "/data".
    const std::string prefix = root == "/" ? root : root + "/";
    return target.rfind(prefix, 0) == 0;
}

// Where an entry named `rel` lands under the resolved folder `root`: its folder resolved,
// its own last component kept (a link entry stands where it is named, it is not followed).
std::string landing(const std::string& root, const std::string& rel, const Overlay* overlay, DirCache* cache) {
    std::string r = rel;
    while (r.size() > 1 && r.back() == '/') {
        r.pop_back();
    }
    const auto slash = r.rfind('/');
    const std::string last = slash == std::string::npos ? r : r.substr(slash + 1);
    // These give no name an entry could stand under, so the whole path is resolved instead.
    if (last.empty() || last == "." || last == "..") {
        return resolve_below(root, r, overlay, cache);
    }
    const std::string dir = slash == std::string::npos ? std::string() : r.substr(0, slash);
    if (!r.empty() && r[0] == '/') {
        return join(resolve(dir.empty() ? std::string("/") : dir, overlay), last);
    }
    // With "d" linking to /srv, "d/l" lands at /srv/l, even where l is a link itself.
    const std::string dres = dir.empty() ? root : resolve_below(root, dir, overlay, cache);
    return join(dres, last);
}

}  // namespace lorsa::archive_paths
