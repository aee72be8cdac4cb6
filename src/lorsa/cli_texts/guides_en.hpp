// English long guides of `lorsa help` and `lorsa ovald`. These exact texts are also the keys
// under which the Korean translations are found.
#pragma once

namespace lorsa::cli_texts {

// Holds long help guides as raw string literals, so quotes and backslashes inside them are text:
// the JSON body of the start call reaches the reader with its \" pairs intact. Each guide starts
// right after the opening parenthesis and ends without a newline; an extra line break or trailing
// space changes the key and its translation is no longer found. In this installation guide, a
// command belongs in part 1 or 2 only if it runs without a server, because the closing advice
// blames the machine or the configuration for failures there and the server for a failure in part
// 3.
inline constexpr const char* kInstallGuide = R"TXT(Check an installation, from the parts to the whole.

  Work from top to bottom. Everything in part 1 runs WITHOUT the server:
  when something fails there, the cause is the machine or the configuration,
  not the package. Part 2 needs no server either. Only part 3 needs one.


1. THE MACHINE ITSELF (no server)
---------------------------------

    lorsa doctor

  Shows what is installed, what is missing and where things are stored.
  Every inspection module is listed as usable or not, with the command
  that fixes it, for example:

    pip install "lorsa[ocr]"         OCR (needs PyTorch)
    pip install "lorsa[train]"       ovald training (needs PyTorch)
    pip install "lorsa[genicam]"     GenICam cameras
    pip install "lorsa[gpu]"         ONNX on the GPU
    lorsa models download --module detect


2. THE PARTS (no server)
------------------------

  Cameras: producers first, then the cameras that answer, with their serial
  numbers. Take a serial from that list.

    lorsa io cameras

  One frame from each driver, always to shot.jpg. Open it and look:

    lorsa io capture --driver harvester --param serial=14434208 -o shot.jpg
    lorsa io capture --driver file --path ./good_parts -o shot.jpg
    lorsa io capture --driver opencv --param device_index=0 -o shot.jpg

  Settle exposure, gain and size the same way, with more --param pairs,
  before you touch the dashboard:

    lorsa io capture --driver harvester --param serial=14434208 --param exposure_us=5000 -o shot.jpg

  The PLC. This only reads; it never writes to the registers:

    lorsa io sink-test plc_word_sink --host 192.168.0.10 --port 502

  No hardware yet? Run fake PLCs. Two ports, because the inspector POLLS a
  coil on one and WRITES registers to the other:

    lorsa io fake-plc --host 0.0.0.0 --port 5020,5030 --watch-coils 0 --watch 100,101,102,103

  One inspection by hand (a pulse on coil 0 of the fake PLC on port 5020):

    lorsa io coil-pulse --host 127.0.0.1 --port 5020 --coil 0

  The whole loop, step by step:

    lorsa io help --walkthrough


3. THE WHOLE THING (server running)
-----------------------------------

  Start the server (pick a spare port if 8000 is busy; "lorsa serve help"
  covers ports, remote access and running two at once):

    lorsa serve --port 8000

  Is it alive? On PowerShell write curl.exe: plain curl is an alias of
  Invoke-WebRequest, which takes other arguments and fails on -X and -d.

    curl http://127.0.0.1:8000/api/health

  Open http://127.0.0.1:8000 in a browser. A blank page means the front end
  failed to load: look at the browser console, not at the server log.

  One frame through the server:

    curl -X POST "http://127.0.0.1:8000/api/io/capture?driver=file" -o shot.jpg

  Fire the software trigger from outside (needs trigger.source: software):

    lorsa io trigger --url http://127.0.0.1:8000

  Run and stop from the command line. Take a product id from your own list:
  a fresh install has no products.

    curl http://127.0.0.1:8000/api/products
    curl -X POST http://127.0.0.1:8000/api/runtime/start -H "Content-Type: application/json" -d "{\"product_id\": \"demo\"}"
    curl http://127.0.0.1:8000/api/runtime/status
    curl -X POST http://127.0.0.1:8000/api/runtime/stop


4. WHEN SOMETHING IS WRONG
--------------------------

  Polling lines and raw library errors are hidden by the server. Show them
  by setting LORSA_DEBUG to 1 before starting it:

    set LORSA_DEBUG=1           (command prompt)
    $env:LORSA_DEBUG = "1"      (PowerShell)
    lorsa serve

  Keep a test run apart from the real setup: give it its own
  LORSA_CONFIG_DIR and LORSA_ARTIFACTS_DIR, and another port:

    lorsa serve --port 8010

