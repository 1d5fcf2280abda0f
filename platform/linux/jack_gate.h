// Every JACK client of the process is opened and closed here. JACK is
// optional, and libjack can wait for good (a metadata database whose lock a
// killed client left behind) or crash (the same database cut short), even
// with no server running. So: no libjack call unless a server listens on its
// socket; a short-lived child process tries a client first; opens and closes
// run on a worker thread that is given up after a deadline. Once JACK failed
// to answer, it stays off for the rest of the process.
#pragma once
#include <jack/jack.h>

// Seconds a probe, an open or a close may take; sanitizer builds, several
// times slower, start and run their probe child slower too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define JACK_GATE_DEADLINE_S 8
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define JACK_GATE_DEADLINE_S 8
#endif
#endif
#ifndef JACK_GATE_DEADLINE_S
#define JACK_GATE_DEADLINE_S 2
#endif

// 1 when $KESTREL_NO_JACK turns JACK off (set and not "0").
int jack_gate_disabled();

// 1 when a JACK server (or PipeWire, which serves libjack on desktops)
// accepts connections on its socket; no libjack call.
int jack_gate_server_listening();

// 1 when a client could be opened now: not disabled, not given up, a server
// listening, and a probe client in a child process succeeded (recently).
int jack_gate_usable();

// jack_client_open with JackNoStartServer added, bounded; null when JACK is
// off or did not answer (logged once).
jack_client_t* jack_gate_open(const char* name, jack_options_t options, jack_status_t* status);

// jack_deactivate and jack_client_close, bounded: 0 when done, -1 when the
// close was given up (the client may still run its callbacks: keep what they
// use alive).
int jack_gate_close(jack_client_t* client);
