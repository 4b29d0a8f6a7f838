// Error reports of the step-generation layer. Every report is one text of at most 511
// characters handed to the logging callback, standard error until the host installs
// its own. Reports never stop the program.
#pragma once

namespace zelto::chelper {

using log_callback_fn = void (*)(const char* text);

// Formats like printf into a 512-byte buffer (cut to 511 characters) and hands the
// text to the logging callback.
void errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// errorf of "Got error %d in %s: (%d)%s" with rc, where, errno and its text.
void report_errno(const char* where, int rc);

// Replaces the logging callback; null restores the default (text and a line feed on
// standard error). The callback may be called from any thread.
void set_log_callback(log_callback_fn cb);

// Names the calling thread; the kernel keeps at most 15 characters. Returns 0 or the
// error number.
int set_thread_name(const char* name);

}  // namespace zelto::chelper
