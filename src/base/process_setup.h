#ifndef CRAU_BASE_PROCESS_SETUP_H_
#define CRAU_BASE_PROCESS_SETUP_H_

// How the process is set up for a run, on the main thread before any other
// thread starts and before any file is opened.
//
// A port gives: failed writes that come back as errors rather than end the
// process, and a way to hold the three standard descriptors so that no
// file the run opens takes their number. The allocator's settings are
// malloc_tuning.h's.

namespace crau {

// Has a write to a closed pipe, or past the file size limit, fail with an
// error (EPIPE, EFBIG) to be reported rather than end the process by a
// signal: SIGPIPE and SIGXFSZ are ignored.
void ignore_write_failure_signals();

// Puts /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no file the run opens takes their place (an image file on descriptor 2
// would receive the diagnostic). Descriptor 1 gets it read-only, so that
// writing to a closed standard output still fails.
void reserve_standard_descriptors();

}  // namespace crau

#endif  // CRAU_BASE_PROCESS_SETUP_H_
