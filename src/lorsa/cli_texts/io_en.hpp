// English guides of the io field-test commands. These exact texts are also the keys under
// which the Korean translations are found, so a change here must be made there too.
#pragma once

namespace lorsa::cli_texts {

// Provides the English help for testing I/O by hand: a quick list of commands here, and a full
// sequence in kIoWalkthrough, to which the banner sends first-time readers. The two texts share
// their setup, so an example changed in one usually has to change in the other. The fake PLC
// listens on 5020 and 5030 and the pulse goes to coil 0 on 5020, the port the inspector polls;
// sent to 5030 it would reach the PLC that only takes results, and no inspection would follow.
// Both texts are raw literals without a final newline, so whoever prints them supplies the line
// end.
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

  No PLC yet? Run fake ones, then point the site file's io section at them.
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

// The numbers form one chain and must change together. coil-pulse switches coil 0 on port 5020,
// the trigger section polls that coil there every 20 ms, the change from off to on starts one
// inspection, and the result goes to port 5030 as registers 100 to 103. With edge: rising the
// switch back off starts nothing, so one pulse gives one result and register 102 grows by one. A
// pulse shorter than the poll interval can fall between two polls and be missed. ledger_feed
// stands before plc_word_sink, so a verdict goes to the history first and to the PLC second.
inline constexpr const char* kIoWalkthrough = R"TXT(Fire a real digital-input trigger from outside and watch the result reach a PLC.

You need TWO fake PLCs, because the trigger and the result travel separately:

    trigger  ->  the inspector POLLS a coil       (port 5020 below)
    result   ->  the inspector WRITES registers   (port 5030 below)

Different ports, so one simulator cannot serve both.


1. Run the fake PLCs
--------------------

  One terminal for both ports:

    lorsa io fake-plc --host 0.0.0.0 --port 5020,5030 --watch-coils 0 --watch 100,101,102,103

  or one terminal each:

    lorsa io fake-plc --host 0.0.0.0 --port 5020 --watch-coils 0
    lorsa io fake-plc --host 0.0.0.0 --port 5030 --watch 100,101,102,103


2. Point the inspector at them: the site file's io section
----------------------------------------------------------

  "lorsa doctor" names the site file (config file); write this into it:

    io:
      camera:
        driver: file                 # file | drop_inbox | opencv | harvester
        params: {path: ./good_parts, loop: true}
      trigger:
        source: coil_watch           # software | coil_watch | hardware
        params: {host: 127.0.0.1, port: 5020, coil: 0, edge: rising}
      sinks:                         # every verdict goes to each of them, in this order
        - type: ledger_feed          # the product's history: logs/results.jsonl, NG images
          params: {}
        - type: plc_word_sink        # PLC holding registers: verdict, score, sequence, product code
          params: {host: 127.0.0.1, port: 5030}

  camera   driver and its params: file replays a folder of images (path,
           relative to where the server starts), drop_inbox watches a folder,
           opencv opens a video device or stream, harvester a GenICam camera.
  trigger  source and its params: coil_watch polls one coil (host, port,
           unit_id 1, coil, edge rising or falling, poll_ms 20);
           software is fired by "lorsa io trigger".
  sinks    a list of {type, params}: ledger_feed keeps the history,
           plc_word_sink writes registers 100/101/102/103 (host, port,
           unit_id 1, verdict_register, score_register, seq_register,
           product_register), relay_sink sets an OK/NG output.

  A product's own io.sinks (in its product.json) replaces this whole list:
  list ledger_feed there too, or that product's runs keep no history.

  Then start the server and a run (the trigger only produces an inspection
  while a run is active):

    lorsa serve
    curl -X POST http://127.0.0.1:8000/api/runtime/start -H "Content-Type: application/json" -d '{"product_id": "<id>"}'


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
  history:    one more line in the product's logs/results.jsonl
              (the server's start-up lines say where).)TXT";

}  // namespace lorsa::cli_texts
