// The demo installation: the table of demo servlets shown on the index page,
// their registration with the server and the writing of the demo's files,
// index.html and favicon.ico, into the RAM drive.
#pragma once

#include <cstdint>
#include <string>

#include "httpd/httpd.h"

struct demo_servlet_entry {
    servlet_fn handler;
    const char *name;        // registered name and request path without '/'
    const char *description; // one line of the index page
    uint32_t methods;        // HTTPD_METHOD_ flags besides GET and HEAD; 0: those alone, as of old
};

enum { DEMO_SERVLET_ROWS = 7 }; // six servlets and the all-null end row
extern const demo_servlet_entry demo_servlet_table[DEMO_SERVLET_ROWS];

// Registers the six table servlets, "switch" and the uploads folder
// "uploads" (PUT and DELETE), gives the two upload servlets a body limit
// of the drive's free space and some room for the form's framing, and
// writes index.html and favicon.ico and makes the folder uploads.
// Returns 0 when all eight were registered, otherwise the
// non-zero result of the registration that failed (the later ones are then
// not attempted); the files are written either way and do not change the
// result.  Call on the main thread while the server runs.
int32_t install_servlets(void);

// The same for a site served from directory `root` ("/" for the top level):
// registers the servlets as install_servlets does, and the JSON servlet
// "api/status" for the site's scripts, makes `root`/uploads, and writes the
// index page
// as `root`/index.html only when the site has neither index.htm nor
// index.html there, and the icon as `root`/favicon.ico only when the site
// has none.  Returns as install_servlets.
int32_t install_servlets_for_site(const char *root);

// Installs the demo before the server starts, so that its first answer
// already finds everything in place: as install_servlets_for_site(`root`),
// or install_servlets for a null `root`, but with each servlet registered
// for good (httpd_register_servlet), which the server puts in place when it
// starts and before it answers.  What the other two print on the console is
// appended to `messages` instead, for the caller to show when it reports
// the installation.  Returns as install_servlets.
int32_t install_before_start(const char *root, std::string *messages);

// Formats into a 208-character buffer (a longer text is cut at 207
// characters) and writes the text without its terminator to the RAM drive
// file `handle`.  Returns fs_write's result, or -1 when formatting fails.
int32_t file_printf(int32_t handle, const char *format, ...) HTTPD_PRINTF_FORMAT(2, 3);
