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
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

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

Ref mod() { return self_module(kModule); }

// The UTF-8 of a str (false for anything else, and for a text with a lone surrogate, which
// has none). Runs no Python code.
bool utf8_text(const Ref& v, std::string& out) {
    if (!v.is_str()) return false;
    return !caught<PyError>([&] { out = Str(v).utf8(); });
}

// Whether v is a str of exactly the text s (ASCII), by its characters.
bool is_text(const Ref& v, const char* s) {
    std::string t;
    return utf8_text(v, t) && t == s;
}

// Whether v and w are both str of the same characters.
bool str_eq(const Ref& v, const Ref& w) {
    if (!v.is_str() || !w.is_str()) return false;
    std::string a, b;
    const bool va = utf8_text(v, a), vb = utf8_text(w, b);
    if (va && vb) return a == b;
    if (va != vb) return false;  // a text with a lone surrogate never equals one without
    return v.equals(w);
}

// v[len - keep:] of a list, by the list's own slicing.
Ref last_items(const List& l, std::size_t keep) {
    const auto n = static_cast<long long>(l.size());
    const Ref slice = self_module("builtins").getattr("slice");
    return l.item(slice(std::max<long long>(0, n - static_cast<long long>(keep)), n, 1));
}

// a / b by Python's rules (true division), exit-safe.
Ref true_div(const Ref& a, const Ref& b) { return self_module("operator").getattr("truediv")(a, b); }

// The PreviewJob class (registered with pybind11, which keeps it for the life of the process).
PyObject* g_job_type = nullptr;

struct PreviewJob {
    Ref job_id, product_id;
    Ref status = new_str("running");
    Ref stage = new_str("모델 로드");
    Ref current = to_python(0), total = to_python(0);
    Ref eta_sec = none(), num_classes = none();
    Ref samples, error = none(), started_at, log_tail;
    Ref proc = none();
    Ref work = new_str("");
    Ref _stage_key = new_str("");
    Ref _stage_t0 = to_python(0.0);
    // Set (with the GIL) the moment a cancel or an abandoned start takes the job over: the
    // reader then leaves its ending to them and never takes the kill for a failure.
    bool cancelling = false;

    // Still the reader's to end: running, and no cancel under way.
    bool open() const { return !cancelling && is_text(status, "running"); }

    Dict to_dict() const {
        Dict d = new_dict();
        d.set_item("job_id", job_id);
        d.set_item("product_id", product_id);
        d.set_item("status", status);  // before samples: "done" is written after them
        d.set_item("stage", stage);
        d.set_item("current", current);
        d.set_item("total", total);
        d.set_item("eta_sec", eta_sec.is_none() ? none() : Ref(py_int_exact(eta_sec)));
        d.set_item("num_classes", num_classes);
        d.set_item("samples", samples);
        d.set_item("error", error);
        Ref elapsed = py_sub(to_python(wall_time()), started_at);
        d.set_item("elapsed_sec", py_int_exact(elapsed));
        d.set_item("log_tail", last_items(as_list(log_tail), kDictTail));
        return d;
    }
};

