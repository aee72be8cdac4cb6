"""Stand-in for the ovald module's preview script: what the prompt names, it does.

Records its command line, working folder, environment and input files into the JSON file
named by PREVIEW_RECORD (when set) and appends its process id to PREVIEW_PIDS (when set),
then behaves by mode: ok, fail, stall, grandchild, ownsession (a grandchild in a session of
its own), daemon (a grandchild that double-forks into a session of its own and lets go of
the output, as daemons do), badutf8, cr, badresult.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

p = argparse.ArgumentParser()
for opt in ("--good_dir", "--prompt", "--out_dir", "--n", "--box_threshold", "--max_hyper", "--no_sam",
            "--background_prompt"):
    p.add_argument(opt)
p.add_argument("--reuse_features", action="store_true")
a = p.parse_args()
mode = a.prompt

record = os.environ.get("PREVIEW_RECORD")
if record:
    env = {k: os.environ.get(k) for k in ("PYTHONUTF8", "PYTHONIOENCODING", "TQDM_DISABLE", "OMP_NUM_THREADS",
                                          "MKL_NUM_THREADS", "LORSA_OVALD_TRAIN_DATA")}
    with open(record + ".tmp", "w", encoding="utf-8") as f:
        json.dump({"argv": sys.argv, "cwd": os.getcwd(), "env": env, "pid": os.getpid(),
                   "good": sorted(os.listdir(a.good_dir))}, f)
    os.replace(record + ".tmp", record)
if os.environ.get("PREVIEW_PIDS"):
    with open(os.environ["PREVIEW_PIDS"], "a") as f:
        f.write(f"{os.getpid()}\n")


def say(line):
    print(line, flush=True)


def result_files(spec):
    src = os.path.join(a.good_dir, "000.png")
    for name in spec:
        shutil.copyfile(src, os.path.join(a.out_dir, name))


if mode == "ok":
    say("[PL-PROG] grounding 1/3")
    say("[PREVIEW] STAGE cluster")
    say("[PREVIEW] sample 1/2")
    say('[PREVIEW-RESULT] {"num_classes": 4, "other": 1}')
    result_files(["0_orig.png", "0_sam.png", "1_orig.png", "1_cluster.png", "3_orig.png"])
elif mode == "fail":
    for i in range(15):
        say(f"line {i}")
    sys.exit(3)
elif mode in ("stall", "grandchild", "ownsession"):
    if mode != "stall":
        gc = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"],
                              start_new_session=mode == "ownsession")
        with open(os.environ["PREVIEW_GRANDCHILD"], "w") as f:
            f.write(str(gc.pid))
    say("[PREVIEW] STAGE full")
    time.sleep(60)
elif mode == "daemon":
    r, w = os.pipe()
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:  # the daemon: its parent leaves at once, it keeps no output open
            os.write(w, str(os.getpid()).encode())
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2, r, w):
                os.dup2(null, fd)
            time.sleep(60)
        os._exit(0)
    os.close(w)
    daemon = os.read(r, 32).decode()
    os.wait()  # the middle process is gone: the daemon is an orphan from here on
    with open(os.environ["PREVIEW_GRANDCHILD"], "w") as f:
        f.write(daemon)
    say("[PREVIEW] STAGE full")
    time.sleep(60)
elif mode == "badutf8":
    sys.stdout.buffer.write(b"bad \xff\xfe line\n")
    sys.stdout.flush()
elif mode == "cr":
    sys.stdout.write("[PL-PROG] segmentation 1/4\r[PL-PROG] segmentation 2/4\r\n  tail kept \t\r\n")
    sys.stdout.flush()
elif mode == "badresult":
    os.mkdir(os.path.join(a.out_dir, "0_orig.png"))
