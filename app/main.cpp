// Program entry and operator console: starts the socket library and the
// tick thread, creates the RAM drive, runs the server on its own thread,
// installs the demo and waits for the operator's Y/N answer (or an
// interrupt: Ctrl-C, SIGTERM) before shutting everything down in order.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>

#include "app/access_log.h"
#include "app/install.h"
#include "app/site.h"
#include "demo_servlets/demo_servlets.h"
#include "httpd/console.h"
#include "httpd/httpd.h"
#include "platform/platform.h"
#include "ramdrive/fs.h"

static std::atomic<int> tick_stop{0};
static uint16_t demo_port = 80;
static std::string serve_root = "/";     // set before the server thread starts
static const char *demo_bind = nullptr;  // --bind ADDRESS, as given
static uint32_t drive_size = 8192;       // --drive-size BYTES: the writable drive
static const char *access_log = nullptr; // --access-log FILE, "-" standard output

enum { ANSWER_BUF = 124 };  // a line of up to 123 characters and its terminator
enum { EXIT_NO_START = 3 }; // the server could not start (1: the site, 2: an option or setting)

// Console output reaches its reader at once, also through a pipe.
// The dialogue goes through the console writer behind the server's lines,
// and has reached the console when say returns.
static void say(const char *text) { httpd_console_say(text); }

static int tick_thread(void *) {
    plat_set_highest_priority();
    if (tick_stop.load()) return 0;
    for (;;) {
        plat_sleep_ms(10);
        int stop = tick_stop.load();
        plat_ticks_advance(1); // the pass that sees the flag still ticks
        if (stop) return 0;
    }
}

static std::atomic<int> server_returned{0}; // httpd_run has returned: it failed to start, or stopped

static int httpd_thread(void *) {
    httpd_run(serve_root.c_str(), 32768, 2048);
    server_returned = 1;
    return 0;
}

static void *start_thread(plat_thread_fn body) { return plat_start_thread(body, nullptr); }

// Reads one console line into `buf` without its line end.  Returns 1 for a
// line (0 when it was too long for the buffer and so is no valid answer),
// -1 at the end of input, -2 when an interrupt (Ctrl-C, SIGTERM) arrived.
// After the end of input each call waits for an interrupt alone: the prompt
// stops repeating, the server keeps serving until the interrupt asks for
// the shut-down.
static int read_line(char *buf, size_t size) {
    size_t len = 0;
    bool too_long = false;
    for (;;) {
        char ch;
        int r = plat_console_read(&ch);
        if (r == PLAT_CONSOLE_INTERRUPT) return -2;
        if (r == PLAT_CONSOLE_END) {
            if (len == 0) return -1;
            break;
        }
        if (ch == '\n') break;
        if (len + 1 < size)
            buf[len++] = ch;
        else
            too_long = true;
    }
    if (len > 0 && buf[len - 1] == '\r') len--;
    buf[len] = 0;
    return too_long ? 0 : 1;
}

// 1 for yes, 0 for no.  After the end of input it waits for an interrupt, which
// counts as yes.
static int ask_yes_no(const char *prompt) {
    char answer[ANSWER_BUF];
    static bool input_ended = false;
    for (;;) {
        if (!input_ended) {
            say((std::string(prompt) + " <Y/N>: ").c_str());
        }
        int r = read_line(answer, sizeof answer);
        if (r == -2) return 1;
        if (r == -1) {
            input_ended = true;
            continue;
        }
        if (r == 1 && strlen(answer) == 1) {
            char ch = answer[0];
            if (ch == 'y' || ch == 'Y') return 1;
            if (ch == 'n' || ch == 'N') return 0;
        }
    }
}

// The site given with --image or --www, mounted as drive 1; null without.
// It outlives a server that did not stop, with the drive that uses it.
static demo_site *site = nullptr;
static const char *image_file = nullptr, *www_dir = nullptr;
// Why the site could not be loaded ("" when it was), and the step that
// failed, told after the banner.
static std::string site_error;
static const char *site_step = nullptr;

// Loads the site before anything else starts: no thread runs and the
// console driver has not taken the interrupts yet, so that Ctrl-C and
// SIGTERM end the program at once however long the loading takes.
static void load_site(void) {
    if (!image_file && !www_dir) return;
    site = new demo_site;
    // Packing uses a scratch RAM drive: it comes before the demo's own.
    if (www_dir && site_pack_dir(www_dir, site, &site_error) < 0) site_step = "\nPacking the site in ";
    if (image_file && site_read_image(image_file, site, &site_error) < 0) site_step = "\nReading the site image ";
}

// A site that cannot be loaded ends the start with the reason on stderr.
static int site_failed(const std::string &error) {
    delete site; // nothing uses it: it was never mounted, or the mount failed
    site = nullptr;
    say("failed!\n");
    fprintf(stderr, "httpd_demo: %s\n", error.c_str());
    return 1;
}

