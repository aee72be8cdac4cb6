// Segmentation previews of the self-trained ovald module as cancellable background jobs.
//
// A preview is the ovald module's preview script run as a child of this interpreter; it takes
// minutes, so start() returns once the child runs and one daemon reader thread per job
// turns the child's output lines into progress on the job record, which the web server
// polls through get() and to_dict(). One job per product: a new start cancels the old, and
// the starts of one product take turns, so starts made at once leave one job running.
//
// Job fields are Python objects read and written only with the GIL held, so each is
// replaced whole; the final status is written only while the job is still running and not
// being cancelled, in the same GIL-held step as that test, so a cancel always wins over the
// reader's ending.
//
// The reader thread also launches the child: a child asks the kernel to be killed when the
// thread that started it ends (a parent-death signal), and the reader lives exactly as long
// as its child, where the request thread calling start() may end at once. So a kill -9 of
// the interpreter takes its previews with it; an orderly exit (and SIGTERM, while the program leaves
// that signal at its default) stops them and removes their folders.
#include "lorsa/_native/ndarray.hpp"
#include "lorsa/_native/support.hpp"

#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.modules.ovald.peek_tasks";
constexpr int kTailLines = 40;
constexpr int kErrorLines = 12;
constexpr int kDictTail = 8;
constexpr double kEtaMinSeconds = 0.5;
constexpr double kReclusterEta = 8.0;
// How long a cancel waits for the killed process tree to be gone.
constexpr auto kKillWait = std::chrono::seconds(10);

py::object mod() { return self_module(kModule); }

