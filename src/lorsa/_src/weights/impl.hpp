// Private header of the weights manager: what its source files share.
//
// Every operation is a module function. Operations call each other through the live module
// attributes (`lorsa.weights.<name>`), so callers and tests can patch any of them, and read
// the module constants (`MODEL_SET`, `_RESUME_MIN`, ...) at call time.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lorsa/_native/support.hpp"
#include "lorsa/_native/files.hpp"

namespace lorsa::weights {

inline constexpr const char* kModule = "lorsa.weights";
inline constexpr std::size_t kBlock = 1 << 20;  // 1 MiB: every copy and hash moves one block at a time

// The imported module itself (its attributes are the live names).
Ref self();
// self().name(args...): the operation as the module currently holds it.
template <class... A>
Ref call(const char* name, A&&... a) {
    return self().method(name, std::forward<A>(a)...);
}

// Raise one of the module's error types.
[[noreturn]] void weights_error(const std::string& msg);
[[noreturn]] void not_found(const std::string& msg);
[[noreturn]] void checksum_mismatch(const std::string& msg);

// Raise the exception instance `exc` as it is.
[[noreturn]] void throw_py(const Ref& exc);
// Raise OSError(err, strerror(err)[, filename]); OSError picks its subclass (FileNotFoundError, ...).
[[noreturn]] void raise_os(int err, const Ref& filename = none());

// Runs `slice` with the GIL released until it answers true; Ctrl+C (any signal handler) is
// seen between two slices, so a long wait or read stays interruptible.
template <class F>
void run_interruptible(F&& slice) {
    for (;;) {
        bool done;
        {
            GilRelease nogil;
            done = slice();
        }
        if (done) {
            return;
        }
        check_interrupts();
    }
}

// obj.name() where an ordinary error (Exception) only means "no answer": an empty object
// then; interrupts and exit requests are raised.
Ref call_or_empty(const Ref& obj, const char* name);

// The set name a call means: `model_set` when given and not empty, else the live MODEL_SET.
std::string set_name(const Ref& model_set);

// The (key, value) pairs of map.items(), in its order.
std::vector<std::pair<Ref, Ref>> items_of(const Ref& map);

// Refuses (WeightsError) a name that is not one plain path component: empty, ".", "..",
// a separator, or a NUL. `what` names the kind of name in the message.
void check_component(const char* what, const std::string& name);
bool is_component(const std::string& name);

// Path text <-> file-system bytes (os.fsencode / os.fsdecode) and pathlib objects.
std::string fs_bytes(const Ref& path);      // os.fsencode(path) for a str or PathLike
Ref path_of(const std::string& bytes);     // pathlib.Path(os.fsdecode(bytes))
Ref Path(const Ref& p);                    // pathlib.Path(p)

// stat() follows links; lstat-free checks the lookups need.
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);
bool exists(const std::string& path);
// The first of `candidates` (paths) that is an existing regular file, or None.
Ref first_present(const Ref& candidates);

// Python's quoted literal of a text (repr of a str).
std::string quoted(const std::string& utf8_text);
// The first n characters of a text, as Python slices it (text[:n]).
std::string text_head(const std::string& utf8_text, long long n);

// A writer's own temporary file beside a target (files::TempFile): a second writer of the
// same file (thread or process) writes its own, and no sweep touches it while it is written.
// Paths are file-system bytes; failures raise OSError naming the target. Unless it was
// placed, the file is removed when the object ends.
class WriterFile {
public:
    explicit WriterFile(const std::string& target);
    ~WriterFile();
    WriterFile(const WriterFile&) = delete;
    WriterFile& operator=(const WriterFile&) = delete;
    // The temporary file's own name, which the checks of what was written name; the
    // placement's own failures name the target.
    Str display() const;
    int fd() const { return file_.fd(); }
    // Flushes and closes the writing descriptor; a write the disk refused late raises.
    void close_writer();
    // Puts the file at the target once the name is known to hold this very file still.
    void rename_to();

private:
    std::string target_;
    files::TempFile file_;
};

// An exclusive lock on a folder (bytes) among every thread and process of the machine, for
// work that must not run twice at once on what the folder holds. Waited for with the GIL
// released, so Ctrl+C is seen; given back when the object ends, or by the system when the
// process dies. OSError when the folder cannot be opened.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder);

private:
    files::FolderLock lock_;
};

// Removes from `folder` (bytes) the temporary files of writers that are gone (files::
// sweep_temporaries). Names in `keep` (the manifest's own file and part names) stay.
void remove_stale_temporaries(const std::string& folder, const std::set<std::string>& keep);

// WeightsError for a damaged manifest: "weights manifest <its path>: <key> <what>".
[[noreturn]] void manifest_error(const std::string& key, const std::string& what);

// Writes one line (or raw text) to sys.stderr and flushes it.
void err_line(const std::string& text);
void err_write(const std::string& text);

// Registration of each source file's functions.
void init_lookup(Module& m);
void init_transfer(Module& m);
void init_archive(Module& m);
void init_provision(Module& m);

}  // namespace lorsa::weights