// Returns the exit code: 0, 1 when the site could not be loaded, or
// EXIT_NO_START when the server could not start.
static int run_demo(void) {
    say("\nThis program demonstrates the ombrix HTTP demon with servlets.\n");
    say("I recommend to use a Mozilla web browser to test the servlets.\n");
    std::string error;
    if (site_step) {
        say(site_step);
        say(www_dir ? www_dir : image_file);
        say("... ");
        return site_failed(site_error);
    }
    say("\nStarting the RAM drive... ");
    if (fs_init(drive_size, 256, 20) != 0) {
        say("failed!\n");
        return EXIT_NO_START;
    }
    say("ok.\n");
    if (site) {
        say(site->packed ? "Mounting the site packed from " : "Mounting the site image ");
        say(site->source.c_str());
        say("... ");
        if (site_mount(site, &error) < 0) {
            fs_shutdown();
            return site_failed(error);
        }
        serve_root = site->root;
        say(("ok: " + site_summary(*site) + ".\n").c_str());
    }
    say("Starting HTTP Demon... ");
    // The servlets and the demo's files go in first: the server puts the
    // servlets in place before it answers, so that no request arriving as
    // soon as the port opens misses them (it waits in the listen queue).
    std::string install_messages;
    int32_t installed = install_before_start(site ? serve_root.c_str() : nullptr, &install_messages);
    if (access_log) httpd_set_access_log(access_log_write, nullptr);
    httpd_set_port(demo_port);
    httpd_set_bind_address(demo_bind); // checked when the options were read
    start_thread(httpd_thread);
    // The server runs, or its httpd_run has returned after a failed start
    // (the bind's single retry takes half a second) with its reason printed.
    while (!httpd_is_running() && !server_returned.load()) plat_sleep_ms(1);
    if (!httpd_is_running()) {
        say("failed, quit.\n");
        fs_shutdown();
        return EXIT_NO_START;
    }
    say("ok.\nInstalling Servlets... ");
    say(install_messages.c_str());
    if (installed != 0) {
        httpd_stop();
        fs_shutdown();
        say("failed, quit.\n");
        return EXIT_NO_START;
    }
    say("ok.\n\n");
    // The address that was given, an IPv6 one in brackets; 127.0.0.1 when
    // the server listens on every address.
    char host[NET_ADDR_TEXT + 2] = "127.0.0.1";
    if (demo_bind) snprintf(host, sizeof host, strchr(demo_bind, ':') ? "[%s]" : "%s", demo_bind);
    char url[160];
    int port = httpd_port();
    if (port == 80)
        snprintf(url, sizeof url, "Now open a web browser and enter the URL:  http://%s\n\n", host);
    else
        snprintf(url, sizeof url, "Now open a web browser and enter the URL:  http://%s:%d\n\n", host, port);
    say(url);
    while (ask_yes_no("HTTPD is running, stop now?") != 1) {
    }
    say("\nShutting down HTTPD...");
    int stopped = httpd_stop();
    say(stopped == 0 ? " OK\n" : " FAILED\n");
    say("Shutting down filesystem...\n");
    // A server thread that did not stop may still read files: its drive,
    // and the site image, stay in place until the process ends.
    if (stopped == 0) {
        fs_shutdown();
        delete site;
        site = nullptr;
        access_log_close();
    }
    say("Quit.\n");
    return 0;
}

// ------------------------------------------------------------ options ----
// One row per option; a new option is one row and its setter.

static int set_port(const char *value) {
    char *end;
    long p = strtol(value, &end, 10);
    if (!*value || *end || p < 0 || p > 65535) return -1;
    demo_port = (uint16_t)p;
    return 0;
}

// A numeric address, refused here when it is none; whether it can be used
// shows when the server starts.
static int set_bind(const char *value) {
    if (httpd_set_bind_address(value) != 0) return -1;
    demo_bind = value;
    return 0;
}

enum : uint64_t { DRIVE_MIN = 8192, DRIVE_MAX = 2147483648u };

static int set_drive_size(const char *value) {
    char *end;
    if (*value < '0' || *value > '9') return -1;
    unsigned long long n = strtoull(value, &end, 10);
    if (*end || n < DRIVE_MIN || n > DRIVE_MAX) return -1;
    drive_size = (uint32_t)n;
    return 0;
}

static int set_access_log(const char *value) {
    if (!*value) return -1;
    access_log = value;
    return 0;
}

static int set_image(const char *value) {
    image_file = value;
    return 0;
}

static int set_www(const char *value) {
    www_dir = value;
    return 0;
}

// CODE=PATH: the site's page PATH goes with the error status CODE.
static int set_error_page(const char *value) {
    char *end;
    long code = strtol(value, &end, 10);
    if (end == value || *end != '=' || code < 400 || code > 599) return -1;
    return httpd_set_error_page((int32_t)code, end + 1) == 0 ? 0 : -1;
}

// MATCH=VALUE: files whose path (MATCH beginning with '/') or content type
// begins with MATCH get Cache-Control VALUE (empty: none).
static int set_cache(const char *value) {
    const char *eq = strchr(value, '=');
    if (!eq || eq == value) return -1;
    std::string match(value, (size_t)(eq - value));
    return httpd_set_cache_control(match.c_str(), eq + 1) == 0 ? 0 : -1;
}