// Removes a folder tree, ignoring every error.
void remove_tree(const Ref& path) {
    Ref rmtree = self_module("shutil").getattr("rmtree");
    Dict kw = new_dict();
    kw.set_item("ignore_errors", to_python(true));
    call_exit_safe(rmtree, tuple_of(path), kw);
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
void kill_proc_tree(const Ref& proc) {
    const long long pid = proc.getattr("pid").as_int();
    if (pid <= 0) return;
    TreeKill how;
    {
        GilRelease nogil;
        how = kill_tree(static_cast<pid_t>(pid), kKillWait);
    }
    if (how != TreeKill::no_proc) return;
    if (::killpg(static_cast<pid_t>(pid), SIGKILL) == 0 || errno == ESRCH) return;
    auto err = caught<PyError>([&] { proc.method("kill"); });
    if (err && !is_ordinary(*err)) throw *err;
}

// -- progress -------------------------------------------------------------------------

Ref label_of(const Ref& key) {
    Ref labels = mod().getattr("_STAGE_LABEL");
    return labels.method("get", key, key);
}

// The job is at stage `key`: its label shown, the clock restarted when the stage is new.
void enter_stage(PreviewJob& job, const Ref& key) {
    if (!str_eq(key, job._stage_key)) {
        job._stage_key = key;
        job._stage_t0 = to_python(wall_time());
    }
    job.stage = label_of(key);
}

// Counts stay Python integers of any length, and the estimate is Python's arithmetic on them.
void _update_progress(PreviewJob& job, const Ref& stage_key, const Ref& cur, const Ref& total) {
    enter_stage(job, stage_key);
    job.current = cur;
    job.total = total;
    const double dt = wall_time() - job._stage_t0.as_float();
    const Ref zero = to_python(0);
    if (cur.compare(Py_GT, zero) && total.compare(Py_GT, zero) && dt > kEtaMinSeconds) {
        const Ref rate = true_div(cur, to_python(dt));
        const Ref left = true_div(py_sub(total, cur), rate);
        job.eta_sec = left.compare(Py_GT, to_python(0.0)) ? left : to_python(0.0);
    } else {
        job.eta_sec = none();
    }
}

void stage_line(PreviewJob& job, const Ref& key) {
    enter_stage(job, key);
    if (is_text(key, "recluster")) job.eta_sec = to_python(kReclusterEta);
}

void result_line(PreviewJob& job, const Ref& text) {
    // Any failure leaves num_classes as it was; reading goes on.
    auto err = caught<PyError>([&] {
        Ref obj = self_module("json").method("loads", text);
        if (!obj.is_dict()) return;
        if (!obj.has("num_classes")) return;
        job.num_classes = py_int_exact(obj.item("num_classes"));
    });
    if (err && !is_ordinary(*err)) throw *err;
}

// Every call that may run Python code goes through the exit-safe call: callers may patch
// the patterns or the labels, and the interpreter may end this daemon thread inside them.
void handle_line(PreviewJob& job, const Ref& raw) {
    Ref line = raw.method("rstrip");
    if (line.len() == 0) return;
    List tail = list_of(job.log_tail);
    tail.append(line);
    job.log_tail = last_items(tail, kTailLines);

    Ref m = mod();
    const auto search = [&](const char* pattern) { return m.getattr(pattern).method("search", line); };
    const auto group = [](const Ref& hit, int i) { return hit.method("group", i); };
    Ref hit = search("_PROG_RE");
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
        _update_progress(job, new_str("assemble"), py_int_exact(group(hit, 1)), py_int_exact(group(hit, 2)));
        return;
    }
    hit = search("_RESULT_RE");
    if (!hit.is_none()) result_line(job, group(hit, 1));
}

// -- results ---------------------------------------------------------------------------

Str _b64(const Ref& path) {
    Ref f = self_module("io").method("open", path, "rb");
    Ref data;
    auto err = caught<PyError>([&] { data = f.method("read"); });
    f.method("close");  // also when reading failed
    if (err) throw *err;
    Dict kw = new_dict();
    kw.set_item("newline", to_python(false));
    Ref b = call_exit_safe(self_module("binascii").getattr("b2a_base64"), tuple_of(data), kw);
    return Str(py_add(new_str("data:image/png;base64,"), str_of(b.method("decode", "ascii"))));
}

List _collect_samples(const Ref& out_dir) {
    Ref join = self_module("os.path").getattr("join");
    Ref lexists = self_module("os.path").getattr("lexists");
    List out = new_list();
    for (long long i = 0;; ++i) {
        const std::string idx = std::to_string(i);
        Ref orig = join(out_dir, idx + "_orig.png");
        if (!lexists(orig).truth()) break;
        Dict s = new_dict();
        s.set_item("orig", _b64(orig));
        for (const char* kind : {"sam", "cluster"}) {
            Ref p = join(out_dir, idx + "_" + kind + ".png");
            if (lexists(p).truth()) s.set_item(kind, _b64(p));
        }
        out.append(s);
    }
    return out;
}