bool is_text(py::handle v, const char* s) {
    if (!PyUnicode_Check(v.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(v.ptr(), s) == 0 && !PyErr_Occurred();
}

bool str_eq(py::handle v, py::handle w) {
    if (!PyUnicode_Check(v.ptr()) || !PyUnicode_Check(w.ptr())) return false;
    return PyUnicode_Compare(v.ptr(), w.ptr()) == 0;
}

struct PreviewJob {
    py::object job_id, product_id;
    py::object status = py::str("running");
    py::object stage = py::str("모델 로드");
    py::object current = py::int_(0), total = py::int_(0);
    py::object eta_sec = py::none(), num_classes = py::none();
    py::object samples, error = py::none(), started_at, log_tail;
    py::object proc = py::none();
    py::object work = py::str("");
    py::object _stage_key = py::str("");
    py::object _stage_t0 = py::float_(0.0);
    // Set (with the GIL) the moment a cancel or an abandoned start takes the job over: the
    // reader then leaves its ending to them and never takes the kill for a failure.
    bool cancelling = false;

    // Still the reader's to end: running, and no cancel under way.
    bool open() const { return !cancelling && is_text(status, "running"); }

    py::dict to_dict() const {
        py::dict d;
        set_item(d, "job_id", job_id);
        set_item(d, "product_id", product_id);
        set_item(d, "status", status);  // before samples: "done" is written after them
        set_item(d, "stage", stage);
        set_item(d, "current", current);
        set_item(d, "total", total);
        set_item(d, "eta_sec", eta_sec.is_none() ? py::object(py::none()) : py::object(py_int_exact(eta_sec)));
        set_item(d, "num_classes", num_classes);
        set_item(d, "samples", samples);
        set_item(d, "error", error);
        py::object elapsed = exit_safe([&] { return py::float_(wall_time()) - started_at; });
        set_item(d, "elapsed_sec", py_int_exact(elapsed));
        py::list tail = cast_to<py::list>(log_tail);
        const auto n = static_cast<py::ssize_t>(tail.size());
        set_item(d, "log_tail", item_of(tail, py::slice(std::max<py::ssize_t>(0, n - kDictTail), n, 1)));
        return d;
    }
};

// Removes a folder tree, ignoring every error.
void remove_tree(py::handle path) {
    py::object rmtree = attr_of(self_module("shutil"), "rmtree");
    py::dict kw;
    set_item(kw, "ignore_errors", py::cast(true));
    call_exit_safe(rmtree, py::make_tuple(path), kw);
}

// -- process trees (no GIL) -----------------------------------------------------------------

struct ProcEntry {
    pid_t pid = 0, ppid = 0, sid = 0;
    char state = '?';
    unsigned long long start = 0;  // start time: tells a process from a later one with its pid
};

bool read_stat(pid_t pid, ProcEntry& e) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    const char* rp = std::strrchr(buf, ')');  // the command name may hold anything
    if (rp == nullptr) return false;
    int ppid = 0, sid = 0;
    char state = '?';
    unsigned long long start = 0;
    if (std::sscanf(rp + 1, " %c %d %*d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &state, &ppid, &sid, &start) != 4) {
        return false;
    }
    e.pid = pid;
    e.ppid = ppid;
    e.sid = sid;
    e.state = state;
    e.start = start;
    return true;
}

bool all_procs(std::vector<ProcEntry>& out) {
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return false;
    out.clear();
    while (const dirent* de = ::readdir(d)) {
        char* end = nullptr;
        const long v = std::strtol(de->d_name, &end, 10);
        if (end == de->d_name || *end != '\0' || v <= 0) continue;
        ProcEntry e;
        if (read_stat(static_cast<pid_t>(v), e)) out.push_back(e);
    }
    ::closedir(d);
    return true;
}

enum class TreeKill { done, not_ours, no_proc };

// Whether a member of the tree (pid with that start time) still runs, or is at least not
// yet stopped (`stopped_ok`: a stopped member counts as settled).
bool still_running(pid_t pid, unsigned long long start, bool stopped_ok) {
    ProcEntry e;
    if (!read_stat(pid, e) || e.start != start || e.state == 'Z' || e.state == 'X') return false;
    return !(stopped_ok && (e.state == 'T' || e.state == 't'));
}

// Kills the child `root` and everything it started: its descendants by parent link, and the
// members of the session it leads. The child adopts what its descendants orphan (it is made
// a child subreaper at launch), so a double fork into a session of its own stays in the
// tree. Members are stopped as they are found; each further look waits until every member
// found so far has stopped (a fork under way when the stop came completes first), and the
// first look that finds no one new ends the walk: no one left can start more. Then all are
// killed, and the call waits up to `limit` again for them to be gone. `not_ours` when root is no
// longer this process's child (already reaped: its pid may belong to another process now).
TreeKill kill_tree(pid_t root, std::chrono::steady_clock::duration limit) {
    const pid_t self = ::getpid();
    const auto until = std::chrono::steady_clock::now() + limit;
    std::map<pid_t, unsigned long long> tree;  // pid -> start time
    std::vector<ProcEntry> procs;
    for (int round = 0;; ++round) {
        for (auto it = tree.begin(); it != tree.end() && std::chrono::steady_clock::now() < until;) {
            if (still_running(it->first, it->second, true)) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            } else {
                ++it;
            }
        }
        if (!all_procs(procs)) {
            if (round == 0) return TreeKill::no_proc;
            break;  // kill what was found
        }
        if (round == 0) {
            bool ours = false;
            for (const auto& e : procs) ours = ours || (e.pid == root && e.ppid == self);
            if (!ours) return TreeKill::not_ours;
        }
        bool grew = false;
        for (bool more = true; more;) {
            more = false;
            for (const auto& e : procs) {
                if (e.pid <= 1 || e.pid == self || tree.count(e.pid) != 0) continue;
                if (e.pid == root || e.sid == root || tree.count(e.ppid) != 0) {
                    tree[e.pid] = e.start;
                    ::kill(e.pid, SIGSTOP);
                    grew = more = true;
                }
            }
        }
        if (!grew || std::chrono::steady_clock::now() >= until) break;
    }
    for (const auto& [pid, start] : tree) ::kill(pid, SIGKILL);
    // The wait for the killed has a limit of its own: a member that never stopped (stuck in
    // the kernel) may have used up the walk's, and done must still mean gone where it can.
    const auto gone_by = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        bool left = false;
        for (auto it = tree.begin(); !left && it != tree.end(); ++it) left = still_running(it->first, it->second, false);
        if (!left || std::chrono::steady_clock::now() >= gone_by) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return TreeKill::done;
}

// Kills a job's child with its whole process tree (GIL held on entry, released while it
// works). Where the tree cannot be walked, the child's process group, else the child alone.
void kill_proc_tree(py::handle proc) {
    const long long pid = py_int(attr_of(proc, "pid"));
    if (pid <= 0) return;
    TreeKill how;
    {
        GilRelease nogil;
        how = kill_tree(static_cast<pid_t>(pid), kKillWait);
    }
    if (how != TreeKill::no_proc) return;
    if (::killpg(static_cast<pid_t>(pid), SIGKILL) == 0 || errno == ESRCH) return;
    auto err = caught<py::error_already_set>([&] { call_method_exit_safe(proc, "kill"); });
    if (err && !is_ordinary(*err)) throw *err;
}

// -- progress -------------------------------------------------------------------------

py::object label_of(py::handle key) {
    py::object labels = attr_of(mod(), "_STAGE_LABEL");
    return pycall_method(labels, "get", key, key);
}

// The job is at stage `key`: its label shown, the clock restarted when the stage is new.
void enter_stage(PreviewJob& job, py::object key) {
    if (!str_eq(key, job._stage_key)) {
        job._stage_key = key;
        job._stage_t0 = py::float_(wall_time());
    }
    job.stage = label_of(key);
}

// Counts stay Python integers of any length, and the estimate is Python's arithmetic on them.
void _update_progress(PreviewJob& job, py::object stage_key, py::object cur, py::object total) {
    enter_stage(job, stage_key);
    job.current = cur;
    job.total = total;
    const double dt = wall_time() - py_float(job._stage_t0);
    const py::int_ zero(0);
    if (exit_safe([&] { return cur > zero && total > zero; }) && dt > kEtaMinSeconds) {
        const py::object rate = exit_safe([&] { return cur / py::float_(dt); });
        const py::object left = exit_safe([&] { return (total - cur) / rate; });
        job.eta_sec = exit_safe([&] { return left > py::float_(0.0); }) ? left : py::object(py::float_(0.0));
    } else {
        job.eta_sec = py::none();
    }
}

void stage_line(PreviewJob& job, py::object key) {
    enter_stage(job, key);
    if (is_text(key, "recluster")) job.eta_sec = py::float_(kReclusterEta);
}

void result_line(PreviewJob& job, py::object text) {
    // Any failure leaves num_classes as it was; reading goes on.
    auto err = caught<py::error_already_set>([&] {
        py::object obj = pycall_method(self_module("json"), "loads", text);
        if (!PyDict_Check(obj.ptr())) return;
        py::dict d = py::reinterpret_borrow<py::dict>(obj);
        if (!contains(d, "num_classes")) return;
        job.num_classes = py_int_exact(item_of(d, "num_classes"));
    });
    if (err && !is_ordinary(*err)) throw *err;
}

// Every call that may run Python code goes through the exit-safe call: callers may patch
// the patterns or the labels, and the interpreter may end this daemon thread inside them.
void handle_line(PreviewJob& job, py::handle raw) {
    py::object line = call_method_exit_safe(raw, "rstrip");
    if (py_len(line) == 0) return;
    py::list tail = list_of(job.log_tail);
    tail.append(line);
    const auto n = static_cast<py::ssize_t>(tail.size());
    job.log_tail = item_of(tail, py::slice(std::max<py::ssize_t>(0, n - kTailLines), n, 1));

    py::object m = mod();
    const auto search = [&](const char* pattern) { return pycall_method(attr_of(m, pattern), "search", line); };
    const auto group = [](py::handle hit, int i) { return pycall_method(hit, "group", i); };
    py::object hit = search("_PROG_RE");
    if (!hit.is_none()) {
        _update_progress(job, group(hit, 1), py_int_exact(group(hit, 2)), py_int_exact(group(hit, 3)));
        return;
    }
    hit = search("_STAGE_RE");
    if (!hit.is_none()) {
        stage_line(job, group(hit, 1));
        return;
    }
    hit = search("_SAMPLE_RE");
    if (!hit.is_none()) {
        _update_progress(job, py::str("assemble"), py_int_exact(group(hit, 1)), py_int_exact(group(hit, 2)));
        return;
    }
    hit = search("_RESULT_RE");
    if (!hit.is_none()) result_line(job, group(hit, 1));
}

// -- results ---------------------------------------------------------------------------

py::str _b64(py::object path) {
    py::object f = pycall_method(self_module("io"), "open", path, "rb");
    py::object data;
    auto err = caught<py::error_already_set>([&] { data = call_method_exit_safe(f, "read"); });
    call_method_exit_safe(f, "close");  // also when reading failed
    if (err) throw *err;
    py::dict kw;
    set_item(kw, "newline", py::cast(false));
    py::object b = call_exit_safe(attr_of(self_module("binascii"), "b2a_base64"), py::make_tuple(data), kw);
    return py::str("data:image/png;base64,") + str_of(pycall_method(b, "decode", "ascii"));
}

py::list _collect_samples(py::object out_dir) {
    py::object join = attr_of(self_module("os.path"), "join");
    py::object lexists = attr_of(self_module("os.path"), "lexists");
    py::list out;
    for (long long i = 0;; ++i) {
        const std::string idx = std::to_string(i);
        py::object orig = pycall(join, out_dir, idx + "_orig.png");
        if (!truth(pycall(lexists, orig))) break;
        py::dict s;
        set_item(s, "orig", _b64(orig));
        for (const char* kind : {"sam", "cluster"}) {
            py::object p = pycall(join, out_dir, idx + "_" + kind + ".png");
            if (truth(pycall(lexists, p))) set_item(s, kind, _b64(p));
        }
        out.append(s);
    }
    return out;
}

// Ends a job whose output could not be followed to its end: the child is stopped rather
// than left writing into a pipe nobody reads, and a job still running ends in "error" with
// the reason; the work folder goes in every case.
void fail(PreviewJob& job, const py::error_already_set& e) {
    const std::string why = type_name(e.value()) + ": " + error_text(e);
    if (!job.proc.is_none()) {
        auto err = caught<py::error_already_set>([&] {
            if (attr_of(job.proc, "returncode").is_none()) kill_proc_tree(job.proc);
            call_method_exit_safe(job.proc, "wait");
        });
        if (err && !is_ordinary(*err)) throw *err;
    }
    if (job.open()) {
        job.error = py::str("미리보기 실패:\n" + why);
        job.status = py::str("error");
    }
    remove_tree(job.work);
}

// The job's end once the output is over: cancelled, failed or done. A cancel may come at
// any moment while the results are collected, so the job is tested again right before the
// final writes, in the same GIL-held step as they are made.
void finish(PreviewJob& job, py::object out_dir) {
    py::object rc = call_method_exit_safe(job.proc, "wait");
    if (!job.open()) {  // cancelled meanwhile
        remove_tree(job.work);
        return;
    }
    if (!py_equal(rc, py::int_(0))) {
        py::list tail = cast_to<py::list>(job.log_tail);
        const auto n = static_cast<py::ssize_t>(tail.size());
        py::object last = item_of(tail, py::slice(std::max<py::ssize_t>(0, n - kErrorLines), n, 1));
        job.error = py::str("미리보기 실패:\n") + pycall_method(py::str("\n"), "join", last);
        job.status = py::str("error");
        remove_tree(job.work);
        return;
    }
    py::object samples;
    auto err = caught<py::error_already_set>([&] { samples = pycall_method(mod(), "_collect_samples", out_dir); });
    if (err) {
        if (!is_ordinary(*err)) throw *err;
        const std::string why = error_text(*err);
        if (job.open()) {
            job.error = py::str("결과 수집 실패: " + why);
            job.status = py::str("error");
        }
        remove_tree(job.work);
        return;
    }
    if (job.open()) {
        job.samples = samples;
        job.stage = py::str("완료");
        job.current = py::int_(0);
        job.total = py::int_(0);
        job.eta_sec = py::float_(0.0);
        job.status = py::str("done");  // last: a poller that sees "done" finds the samples
    }
    remove_tree(job.work);
}

void _reader(PreviewJob& job, py::object out_dir) {
    // Precondition: the child and its open output. A job without them still ends (in
    // "error", folder removed) rather than staying "running" with nobody to finish it.
    py::object stdout_ = py::none();
    bool ready = false;
    auto err = caught<py::error_already_set>([&] {
        py::object getattr = attr_of(self_module("builtins"), "getattr");
        if (!job.proc.is_none()) stdout_ = pycall(getattr, job.proc, "stdout", py::none());
        ready = !stdout_.is_none() && !truth(pycall(getattr, stdout_, "closed", false));
    });
    if (err && !is_ordinary(*err)) throw *err;
    if (!ready) {
        PyErr_SetString(PyExc_AssertionError, "the preview child or its output is missing");
        py::error_already_set e;
        fail(job, e);
        throw e;
    }
    err = caught<py::error_already_set>([&] {
        for (;;) {
            py::object line = call_method_exit_safe(stdout_, "readline");
            if (py_len(line) == 0) break;
            handle_line(job, line);
        }
        finish(job, out_dir);
    });
    if (err) {
        if (!is_ordinary(*err)) throw *err;
        fail(job, *err);
    }
}

// -- job table ----------------------------------------------------------------------------

struct Locked {
    py::object lock;
    // exit-safe: request threads may be daemon threads
    explicit Locked(py::object l) : lock(std::move(l)) { call_method_exit_safe(lock, "acquire"); }
    ~Locked() {
        (void)caught<py::error_already_set>([&] { call_method_exit_safe(lock, "release"); });
    }
};

py::object get(py::object product_id) {
    py::object m = mod();
    Locked hold(attr_of(m, "_LOCK"));
    return pycall_method(attr_of(m, "_JOBS"), "get", product_id);
}

// Takes a running job over and stops it: its whole process tree is killed and gone before
// the job reads "cancelled"; then its folder is removed. False when there was nothing to stop.
bool stop(PreviewJob& job) {
    if (!job.open() || job.proc.is_none()) return false;
    job.cancelling = true;  // in the same GIL-held step as the test
    py::object proc = job.proc;
    if (attr_of(proc, "returncode").is_none()) kill_proc_tree(proc);
    job.status = py::str("cancelled");
    remove_tree(job.work);
    return true;
}

bool cancel(py::object product_id) {
    py::object job_obj = get(product_id);
    if (job_obj.is_none()) return false;
    return stop(cast_to<PreviewJob&>(job_obj));
}

// At interpreter exit: every running preview is stopped and every job's folder removed.
void _at_exit() {
    py::object m = mod();
    py::list jobs;
    {
        // A time-out: a signal handler may run this while its own thread holds the lock.
        py::object lock = attr_of(m, "_LOCK");
        const bool held = truth(pycall_method(lock, "acquire", py::arg("timeout") = 1.0));
        auto err = caught<py::error_already_set>([&] { jobs = list_of(pycall_method(attr_of(m, "_JOBS"), "values")); });
        if (held) pycall_method(lock, "release");
        if (err) throw *err;
    }
    for (py::handle h : jobs) {
        if (!py::isinstance<PreviewJob>(h)) continue;
        PreviewJob& job = cast_to<PreviewJob&>(h);
        auto err = caught<py::error_already_set>([&] {
            stop(job);
            if (!job.work.is_none() && truth(job.work)) remove_tree(job.work);
        });
        if (err && !is_ordinary(*err)) throw *err;
    }
}

// SIGTERM left at its default would end the interpreter without any clean-up: the previews are
// stopped first, then the signal takes its default course.
void _on_sigterm(py::object signum, py::object /*frame*/) {
    auto err = caught<py::error_already_set>([&] { pycall_method(mod(), "_at_exit"); });
    (void)err;  // the process goes down either way
    py::module_ signal = self_module("signal");
    pycall_method(signal, "signal", signum, attr_of(signal, "SIG_DFL"));
    py::module_ os = self_module("os");
    pycall_method(os, "kill", pycall_method(os, "getpid"), signum);
}

py::dict _env() {
    py::object paths = self_module("lorsa.paths");
    py::dict env = cast_to<py::dict>(attr_of(self_module("os"), "environ"));
    set_item(env, "PYTHONUTF8", py::str("1"));
    set_item(env, "PYTHONIOENCODING", py::str("utf-8"));
    set_item(env, "TQDM_DISABLE", py::str("1"));
    set_item(env, "OMP_NUM_THREADS", py::str("8"));
    set_item(env, "MKL_NUM_THREADS", py::str("8"));
    set_item(env, "LORSA_OVALD_TRAIN_DATA", str_of(pycall_method(paths, "train_cache_dir", "ovald")));
    return env;
}

void write_png(py::handle image, const std::string& path) {
    if (!is_ndarray(image)) {
        throw py::type_error("start: every image must be a numpy array, got " + type_name(image));
    }
    py::array keep;
    const cv::Mat img = image_mat(image, "start", keep);
    run_cv([&] {
        (void)cv::imwrite(path, img);  // an unsuccessful write only leaves the file out
    });
}

// Runs in the child between fork and exec: the child is killed when the thread that
// started it ends, and at once if that thread is already gone. It is also made a child
// subreaper (kept across exec): whatever its descendants orphan, a daemon that double-forks
// into a session of its own included, is re-parented to the child instead of to init, so
// the preview stays one tree that a cancel and the exit clean-up can walk.
py::cpp_function child_setup() {
    const pid_t parent = ::getpid();
    return py::cpp_function([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (::getppid() != parent) ::raise(SIGKILL);
    });
}

// The reader thread's body: launches the child, hands the outcome to start() through
// `slot` and `launched`, then follows the child's output.
void follow(py::object job_obj, py::object out_dir, py::list argv, py::dict kw, py::object launched, py::list slot) {
    PreviewJob& job = cast_to<PreviewJob&>(job_obj);
    py::object proc;
    auto err = caught<py::error_already_set>(
        [&] { proc = call_exit_safe(attr_of(self_module("subprocess"), "Popen"), py::make_tuple(argv), kw); });
    if (err) {
        slot[0] = err->value();
        call_method_exit_safe(launched, "set");
        return;
    }
    job.proc = proc;
    if (job.cancelling) kill_proc_tree(proc);  // start() gave the job up meanwhile
    slot[0] = py::bool_(true);
    call_method_exit_safe(launched, "set");
    pycall_method(mod(), "_reader", job_obj, out_dir);
}

py::object start(py::object product_id, py::object images, py::object prompt, py::object n,
                 py::object box_threshold, py::object background_prompt, py::object max_hyper,
                 py::object no_sam, py::object reuse_features) {
    py::object m = mod();
    // One start at a time per product: each cancels the job the one before it put in the
    // table, so starts made at once leave one running job and no child nobody tracks.
    py::object serial = pycall_method(attr_of(m, "_START_LOCKS"), "setdefault", product_id,
                                      pycall_method(self_module("threading"), "Lock"));
    Locked one_start(serial);
    pycall_method(m, "cancel", product_id);
    py::module_ os = self_module("os");
    py::object work = pycall_method(self_module("tempfile"), "mkdtemp", py::arg("prefix") = "ovald_pv_");
    py::object job_obj;
    std::exception_ptr failure = failure_of([&] {
        py::object join = attr_of(attr_of(os, "path"), "join");
        py::object good_dir = pycall(join, work, "good");
        py::object out_dir = pycall(join, work, "out");
        pycall_method(os, "makedirs", good_dir, py::arg("exist_ok") = true);
        pycall_method(os, "makedirs", out_dir, py::arg("exist_ok") = true);
        const py::ssize_t count = py_len(images);
        py::ssize_t i = 0;
        for (py::handle img : list_of(images)) {
            char name[32];
            std::snprintf(name, sizeof(name), "%03zd.png", i++);
            write_png(img, py_str(pycall(join, good_dir, name)));
        }

        py::list args;
        args.append(attr_of(self_module("sys"), "executable"));
        args.append(str_of(attr_of(m, "_SCRIPT")));
        args.append("--good_dir"), args.append(good_dir);
        args.append("--prompt"), args.append(prompt);
        args.append("--out_dir"), args.append(out_dir);
        args.append("--n"), args.append(str_of(n));
        args.append("--box_threshold"), args.append(str_of(box_threshold));
        args.append("--max_hyper"), args.append(str_of(max_hyper));
        args.append("--no_sam"), args.append(truth(no_sam) ? "true" : "false");
        py::object bg = pycall_method(background_prompt, "strip");
        if (py_len(bg) > 0) args.append("--background_prompt"), args.append(bg);
        if (truth(reuse_features)) args.append("--reuse_features");

        const long long ms = static_cast<long long>(wall_time() * 1000.0);
        job_obj = pycall_method(m, "PreviewJob", py::str("pv_" + std::to_string(ms)), product_id, py::arg("work") = work);
        PreviewJob& job = cast_to<PreviewJob&>(job_obj);
        job.total = pycall_method(self_module("builtins"), "min", py::int_(count), n);

        py::module_ sp = self_module("subprocess");
        py::dict kw;
        set_item(kw, "cwd", str_of(attr_of(m, "_LOGIC_DIR")));
        set_item(kw, "stdout", attr_of(sp, "PIPE"));
        set_item(kw, "stderr", attr_of(sp, "STDOUT"));
        set_item(kw, "text", py::cast(true));
        set_item(kw, "encoding", py::str("utf-8"));
        set_item(kw, "errors", py::str("replace"));
        set_item(kw, "bufsize", py::cast(1));
        set_item(kw, "env", pycall_method(m, "_env"));
        // its own session, so that a cancel finds everything it started
        set_item(kw, "start_new_session", py::cast(true));
        set_item(kw, "preexec_fn", child_setup());

        // The reader is an unnamed daemon thread that launches the child and ends with its
        // output; the job is returned once the child runs.
        py::object launched = pycall_method(self_module("threading"), "Event");
        py::list slot;
        slot.append(py::none());
        py::object body = py::cpp_function([job_obj, out_dir, args, kw, launched, slot] {
            follow(job_obj, out_dir, args, kw, launched, slot);
        });
        py::object thread = start_daemon_thread("", body);
        while (!event_wait(launched, 0.5)) {
            if (!truth(pycall_method(thread, "is_alive")) && !event_wait(launched, 0.0)) {
                raise(PyExc_RuntimeError, "start: the preview reader ended before launching the child");
            }
        }
        py::object outcome = slot[0];
        if (PyExceptionInstance_Check(outcome.ptr())) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(outcome.ptr())), outcome.ptr());
            throw py::error_already_set();
        }
        {
            Locked hold(attr_of(m, "_LOCK"));
            set_item(attr_of(m, "_JOBS"), product_id, job_obj);
        }
    });
    if (failure) {
        // A preview that does not reach the table leaves nothing behind: a child already
        // launched is stopped (or will be, by its reader, the moment it runs), its folder goes.
        if (job_obj) {
            PreviewJob& job = cast_to<PreviewJob&>(job_obj);
            job.cancelling = true;
            if (!job.proc.is_none() && attr_of(job.proc, "returncode").is_none()) kill_proc_tree(job.proc);
        }
        remove_tree(work);
        std::rethrow_exception(failure);
    }
    return job_obj;
}

}  // namespace