struct demo_option {
    const char *name;
    const char *value; // what the option takes, null for none
    const char *help;
    int (*apply)(const char *value); // 0, or -1 for a value it refuses
};

static const demo_option demo_options[] = {
    {"--port", "N", "TCP port to listen on (default 80; 0 picks a free one)", set_port},
    {"--bind", "ADDRESS", "listen on this address only: 127.0.0.1, ::1, 0.0.0.0 (all IPv4) or :: (all IPv6)", set_bind},
    {"--image", "FILE", "serve the site in the RAM drive image FILE (made by ombrix-mkimage)", set_image},
    {"--www", "DIR", "serve the files and folders under DIR, packed at start", set_www},
    {"--drive-size", "BYTES", "size of the writable RAM drive (default 8192, at most 2147483648)", set_drive_size},
    {"--access-log", "FILE", "append an access log line per request to FILE (- for standard output)", set_access_log},
    {"--error-page", "CODE=PATH", "answer the error status CODE with the site's page PATH (e.g. 404=/404.html)",
     set_error_page},
    {"--cache", "MATCH=VALUE",
     "Cache-Control VALUE for files whose path or content type begins with MATCH (e.g. "
     "/assets/=max-age=31536000,immutable); others get no-cache",
     set_cache},
    {"--help", nullptr, "show this text and exit", nullptr},
};

static void print_usage(FILE *to, const char *prog) {
    fprintf(to, "usage: %s [options]\n\noptions:\n", prog);
    for (const demo_option &o : demo_options) {
        char left[32];
        snprintf(left, sizeof left, "%s%s%s", o.name, o.value ? " " : "", o.value ? o.value : "");
        if (strlen(left) > 19)
            fprintf(to, "  %s\n  %-19s %s\n", left, "", o.help); // a long option has its text below
        else
            fprintf(to, "  %-19s %s\n", left, o.help);
    }
    fprintf(to, "\nThe demo servlets are always there; with a site, the demo writes its own\n"
                "index.html and favicon.ico only when the site has none.\n"
                "HTTPD_DEMO_ACCOUNTS sets the login demo's accounts\n"
                "(login:password[,login:password...]).\n"
                "\nexamples:\n"
                "  httpd_demo --port 8080\n"
                "  httpd_demo --port 8080 --bind ::1\n"
                "  httpd_demo --port 8080 --www ./site\n"
                "  httpd_demo --port 8080 --drive-size 67108864 --access-log -\n"
                "  ombrix-mkimage -o site.img ./site && httpd_demo --port 8080 --image site.img\n"
                "\nexit status: 0 after the shut-down, 1 when the site cannot be loaded, 2 for\n"
                "a bad option or HTTPD_DEMO_ACCOUNTS, 3 when the server cannot start (the\n"
                "line before \"failed, quit.\" says why: the port is in use, needs\n"
                "privileges, or the address is not one of this machine).\n");
}

static int usage(const char *prog, const char *problem) {
    fprintf(stderr, "%s: %s\n", prog, problem);
    print_usage(stderr, prog);
    return 2;
}

// Returns -1 when the options are good, else the exit code.
static int parse_options(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        const demo_option *o = nullptr;
        for (const demo_option &row : demo_options)
            if (strcmp(argv[i], row.name) == 0) o = &row;
        if (!o) return usage(argv[0], (std::string("unknown option ") + argv[i]).c_str());
        if (!o->apply) {
            print_usage(stdout, argv[0]);
            return 0;
        }
        if (o->value && i + 1 >= argc) return usage(argv[0], (std::string(o->name) + " needs " + o->value).c_str());
        if (o->apply(o->value ? argv[++i] : nullptr) != 0)
            return usage(argv[0], (std::string("bad value for ") + o->name + ": " + argv[i]).c_str());
    }
    if (image_file && www_dir) return usage(argv[0], "--image and --www exclude each other");
    std::string error;
    if (access_log && access_log_open(access_log, &error) != 0)
        return usage(argv[0], ("cannot open the access log " + error).c_str());
    return -1;
}

int main(int argc, char **argv) {
    int rc = parse_options(argc, argv);
    if (rc >= 0) return rc;
    if (login_load_accounts(getenv("HTTPD_DEMO_ACCOUNTS")) < 0) {
        fprintf(stderr, "HTTPD_DEMO_ACCOUNTS must read login:password[,login:password...]\n");
        return 2;
    }
    load_site();
    // From here on an interrupt (Ctrl-C, SIGTERM) is taken by the console
    // driver as the answer y; started before any thread, so that every
    // thread defers it.
    plat_console_start();

    uint16_t offered = 0;
    const uint16_t version = 0x0002; // 2.0: major in the low byte
    if (net_startup(version, &offered) != 0) {
        say("Sorry, no usable winsock.dll found.\n");
        return 1;
    }
    if (offered != version) {
        say("Sorry, no usable winsock.dll found.\n");
        net_cleanup();
        return 1;
    }
    tick_stop = 0;
    start_thread(tick_thread);
    rc = run_demo();
    tick_stop = 1;
    plat_sleep_ms(20);
    net_cleanup();
    return rc;
}