// Ends a job whose output could not be followed to its end: the child is stopped rather
// than left writing into a pipe nobody reads, and a job still running ends in "error" with
// the reason; the work folder goes in every case.
void fail(PreviewJob& job, const PyError& e) {
    const std::string why = error_value(e).type_name() + ": " + error_text(e);
    if (!job.proc.is_none()) {
        auto err = caught<PyError>([&] {
            if (job.proc.getattr("returncode").is_none()) kill_proc_tree(job.proc);
            job.proc.method("wait");
        });
        if (err && !is_ordinary(*err)) throw *err;
    }
    if (job.open()) {
        job.error = new_str("미리보기 실패:\n" + why);
        job.status = new_str("error");
    }
    remove_tree(job.work);
}

// The job's end once the output is over: cancelled, failed or done. A cancel may come at
// any moment while the results are collected, so the job is tested again right before the
// final writes, in the same GIL-held step as they are made.
void finish(PreviewJob& job, const Ref& out_dir) {
    Ref rc = job.proc.method("wait");
    if (!job.open()) {  // cancelled meanwhile
        remove_tree(job.work);
        return;
    }
    if (!rc.equals(to_python(0))) {
        Ref last = last_items(as_list(job.log_tail), kErrorLines);
        job.error = py_add(new_str("미리보기 실패:\n"), new_str("\n").method("join", last));
        job.status = new_str("error");
        remove_tree(job.work);
        return;
    }
    Ref samples;
    auto err = caught<PyError>([&] { samples = mod().method("_collect_samples", out_dir); });
    if (err) {
        if (!is_ordinary(*err)) throw *err;
        const std::string why = error_text(*err);
        if (job.open()) {
            job.error = new_str("결과 수집 실패: " + why);
            job.status = new_str("error");
        }
        remove_tree(job.work);
        return;
    }
    if (job.open()) {
        job.samples = samples;
        job.stage = new_str("완료");
        job.current = to_python(0);
        job.total = to_python(0);
        job.eta_sec = to_python(0.0);
        job.status = new_str("done");  // last: a poller that sees "done" finds the samples
    }
    remove_tree(job.work);
}

