// tapwell on PulseAudio (or PipeWire's PulseAudio server): records the
// monitor of the default sink, the mix of everything the computer plays,
// following the default sink when it changes or goes away.
#pragma once

namespace tapwell {

// Sets up the capture and writes samples to standard output until SIGTERM
// or SIGINT (then 0 is returned) or until a write fails. A failing set-up
// step writes "failed: {message}{status}" and exits with the step's code:
// 3 no connection to the sound server, 4 no default sink or no usable
// format, 5 no record stream, 6 the stream cannot connect, 7 it does not
// start.
int run_capture();

}  // namespace tapwell
