// Segmentation previews of the self-trained ovald module as cancellable background jobs.
//
// A preview is the host's preview script run as a child of this interpreter; it takes
// minutes, so start() returns once the child runs and one daemon reader thread per job
// turns the child's output lines into progress on the job record, which the web server
// polls through get() and to_dict(). One job per product: a new start cancels the old.
//
// Job fields are Python objects read and written only with the GIL held, so each is
// replaced whole; the final status is written only while the job is still "running", in
// the same GIL-held step as that test, so a cancel always wins over the reader's ending.
#include "lorsa/_native/ndarray.hpp"
#include "lorsa/_native/support.hpp"

#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include <sys/types.h>
#include <signal.h>

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.modules.ovald.peek_tasks";
constexpr int kTailLines = 40;
constexpr int kErrorLines = 12;
constexpr int kDictTail = 8;
constexpr double kEtaMinSeconds = 0.5;
constexpr double kReclusterEta = 8.0;

py::object mod() { return py::module_::import(kModule); }

// A Python call on the reader's daemon thread: parked, not unwound, if the interpreter
// ends the thread inside it.
template <class... A>
py::object safe_call(py::handle fn, A&&... a) {
    return call_exit_safe(fn, py::make_tuple(std::forward<A>(a)...));
}

bool is_text(py::handle v, const char* s) {
    if (!PyUnicode_Check(v.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(v.ptr(), s) == 0 && !PyErr_Occurred();
}

// A new list with the items of a sequence (never the same list object).
py::list list_copy(py::handle seq) {
    PyObject* l = PySequence_List(seq.ptr());
    if (l == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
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

    py::dict to_dict() const {
        py::dict d;
        d["job_id"] = job_id;
        d["product_id"] = product_id;
        d["status"] = status;  // before samples: "done" is written after them
        d["stage"] = stage;
        d["current"] = current;
        d["total"] = total;
        d["eta_sec"] = eta_sec.is_none() ? py::object(py::none()) : py::object(py_int_exact(eta_sec));
        d["num_classes"] = num_classes;
        d["samples"] = samples;
        d["error"] = error;
        py::object elapsed = py::float_(wall_time()) - started_at;
        d["elapsed_sec"] = py_int_exact(elapsed);
        py::list tail(log_tail);
        const auto n = static_cast<py::ssize_t>(tail.size());
        d["log_tail"] = tail[py::slice(std::max<py::ssize_t>(0, n - kDictTail), n, 1)];
        return d;
    }
};

// Removes a folder tree, ignoring every error.
void remove_tree(py::handle path) {
    py::object rmtree = py::module_::import("shutil").attr("rmtree");
    py::dict kw;
    kw["ignore_errors"] = true;
    call_exit_safe(rmtree, py::make_tuple(path), kw);
}

// Kills the child's whole process group (the child leads its own session, so its own
// children are in it); where the group cannot be signalled for another reason than its
// being gone, the child alone.
void kill_tree(py::handle proc) {
    const long long pid = py_int(proc.attr("pid"));
    if (pid <= 0) return;
    if (::killpg(static_cast<pid_t>(pid), SIGKILL) == 0 || errno == ESRCH) return;
    try {
        call_method_exit_safe(proc, "kill");
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
}

// -- progress -------------------------------------------------------------------------

py::object label_of(py::handle key) {
    py::object labels = mod().attr("_STAGE_LABEL");
    return labels.attr("get")(key, key);
}

// The job is at stage `key`: its label shown, the clock restarted when the stage is new.
void enter_stage(PreviewJob& job, py::object key) {
    if (!str_eq(key, job._stage_key)) {
        job._stage_key = key;
        job._stage_t0 = py::float_(wall_time());
    }
    job.stage = label_of(key);
}

void _update_progress(PreviewJob& job, py::object stage_key, py::object cur, py::object total) {
    enter_stage(job, stage_key);
    job.current = cur;
    job.total = total;
    const double dt = wall_time() - py_float(job._stage_t0);
    if (cur > py::int_(0) && total > py::int_(0) && dt > kEtaMinSeconds) {
        const double rate = py_float(cur) / dt;
        const double left = (py_float(total) - py_float(cur)) / rate;
        job.eta_sec = py::float_(left > 0.0 ? left : 0.0);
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
    try {
        py::object obj = safe_call(py::module_::import("json").attr("loads"), text);
        if (!PyDict_Check(obj.ptr())) return;
        py::dict d = py::reinterpret_borrow<py::dict>(obj);
        if (!d.contains("num_classes")) return;
        job.num_classes = py_int_exact(d["num_classes"]);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
}

void handle_line(PreviewJob& job, py::handle raw) {
    py::object line = raw.attr("rstrip")();
    if (py::len(line) == 0) return;
    py::list tail = list_copy(job.log_tail);
    tail.append(line);
    const auto n = static_cast<py::ssize_t>(tail.size());
    job.log_tail = tail[py::slice(std::max<py::ssize_t>(0, n - kTailLines), n, 1)];

    py::object m = mod();
    py::object hit = m.attr("_PROG_RE").attr("search")(line);
    if (!hit.is_none()) {
        _update_progress(job, hit.attr("group")(1), py::int_(py_int(hit.attr("group")(2))),
                         py::int_(py_int(hit.attr("group")(3))));
        return;
    }
    hit = m.attr("_STAGE_RE").attr("search")(line);
    if (!hit.is_none()) {
        stage_line(job, hit.attr("group")(1));
        return;
    }
    hit = m.attr("_SAMPLE_RE").attr("search")(line);
    if (!hit.is_none()) {
        _update_progress(job, py::str("assemble"), py::int_(py_int(hit.attr("group")(1))),
                         py::int_(py_int(hit.attr("group")(2))));
        return;
    }
    hit = m.attr("_RESULT_RE").attr("search")(line);
    if (!hit.is_none()) result_line(job, hit.attr("group")(1));
}

// -- results ---------------------------------------------------------------------------

py::str _b64(py::object path) {
    py::object f = safe_call(py::module_::import("io").attr("open"), path, "rb");
    py::object data;
    try {
        data = call_method_exit_safe(f, "read");
    } catch (...) {
        call_method_exit_safe(f, "close");
        throw;
    }
    call_method_exit_safe(f, "close");
    py::dict kw;
    kw["newline"] = false;
    py::object b = call_exit_safe(py::module_::import("binascii").attr("b2a_base64"), py::make_tuple(data), kw);
    return py::str("data:image/png;base64,") + py::str(b.attr("decode")("ascii"));
}

py::list _collect_samples(py::object out_dir) {
    py::object join = py::module_::import("os.path").attr("join");
    py::object lexists = py::module_::import("os.path").attr("lexists");
    py::list out;
    for (long long i = 0;; ++i) {
        const std::string idx = std::to_string(i);
        py::object orig = safe_call(join, out_dir, idx + "_orig.png");
        if (!safe_call(lexists, orig).cast<bool>()) break;
        py::dict s;
        s["orig"] = _b64(orig);
        for (const char* kind : {"sam", "cluster"}) {
            py::object p = safe_call(join, out_dir, idx + "_" + kind + ".png");
            if (safe_call(lexists, p).cast<bool>()) s[kind] = _b64(p);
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
        try {
            if (job.proc.attr("returncode").is_none()) kill_tree(job.proc);
            call_method_exit_safe(job.proc, "wait");
        } catch (py::error_already_set& e2) {
            if (!is_ordinary(e2)) throw;
        }
    }
    if (is_text(job.status, "running")) {
        job.error = py::str("미리보기 실패:\n" + why);
        job.status = py::str("error");
    }
    remove_tree(job.work);
}

// The job's end once the output is over: cancelled, failed or done. A cancel may come at
// any moment while the results are collected, so the status is tested again right before
// the final writes, in the same GIL-held step as they are made.
void finish(PreviewJob& job, py::object out_dir) {
    py::object rc = call_method_exit_safe(job.proc, "wait");
    if (!is_text(job.status, "running")) {  // cancelled meanwhile
        remove_tree(job.work);
        return;
    }
    if (!rc.equal(py::int_(0))) {
        py::list tail(job.log_tail);
        const auto n = static_cast<py::ssize_t>(tail.size());
        py::object last = tail[py::slice(std::max<py::ssize_t>(0, n - kErrorLines), n, 1)];
        job.error = py::str("미리보기 실패:\n") + py::str("\n").attr("join")(last);
        job.status = py::str("error");
        remove_tree(job.work);
        return;
    }
    py::object samples;
    try {
        samples = safe_call(mod().attr("_collect_samples"), out_dir);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        if (is_text(job.status, "running")) {
            job.error = py::str("결과 수집 실패: " + error_text(e));
            job.status = py::str("error");
        }
        remove_tree(job.work);
        return;
    }
    if (is_text(job.status, "running")) {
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
    try {
        py::object getattr = py::module_::import("builtins").attr("getattr");
        if (!job.proc.is_none()) stdout_ = getattr(job.proc, "stdout", py::none());
        ready = !stdout_.is_none() && !py::bool_(getattr(stdout_, "closed", false));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    if (!ready) {
        PyErr_SetString(PyExc_AssertionError, "the preview child or its output is missing");
        py::error_already_set e;
        fail(job, e);
        throw e;
    }
    try {
        for (;;) {
            py::object line = call_method_exit_safe(stdout_, "readline");
            if (py::len(line) == 0) break;
            handle_line(job, line);
        }
        finish(job, out_dir);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        fail(job, e);
    }
}

// -- job table ----------------------------------------------------------------------------

struct Locked {
    py::object lock;
    explicit Locked(py::object l) : lock(std::move(l)) { lock.attr("acquire")(); }
    ~Locked() {
        try {
            lock.attr("release")();
        } catch (py::error_already_set&) {
        }
    }
};

py::object get(py::object product_id) {
    py::object m = mod();
    Locked hold(m.attr("_LOCK"));
    return m.attr("_JOBS").attr("get")(product_id);
}

bool cancel(py::object product_id) {
    py::object job_obj = get(product_id);
    if (job_obj.is_none()) return false;
    PreviewJob& job = job_obj.cast<PreviewJob&>();
    if (!is_text(job.status, "running") || job.proc.is_none()) return false;
    // Marked before the kill, in the same step as the test: the reader, which looks only
    // after the child has exited, then never takes the kill for a failure.
    job.status = py::str("cancelled");
    py::object proc = job.proc;
    if (proc.attr("returncode").is_none()) kill_tree(proc);
    remove_tree(job.work);
    return true;
}

py::dict _env() {
    py::object paths = py::module_::import("lorsa.paths");
    py::dict env = py::dict(py::module_::import("os").attr("environ"));
    env["PYTHONUTF8"] = "1";
    env["PYTHONIOENCODING"] = "utf-8";
    env["TQDM_DISABLE"] = "1";
    env["OMP_NUM_THREADS"] = "8";
    env["MKL_NUM_THREADS"] = "8";
    env["LORSA_OVALD_TRAIN_DATA"] = py::str(paths.attr("train_cache_dir")("ovald"));
    return env;
}

void write_png(py::handle image, const std::string& path) {
    if (!is_ndarray(image)) {
        throw py::type_error("start: every image must be a numpy array, got " + type_name(image));
    }
    py::array keep;
    const cv::Mat img = image_mat(image, "start", keep);
    try {
        GilRelease nogil;
        (void)cv::imwrite(path, img);  // an unsuccessful write only leaves the file out
    } catch (const cv::Exception& e) {
        raise_cv_error(e);
    }
}

py::object start(py::object product_id, py::object images, py::object prompt, py::object n,
                 py::object box_threshold, py::object background_prompt, py::object max_hyper,
                 py::object no_sam, py::object reuse_features) {
    py::object m = mod();
    m.attr("cancel")(product_id);
    py::module_ os = py::module_::import("os");
    py::object work = py::module_::import("tempfile").attr("mkdtemp")(py::arg("prefix") = "ovald_pv_");
    py::object job_obj;
    bool followed = false;  // the reader thread runs
    try {
        py::object join = os.attr("path").attr("join");
        py::object good_dir = join(work, "good");
        py::object out_dir = join(work, "out");
        os.attr("makedirs")(good_dir, py::arg("exist_ok") = true);
        os.attr("makedirs")(out_dir, py::arg("exist_ok") = true);
        const py::ssize_t count = py::len(images);
        py::ssize_t i = 0;
        for (py::handle img : images) {
            char name[32];
            std::snprintf(name, sizeof(name), "%03zd.png", i++);
            write_png(img, py_str(join(good_dir, name)));
        }

        py::list args;
        args.append(py::module_::import("sys").attr("executable"));
        args.append(py::str(m.attr("_SCRIPT")));
        args.append("--good_dir"), args.append(good_dir);
        args.append("--prompt"), args.append(prompt);
        args.append("--out_dir"), args.append(out_dir);
        args.append("--n"), args.append(py::str(n));
        args.append("--box_threshold"), args.append(py::str(box_threshold));
        args.append("--max_hyper"), args.append(py::str(max_hyper));
        args.append("--no_sam"), args.append(truth(no_sam) ? "true" : "false");
        py::object bg = background_prompt.attr("strip")();
        if (py::len(bg) > 0) args.append("--background_prompt"), args.append(bg);
        if (truth(reuse_features)) args.append("--reuse_features");

        const long long ms = static_cast<long long>(wall_time() * 1000.0);
        job_obj = m.attr("PreviewJob")(py::str("pv_" + std::to_string(ms)), product_id, py::arg("work") = work);
        PreviewJob& job = job_obj.cast<PreviewJob&>();
        job.total = py::module_::import("builtins").attr("min")(py::int_(count), n);

        py::module_ sp = py::module_::import("subprocess");
        py::dict kw;
        kw["cwd"] = py::str(m.attr("_LOGIC_DIR"));
        kw["stdout"] = sp.attr("PIPE");
        kw["stderr"] = sp.attr("STDOUT");
        kw["text"] = true;
        kw["encoding"] = "utf-8";
        kw["errors"] = "replace";
        kw["bufsize"] = 1;
        kw["env"] = m.attr("_env")();
        // its own session, so that a cancel can kill everything it started
        kw["start_new_session"] = true;
        job.proc = sp.attr("Popen")(args, **kw);
        {
            Locked hold(m.attr("_LOCK"));
            m.attr("_JOBS")[product_id] = job_obj;
        }
        // The reader is an unnamed daemon thread that ends with the child's output.
        start_daemon_thread("", py::module_::import("functools").attr("partial")(m.attr("_reader"), job_obj, out_dir));
        followed = true;
    } catch (...) {
        std::string why = "the preview could not be started";
        try {
            throw;
        } catch (py::error_already_set& e) {
            why = type_name(e.value()) + ": " + error_text(e);
        } catch (const std::exception& e) {
            why = e.what();
        } catch (...) {
        }
        // A child that nobody follows (the reader did not start, or an interrupt came in
        // between) is stopped rather than left writing into a pipe nobody reads, and its
        // job ends with the reason; a preview that never ran leaves no folder behind.
        if (job_obj && !followed) {
            PreviewJob& job = job_obj.cast<PreviewJob&>();
            if (!job.proc.is_none()) {
                try {
                    kill_tree(job.proc);
                    job.proc.attr("wait")(py::arg("timeout") = 5.0);
                } catch (py::error_already_set& e2) {
                    if (!is_ordinary(e2)) throw;
                }
            }
            if (is_text(job.status, "running")) {
                job.error = py::str("미리보기 실패:\n" + why);
                job.status = py::str("error");
            }
        }
        remove_tree(work);
        throw;
    }
    return job_obj;
}

}  // namespace

PYBIND11_MODULE(peek_tasks, m) {
    m.doc() = "Segmentation-preview jobs of the ovald module: background child process, progress, cancel";
    py::module_::import("numpy");
    py::object Path = py::module_::import("pathlib").attr("Path");
    py::object here = Path(m.attr("__file__")).attr("resolve")().attr("parent");
    m.attr("_HERE") = here;
    m.attr("_LOGIC_DIR") = here.attr("__truediv__")("_train").attr("__truediv__")("logic");
    m.attr("_SCRIPT") = m.attr("_LOGIC_DIR").attr("__truediv__")("preview_segmentation.py");
    m.attr("_JOBS") = py::dict();
    m.attr("_LOCK") = py::module_::import("threading").attr("Lock")();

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
        .def_readwrite("job_id", &PreviewJob::job_id)
        .def_readwrite("product_id", &PreviewJob::product_id)
        .def_readwrite("status", &PreviewJob::status)
        .def_readwrite("stage", &PreviewJob::stage)
        .def_readwrite("current", &PreviewJob::current)
        .def_readwrite("total", &PreviewJob::total)
        .def_readwrite("eta_sec", &PreviewJob::eta_sec)
        .def_readwrite("num_classes", &PreviewJob::num_classes)
        .def_readwrite("samples", &PreviewJob::samples)
        .def_readwrite("error", &PreviewJob::error)
        .def_readwrite("started_at", &PreviewJob::started_at)
        .def_readwrite("log_tail", &PreviewJob::log_tail)
        .def_readwrite("proc", &PreviewJob::proc)
        .def_readwrite("work", &PreviewJob::work)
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
          "running job once its child process and reader thread run.");
    m.def("get", &get, py::arg("product_id"), "The product's latest preview job, or None.");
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
}