  Which configuration file is in use, and where artifacts go:

    lorsa doctor

Order matters. When part 2 fails, the cause is the machine or the configuration;
when part 3 fails after part 2 passed, it is the server. A report that names
the part is much easier to act on.)TXT";

inline constexpr const char* kTrainGuide = R"TXT(Train your own anomaly model (ovald) and move it between machines.

  ovald is the one module with a long procedure: 10.3GB of foundation assets,
  about two hours of training, then a bundle carried to the line PCs.
  Check where you are with "lorsa doctor" at every step.


1. WHAT OVALD NEEDS
-------------------

  Inspecting:  a 0.1GB encoder and the trained bundle. No GPU.
  Training:    the 10.3GB of foundation assets and a GPU
               (about 12GB of video memory, about 2 hours).

  So a line PC never needs the 10.3GB: train on one machine, carry the bundle.

    pip install "lorsa[train]"

  brings timm, transformers, scipy and segment-anything. torch you install
  yourself, as a CUDA build: the package does not pull torch, because the CUDA
  variant cannot be expressed in package metadata, and a wrong pick would be
  very slow or replace the build you already have.


2. POINT LORSA AT THE FOUNDATION ASSETS
---------------------------------------

  Six files, about 10.3GB. They are pointed at, not copied:

    lorsa models link D:\ovald_assets

  finds pretrained_models/, logic/, imagenette2/ and models/ underneath and
  writes them to site.yaml, which survives a new terminal and a service restart.

  A different layout is named one folder or file at a time:

    LORSA_OVALD_SAM_DIR     the SAM checkpoints (sam_vit_h, sam_hq_vit_h)
    LORSA_OVALD_TEACHER     the teacher checkpoint (teacher_medium.pth)
    LORSA_OVALD_IMAGENET    the training part of imagenette2
    LORSA_OVALD_CKPT        RAM++, GroundingDINO, SAM-HQ

  Set them before "lorsa serve": the dashboard runs inside that server and
  inherits them. Then

    lorsa doctor

  must say "ovald: can train", and shows where each path came from.


3. TRAIN
--------

  In the dashboard: Products, create one with the ovald module, Teach,
  upload good samples (16 at least; the figures below are for 300 and more),
  Start training.

  Measured on a TITAN RTX with 300 samples:

    time           about 2 hours (the step count decides, not the sample count)
    video memory   about 11.5GB held (by the logical stage, for about 14 minutes)
    disk           1.1GB of training cache plus a 120MB bundle
    files          7 under the product's ovald folder

  The package refuses to start while the GPU is busy, a run is active or the
  disk is short.

  Fewer samples do not make it faster; salad_steps does:

    300 samples, 20000 steps   about 116 minutes
     50 samples, 20000 steps   about 114 minutes
    300 samples, 10000 steps   about 66 minutes

  More steps do not buy accuracy: 30000 and 70000 steps separated 17 good
  from 48 defective parts equally well, within the margin of error. Look at
  image resolution and sample count first.

  The "extract tags" button needs transformers below version 5; training does
  not (type the component prompt by hand).


4. CHECK WHAT YOU TRAINED
-------------------------

  The threshold is reported as how many good parts out of 100 would be judged
  NG. Read that instead of sigma:

    sigma 1.0   about 20 in 100 good parts flagged (catches everything)
    sigma 2.0   about 6 in 100 (the default)

  Raise sigma when the line stops too often; lower it when defects get
  through. The teaching screen tells which sigma would flag none of the
  samples.

  Defective samples, when you have any, set the threshold better than good
  ones alone, and they reveal when good and defective scores overlap so much
  that no threshold separates them: a model or image problem, not a
  threshold problem.


5. CARRY IT TO ANOTHER MACHINE
------------------------------

  On the training PC:

    lorsa product export demo -o demo.zip

  Teaching images are not included (they are photographs of your parts)
  unless you add --with-images:

    lorsa product export demo -o demo.zip --with-images

  On the line PC, which needs neither the 10.3GB nor a GPU:

    lorsa product import demo.zip

  A damaged package is refused, and an existing product is never overwritten
  silently. The dashboard offers both under Products.


6. WHEN IT GOES WRONG
---------------------

    lorsa doctor

  shows what is missing and the command that fixes it.

    set LORSA_DEBUG=1

  gives the full server logs.

    lorsa models import E:\ovald_assets

  takes the assets from a USB drive instead of the network.

Get "lorsa doctor" to say "can train" before you upload a single image.
Everything in section 3 assumes section 2 is done.)TXT";

}  // namespace lorsa::cli_texts