PYBIND11_MODULE(peek_tasks, m) {
    m.doc() =
        "Segmentation-preview jobs of the ovald module: background child process, progress, cancel.\n\n"
        "A preview child never outlives the interpreter: it is killed with its whole process tree on cancel,\n"
        "at exit and on a SIGTERM the program has not taken over, and by the kernel if the interpreter dies.";
    py::module_::import("numpy");
    py::object Path = py::module_::import("pathlib").attr("Path");
    py::object here = Path(m.attr("__file__")).attr("resolve")().attr("parent");
    m.attr("_HERE") = here;
    m.attr("_LOGIC_DIR") = here.attr("__truediv__")("_train").attr("__truediv__")("logic");
    m.attr("_SCRIPT") = m.attr("_LOGIC_DIR").attr("__truediv__")("preview_segmentation.py");
    m.attr("_JOBS") = py::dict();
    m.attr("_LOCK") = py::module_::import("threading").attr("Lock")();
    m.attr("_START_LOCKS") = py::dict();  // product id -> the lock that makes its starts take turns

    py::object re = py::module_::import("re");
    m.attr("_PROG_RE") = re.attr("compile")(R"(\[PL-PROG\]\s+(\w+)\s+(\d+)/(\d+))");
    m.attr("_STAGE_RE") = re.attr("compile")(R"(\[PREVIEW\]\s+STAGE\s+(\w+))");
    m.attr("_SAMPLE_RE") = re.attr("compile")(R"(\[PREVIEW\]\s+sample\s+(\d+)/(\d+))");
    m.attr("_RESULT_RE") = re.attr("compile")(R"(\[PREVIEW-RESULT\]\s+(\{.*\}))");
    py::dict labels;
    labels["full"] = "준비";
    labels["recluster"] = "재클러스터(max_hyper)";
    labels["assemble"] = "결과 수집";
    labels["grounding"] = "검출(GDINO)";
    labels["segmentation"] = "분할(SAM)";
    labels["cluster"] = "클러스터(MeanShift)";
    m.attr("_STAGE_LABEL") = labels;

    py::class_<PreviewJob>(m, "PreviewJob", py::dynamic_attr(), "The record of one segmentation preview run.")
        .def(py::init([](py::object job_id, py::object product_id, py::object status, py::object stage,
                         py::object current, py::object total, py::object eta_sec, py::object num_classes,
                         py::object samples, py::object error, py::object started_at, py::object log_tail,
                         py::object proc, py::object work, py::object stage_key, py::object stage_t0) {
                 PreviewJob j;
                 j.job_id = std::move(job_id);
                 j.product_id = std::move(product_id);
                 j.status = std::move(status);
                 j.stage = std::move(stage);
                 j.current = std::move(current);
                 j.total = std::move(total);
                 j.eta_sec = std::move(eta_sec);
                 j.num_classes = std::move(num_classes);
                 j.samples = samples.is_none() ? py::list() : samples;
                 j.error = std::move(error);
                 j.started_at = started_at.is_none() ? py::object(py::float_(wall_time())) : started_at;
                 j.log_tail = log_tail.is_none() ? py::list() : log_tail;
                 j.proc = std::move(proc);
                 j.work = std::move(work);
                 j._stage_key = std::move(stage_key);
                 j._stage_t0 = std::move(stage_t0);
                 return j;
             }),
             py::arg("job_id"), py::arg("product_id"), py::arg("status") = "running", py::arg("stage") = "모델 로드",
             py::arg("current") = 0, py::arg("total") = 0, py::arg("eta_sec") = py::none(),
             py::arg("num_classes") = py::none(), py::arg("samples") = py::none(), py::arg("error") = py::none(),
             py::arg("started_at") = py::none(), py::arg("log_tail") = py::none(), py::arg("proc") = py::none(),
             py::arg("work") = "", py::arg("_stage_key") = "", py::arg("_stage_t0") = 0.0,
             "A job record; lists start empty and started_at defaults to now.")
        .def_readwrite("job_id", &PreviewJob::job_id, "\"pv_\" and the creation time in whole milliseconds.")
        .def_readwrite("product_id", &PreviewJob::product_id, "The product the preview is for.")
        .def_readwrite("status", &PreviewJob::status,
                       "\"running\" while the child runs, then \"done\", \"error\" or \"cancelled\".")
        .def_readwrite("stage", &PreviewJob::stage, "Label of the current stage, shown to the user.")
        .def_readwrite("current", &PreviewJob::current, "Progress counter within the current stage.")
        .def_readwrite("total", &PreviewJob::total, "Size of the current stage.")
        .def_readwrite("eta_sec", &PreviewJob::eta_sec, "Estimated seconds left, or None.")
        .def_readwrite("num_classes", &PreviewJob::num_classes,
                       "Number of classes the child reports at the end, or None.")
        .def_readwrite("samples", &PreviewJob::samples, "Result samples, maps holding PNG data URLs.")
        .def_readwrite("error", &PreviewJob::error, "Failure text of a failed run, or None.")
        .def_readwrite("started_at", &PreviewJob::started_at, "Wall-clock time (seconds) the job was made.")
        .def_readwrite("log_tail", &PreviewJob::log_tail, "The latest output lines of the child.")
        .def_readwrite("proc", &PreviewJob::proc, "The running child process (subprocess.Popen), or None.")
        .def_readwrite("work", &PreviewJob::work, "Path of the job's temporary folder.")
        .def_readwrite("_stage_key", &PreviewJob::_stage_key)
        .def_readwrite("_stage_t0", &PreviewJob::_stage_t0)
        .def("to_dict", &PreviewJob::to_dict, "A snapshot of the job for the web client (twelve keys).")
        .def("__repr__", [](const PreviewJob& j) {
            return "PreviewJob(job_id=" + py_repr(j.job_id) + ", product_id=" + py_repr(j.product_id) +
                   ", status=" + py_repr(j.status) + ", stage=" + py_repr(j.stage) + ")";
        });

    m.def("start", &start, py::arg("product_id"), py::arg("images"), py::arg("prompt"), py::kw_only(),
          py::arg("n") = 20, py::arg("box_threshold") = 0.25, py::arg("background_prompt") = "",
          py::arg("max_hyper") = 3.5, py::arg("no_sam") = true, py::arg("reuse_features") = false,
          "Start a segmentation preview for a product (cancelling its previous one) and return the\n"
          "running job once its child process and reader thread run. images: the product's good frames\n"
          "(numpy arrays); prompt: what to find. A failure to make the work folder, write the images or\n"
          "launch the child reaches the caller; no job is registered then.");
    m.def("get", &get, py::arg("product_id"),
          "The product's latest preview job (running or finished), or None when it never had one.");
    m.def("cancel", &cancel, py::arg("product_id"),
          "Stop the product's running preview (its whole process tree); True when one was stopped.");
    m.def("_env", &_env, "The environment of the preview child: this process's, plus UTF-8 and thread settings.");
    m.def("_reader", &_reader, py::arg("job"), py::arg("out_dir"),
          "Follow the child's output until it ends, then finish the job and remove its folder.");
    m.def("_update_progress", &_update_progress, py::arg("job"), py::arg("stage_key"), py::arg("cur"),
          py::arg("total"), "Set the stage, counters and remaining-time estimate of a job.");
    m.def("_collect_samples", &_collect_samples, py::arg("out_dir"),
          "The result images in out_dir as sample maps of PNG data URLs, in index order.");
    m.def("_b64", &_b64, py::arg("path"), "One PNG file as a data URL.");
    m.def("_at_exit", &_at_exit, "Stop every running preview and remove every job's folder (run at exit).");
    m.def("_on_sigterm", &_on_sigterm, py::arg("signum"), py::arg("frame"),
          "SIGTERM handler: stop the previews, then let the signal end the process as by default.");

    // Previews never outlive the interpreter: stopped at exit, and on a SIGTERM that the program has
    // not taken over itself (signal handlers can be set from the main thread only).
    py::module_::import("atexit").attr("register")(m.attr("_at_exit"));
    py::module_ threading = py::module_::import("threading");
    if (threading.attr("current_thread")().is(threading.attr("main_thread")())) {
        py::module_ signal = py::module_::import("signal");
        if (signal.attr("getsignal")(signal.attr("SIGTERM")).equal(signal.attr("SIG_DFL"))) {
            signal.attr("signal")(signal.attr("SIGTERM"), m.attr("_on_sigterm"));
        }
    }
}
