// English guides of the io field-test commands. These exact texts are also the keys under
// which the Korean translations are found, so a change here must be made there too.
#pragma once

namespace lorsa::cli_texts {

inline constexpr const char* kIoExamples = R"TXT(I/O is tested by hand here. Everything here also exists in the dashboard;
the command line is faster on site and can be scripted.

--------------------------------------------------------------------------
  Setting up a trigger for the first time? Do not start here - start there:

      lorsa io help --walkthrough

  It walks the whole loop in order: fire a trigger from another machine
  and watch the verdict arrive at the PLC. This page is a list, not an order.
--------------------------------------------------------------------------

  Is the PLC reachable?
    lorsa io sink-test plc_word_sink --host 192.168.0.10 --port 502

  No PLC yet? Run fake ones, then point the dashboard at them.
  Two ports: the inspector POLLS a coil on one and WRITES registers to the other.
    lorsa io fake-plc --host 0.0.0.0 --port 5020,5030 --watch-coils 0 --watch 100,101,102,103

  Fake a digital-input trigger by toggling a coil (this is what fires one inspection).
    lorsa io coil-pulse --host 127.0.0.1 --port 5020 --coil 0

  Which industrial cameras can this machine see?
    lorsa io cameras

  Grab one frame and look at it.
    lorsa io capture --driver harvester --param serial=14434208 -o shot.jpg
    lorsa io capture --driver file --path ./good_parts -o shot.jpg

  Tell a running inspector to take a shot now (needs trigger.source: software).
    lorsa io trigger --url http://192.168.0.20:8000

Every command except trigger works WITHOUT a running server, so this kit is
how you find out why the server will not start.

"lorsa io <action> --help" shows every option for one action.)TXT";

inline constexpr const char* kIoWalkthrough = R"TXT(Fire a real digital-input trigger from outside and watch the result reach a PLC.

You need TWO fake PLCs, because the trigger and the result travel separately:

    trigger  ->  the inspector POLLS a coil       (dashboard default port 5020)
    result   ->  the inspector WRITES registers   (dashboard default port 5030)

Different ports, so one simulator cannot serve both.


1. Run the fake PLCs
--------------------

  One terminal for both ports:

    lorsa io fake-plc --host 0.0.0.0 --port 5020,5030 --watch-coils 0 --watch 100,101,102,103

  or one terminal each:

    lorsa io fake-plc --host 0.0.0.0 --port 5020 --watch-coils 0
    lorsa io fake-plc --host 0.0.0.0 --port 5030 --watch 100,101,102,103


2. Point the inspector at them (dashboard, I/O screen)
------------------------------------------------------

  1) Section (2) Trigger: source "coil_watch", PLC address 127.0.0.1,
     port 5020, coil 0, edge rising. Save.
  2) Section (3) Output: enable Modbus TCP, PLC address 127.0.0.1,
     port 5030, registers 100/101/102/103. Save.
  3) Start a run. The trigger only produces an inspection while a run is active:
     with the run stopped the coil still toggles, but nothing writes to 5030.


3. Fire it
----------

    lorsa io coil-pulse --host 127.0.0.1 --port 5020 --coil 0

  One pulse = one rising edge = one inspection.
  Give this machine's own network address instead of 127.0.0.1
  to fire it from another PC.


4. What you see
---------------

  port 5020:  coil 0 goes on, then off.
  port 5030:  reg 100 = 1 (OK) or 2 (NG)
              reg 101 = score
              reg 102 = sequence (increments)
              reg 103 = product id
  dashboard:  one more result in the list.

The "Toggle coil (test)" button on the dashboard's I/O screen does the same
from inside the server; it is quicker when you only want to see it work.)TXT";

}  // namespace lorsa::cli_texts