void _reader(PreviewJob& job, const Ref& out_dir) {
    // Precondition: the child and its open output. A job without them still ends (in
    // "error", folder removed) rather than staying "running" with nobody to finish it.
    Ref stdout_ = none();
    bool ready = false;
    auto err = caught<PyError>([&] {
        Ref getattr = self_module("builtins").getattr("getattr");
        if (!job.proc.is_none()) stdout_ = getattr(job.proc, "stdout", none());
        ready = !stdout_.is_none() && !getattr(stdout_, "closed", false).truth();
    });
    if (err && !is_ordinary(*err)) throw *err;
    if (!ready) {
        auto missing = caught<PyError>([] { raise(PyExc_AssertionError, "the preview child or its output is missing"); });
        fail(job, *missing);
        throw *missing;
    }
    err = caught<PyError>([&] {
        for (;;) {
            Ref line = stdout_.method("readline");
            if (line.len() == 0) break;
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
    Ref lock;
    // exit-safe: request threads may be daemon threads
    explicit Locked(Ref l) : lock(std::move(l)) { lock.method("acquire"); }
    ~Locked() {
        (void)caught<PyError>([&] { lock.method("release"); });
    }
};

Ref get(const Ref& product_id) {
    Ref m = mod();
    Locked hold(m.getattr("_LOCK"));
    return m.getattr("_JOBS").method("get", product_id);
}

// Takes a running job over and stops it: its whole process tree is killed and gone before
// the job reads "cancelled"; then its folder is removed. False when there was nothing to stop.
bool stop(PreviewJob& job) {
    if (!job.open() || job.proc.is_none()) return false;
    job.cancelling = true;  // in the same GIL-held step as the test
    Ref proc = job.proc;
    if (proc.getattr("returncode").is_none()) kill_proc_tree(proc);
    job.status = new_str("cancelled");
    remove_tree(job.work);
    return true;
}

bool cancel(const Ref& product_id) {
    Ref job_obj = get(product_id);
    if (job_obj.is_none()) return false;
    return stop(job_obj.to<PreviewJob&>());
}

// At interpreter exit: every running preview is stopped and every job's folder removed.
void _at_exit() {
    Ref m = mod();
    List jobs = new_list();
    {
        // A time-out: a signal handler may run this while its own thread holds the lock.
        Ref lock = m.getattr("_LOCK");
        const bool held = lock.method("acquire", py::arg("timeout") = 1.0).truth();
        auto err = caught<PyError>([&] { jobs = list_of(m.getattr("_JOBS").method("values")); });
        if (held) lock.method("release");
        if (err) throw *err;
    }
    for (const Ref& h : jobs.elements()) {
        if (!is_instance(h, Ref::borrow(g_job_type))) continue;
        PreviewJob& job = h.to<PreviewJob&>();
        auto err = caught<PyError>([&] {
            stop(job);
            if (!job.work.is_none() && truth(job.work)) remove_tree(job.work);
        });
        if (err && !is_ordinary(*err)) throw *err;
    }
}

// SIGTERM left at its default would end the interpreter without any clean-up: the previews are
// stopped first, then the signal takes its default course.
void _on_sigterm(const Ref& signum, const Ref& /*frame*/) {
    auto err = caught<PyError>([&] { mod().method("_at_exit"); });
    (void)err;  // the process goes down either way
    Ref signal = self_module("signal");
    signal.method("signal", signum, signal.getattr("SIG_DFL"));
    Ref os = self_module("os");
    os.method("kill", os.method("getpid"), signum);
}

Dict _env() {
    Ref paths = self_module("lorsa.paths");
    // a copy of the environment, as dict(os.environ)
    Dict env(self_module("builtins").getattr("dict")(self_module("os").getattr("environ")));
    env.set_item("PYTHONUTF8", new_str("1"));
    env.set_item("PYTHONIOENCODING", new_str("utf-8"));
    env.set_item("TQDM_DISABLE", new_str("1"));
    env.set_item("OMP_NUM_THREADS", new_str("8"));
    env.set_item("MKL_NUM_THREADS", new_str("8"));
    env.set_item("LORSA_OVALD_TRAIN_DATA", str_of(paths.method("train_cache_dir", "ovald")));
    return env;
}

void write_png(const Ref& image, const std::string& path) {
    if (!is_ndarray(image)) {
        throw py::type_error("start: every image must be a numpy array, got " + type_name(image));
    }
    Array keep;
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
Ref child_setup() {
    const pid_t parent = ::getpid();
    return function_of([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (::getppid() != parent) ::raise(SIGKILL);
    });
}

// How the launch went, handed from the reader thread to start(): the launch's error, if it
// failed. Written before `launched` is set, read after it is.
struct Launch {
    std::optional<PyError> failed;
};

// The reader thread's body: launches the child, hands the outcome to start() through
// `launch` and `launched`, then follows the child's output.
void follow(const Ref& job_obj, const Ref& out_dir, const List& argv, const Dict& kw, const Ref& launched,
            const std::shared_ptr<Launch>& launch) {
    PreviewJob& job = job_obj.to<PreviewJob&>();
    Ref proc;
    auto err = caught<PyError>(
        [&] { proc = call_exit_safe(self_module("subprocess").getattr("Popen"), tuple_of(argv), kw); });
    if (err) {
        launch->failed = std::move(err);
        launched.method("set");
        return;
    }
    job.proc = proc;
    if (job.cancelling) kill_proc_tree(proc);  // start() gave the job up meanwhile
    launched.method("set");
    mod().method("_reader", job_obj, out_dir);
}

Ref start(const Ref& product_id, const Ref& images, const Ref& prompt, const Ref& n, const Ref& box_threshold,
          const Ref& background_prompt, const Ref& max_hyper, const Ref& no_sam, const Ref& reuse_features) {
    Ref m = mod();
    // One start at a time per product: each cancels the job the one before it put in the
    // table, so starts made at once leave one running job and no child nobody tracks.
    Ref serial = m.getattr("_START_LOCKS").method("setdefault", product_id, self_module("threading").method("Lock"));
    Locked one_start(serial);
    m.method("cancel", product_id);
    Ref os = self_module("os");
    Ref work = self_module("tempfile").method("mkdtemp", py::arg("prefix") = "ovald_pv_");
    Ref job_obj;
    std::exception_ptr failure = failure_of([&] {
        Ref join = os.getattr("path").getattr("join");
        Ref good_dir = join(work, "good");
        Ref out_dir = join(work, "out");
        os.method("makedirs", good_dir, py::arg("exist_ok") = true);
        os.method("makedirs", out_dir, py::arg("exist_ok") = true);
        const std::size_t count = images.len();
        py::ssize_t i = 0;
        for (const Ref& img : images.elements()) {
            char name[32];
            std::snprintf(name, sizeof(name), "%03zd.png", i++);
            write_png(img, join(good_dir, name).str());
        }

        List args = new_list();
        const auto add = [&](const char* text) { args.append(new_str(text)); };
        args.append(self_module("sys").getattr("executable"));
        args.append(str_of(m.getattr("_SCRIPT")));
        add("--good_dir"), args.append(good_dir);
        add("--prompt"), args.append(prompt);
        add("--out_dir"), args.append(out_dir);
        add("--n"), args.append(str_of(n));
        add("--box_threshold"), args.append(str_of(box_threshold));
        add("--max_hyper"), args.append(str_of(max_hyper));
        add("--no_sam"), add(no_sam.truth() ? "true" : "false");
        Ref bg = background_prompt.method("strip");
        if (bg.len() > 0) add("--background_prompt"), args.append(bg);
        if (reuse_features.truth()) add("--reuse_features");

        const long long ms = static_cast<long long>(wall_time() * 1000.0);
        job_obj = m.method("PreviewJob", new_str("pv_" + std::to_string(ms)), product_id, py::arg("work") = work);
        PreviewJob& job = job_obj.to<PreviewJob&>();
        job.total = self_module("builtins").method("min", to_python(count), n);

        Ref sp = self_module("subprocess");
        Dict kw = new_dict();
        kw.set_item("cwd", str_of(m.getattr("_LOGIC_DIR")));
        kw.set_item("stdout", sp.getattr("PIPE"));
        kw.set_item("stderr", sp.getattr("STDOUT"));
        kw.set_item("text", to_python(true));
        kw.set_item("encoding", new_str("utf-8"));
        kw.set_item("errors", new_str("replace"));
        kw.set_item("bufsize", to_python(1));
        kw.set_item("env", m.method("_env"));
        // its own session, so that a cancel finds everything it started
        kw.set_item("start_new_session", to_python(true));
        kw.set_item("preexec_fn", child_setup());

        // The reader is an unnamed daemon thread that launches the child and ends with its
        // output; the job is returned once the child runs.
        Ref launched = self_module("threading").method("Event");
        auto launch = std::make_shared<Launch>();
        Ref body = function_of([job_obj, out_dir, args, kw, launched, launch] {
            follow(job_obj, out_dir, args, kw, launched, launch);
        });
        Ref thread = start_daemon_thread("", body);
        while (!event_wait(launched, 0.5)) {
            if (!thread.method("is_alive").truth() && !event_wait(launched, 0.0)) {
                raise(PyExc_RuntimeError, "start: the preview reader ended before launching the child");
            }
        }
        if (launch->failed) {
            // taken out, so the reader's copy of `launch` holds no Python object when it goes
            PyError failed = std::move(*launch->failed);
            launch->failed.reset();
            throw failed;
        }
        {
            Locked hold(m.getattr("_LOCK"));
            m.getattr("_JOBS").set_item(product_id, job_obj);
        }
    });
    if (failure) {
        // A preview that does not reach the table leaves nothing behind: a child already
        // launched is stopped (or will be, by its reader, the moment it runs), its folder goes.
        if (job_obj) {
            PreviewJob& job = job_obj.to<PreviewJob&>();
            job.cancelling = true;
            if (!job.proc.is_none() && job.proc.getattr("returncode").is_none()) kill_proc_tree(job.proc);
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
    import_module("numpy");
    Ref Path = import_module("pathlib").getattr("Path");
    Ref here = Path(attr_of(m, "__file__")).method("resolve").getattr("parent");
    set_attr(m, "_HERE", here);
    Ref logic_dir = here.method("__truediv__", "_train").method("__truediv__", "logic");
    set_attr(m, "_LOGIC_DIR", logic_dir);
    set_attr(m, "_SCRIPT", logic_dir.method("__truediv__", "preview_segmentation.py"));
    set_attr(m, "_JOBS", new_dict());
    set_attr(m, "_LOCK", import_module("threading").method("Lock"));
    set_attr(m, "_START_LOCKS", new_dict());  // product id -> the lock that makes its starts take turns

    Ref re = import_module("re");
    set_attr(m, "_PROG_RE", re.method("compile", R"(\[PL-PROG\]\s+(\w+)\s+(\d+)/(\d+))"));
    set_attr(m, "_STAGE_RE", re.method("compile", R"(\[PREVIEW\]\s+STAGE\s+(\w+))"));
    set_attr(m, "_SAMPLE_RE", re.method("compile", R"(\[PREVIEW\]\s+sample\s+(\d+)/(\d+))"));
    set_attr(m, "_RESULT_RE", re.method("compile", R"(\[PREVIEW-RESULT\]\s+(\{.*\}))"));
    Dict labels = new_dict();
    labels.set_item("full", new_str("준비"));
    labels.set_item("recluster", new_str("재클러스터(max_hyper)"));
    labels.set_item("assemble", new_str("결과 수집"));
    labels.set_item("grounding", new_str("검출(GDINO)"));
    labels.set_item("segmentation", new_str("분할(SAM)"));
    labels.set_item("cluster", new_str("클러스터(MeanShift)"));
    set_attr(m, "_STAGE_LABEL", labels);

    py::class_<PreviewJob> job_class(m, "PreviewJob", py::dynamic_attr(), "The record of one segmentation preview run.");
    g_job_type = Ref(job_class).into_raw();  // kept, as pybind11 keeps the class
    job_class
        .def(py::init([](Ref job_id, Ref product_id, Ref status, Ref stage, Ref current, Ref total, Ref eta_sec,
                         Ref num_classes, Ref samples, Ref error, Ref started_at, Ref log_tail, Ref proc, Ref work,
                         Ref stage_key, Ref stage_t0) {
                 PreviewJob j;
                 j.job_id = std::move(job_id);
                 j.product_id = std::move(product_id);
                 j.status = std::move(status);
                 j.stage = std::move(stage);
                 j.current = std::move(current);
                 j.total = std::move(total);
                 j.eta_sec = std::move(eta_sec);
                 j.num_classes = std::move(num_classes);
                 j.samples = samples.is_none() ? Ref(new_list()) : samples;
                 j.error = std::move(error);
                 j.started_at = started_at.is_none() ? to_python(wall_time()) : started_at;
                 j.log_tail = log_tail.is_none() ? Ref(new_list()) : log_tail;
                 j.proc = std::move(proc);
                 j.work = std::move(work);
                 j._stage_key = std::move(stage_key);
                 j._stage_t0 = std::move(stage_t0);
                 return j;
             }),
             py::arg("job_id"), py::arg("product_id"), py::arg("status") = "running", py::arg("stage") = "모델 로드",
             py::arg("current") = 0, py::arg("total") = 0, py::arg("eta_sec") = none(),
             py::arg("num_classes") = none(), py::arg("samples") = none(), py::arg("error") = none(),
             py::arg("started_at") = none(), py::arg("log_tail") = none(), py::arg("proc") = none(),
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
    import_module("atexit").method("register", attr_of(m, "_at_exit"));
    Ref threading = import_module("threading");
    if (threading.method("current_thread").is(threading.method("main_thread"))) {
        Ref signal = import_module("signal");
        if (signal.method("getsignal", signal.getattr("SIGTERM")).equals(signal.getattr("SIG_DFL"))) {
            signal.method("signal", signal.getattr("SIGTERM"), attr_of(m, "_on_sigterm"));
        }
    }
}
